/* Jump tables, an indirect tail call beside one, and a computed goto whose
   table address stays in a register across the loop, with a call in one
   handler. */
int (*hook)(int);
extern void trace_op(int);
int sw(int op, int x) {
  switch (op) {
    case 0: return x + 1;
    case 1: return x * 3;
    case 2: return x - 7;
    case 3: return x ^ 5;
    case 4: return x << 2;
    case 5: return hook(x);
    case 6: return x / 3;
  }
  return 0;
}
int run(const unsigned char* code, int acc) {
  static void* const table[] = {&&op_inc, &&op_print, &&op_halt};
  goto *table[*code++];
op_inc: acc++; goto *table[*code++];
op_print: trace_op(acc); goto *table[*code++];
op_halt: return acc;
}

void trace_op(int x) { (void)x; }

static int twice(int x) { return 2 * x; }

int main(int argc, char** argv) {
  (void)argv;
  static const unsigned char code[] = {0, 1, 0, 2};
  hook = twice;
  return sw(argc, 3) + run(code, argc) == 0;
}
