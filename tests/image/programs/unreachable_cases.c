/* A switch whose index the code bounds, with cases the compiler proves
   cannot happen: clang points their table entries at a label after the
   function's last instruction. And one over a byte whose every other value
   cannot happen: clang reads its table with no bound check at all. */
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
__attribute__((noinline)) int by_kind(const unsigned char* kind, int x) {
  switch (*kind) {
    case 3: return x + 1;
    case 4: return x * 3;
    case 5: sink = x; return x - 7;
    case 6: return x ^ 5;
    case 8: return x << 2;
    case 9: return x / 3;
    default: __builtin_unreachable();
  }
}
int main(int argc, char** argv) {
  (void)argv;
  const unsigned char kind = (unsigned char)(argc + 2);
  return classify((unsigned)argc, 3) + classify(3, argc) + by_kind(&kind, argc) == 0;
}
