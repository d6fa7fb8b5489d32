/* A switch whose index the code bounds, with cases the compiler proves
   cannot happen: clang points their table entries at a label after the
   function's last instruction. */
volatile int sink;
__attribute__((noinline)) int classify(unsigned op, int x) {
  switch (op & 7) {
    case 0: return x + 1;
    case 1: return x * 3;
    case 2: sink = x; return x - 7;
    case 3: return x ^ 5;
    case 4: __builtin_unreachable();
    case 5: return x << 2;
    case 6: __builtin_unreachable();
    case 7: return x / 3;
  }
  return 0;
}
int main(int argc, char** argv) {
  (void)argv;
  return classify((unsigned)argc, 3) + classify(3, argc) == 0;
}
