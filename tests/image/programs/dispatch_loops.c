/* Dispatch loops whose table address stays in a register across
   instructions that write other registers without naming them: a division,
   a widening multiply, sign extensions, the time-stamp counter. */
extern void note(long);
long classify(int error, long x);
long decode(const unsigned char* code, long acc);
long step(const int* ops, long n, long acc, long d) {
  for (long i = 0; i < n; ++i) {
    switch (ops[i]) {
      case 0: acc = acc * d; break;
      case 1: acc = acc / d; break;
      case 2: acc = (long)((unsigned long long)(unsigned)acc * (unsigned)d >> 32); break;
      case 3: acc += (long)(__builtin_ia32_rdtsc() & 1); break;
      case 4: note(acc); break;
      case 5: acc = (long)(int)acc + i; break;
      case 6: acc ^= 0x55; break;
    }
  }
  return acc;
}
long run(const unsigned char* code, long acc, long d) {
  static void* const table[] = {&&op_div, &&op_note, &&op_halt, &&op_mul};
  goto *table[*code++];
op_div: acc = acc / d; goto *table[*code++];
op_mul: acc = (long)((unsigned long long)(unsigned)acc * (unsigned)d >> 32); goto *table[*code++];
op_note: note(acc); goto *table[*code++];
op_halt: return acc;
}
/* A switch over negative values: gcc bounds it with a sign test and signed
   and unsigned compares, the index set between a compare and its branch. */
long classify(int error, long x) {
  switch (error) {
    case -1: return x + 1; case -2: return x * 3; case -3: return x - 7; case -4: return x ^ 5;
    case -5: note(x); return 0; case -7: return x << 2; case -9: return x / 3; case -11: return x | 9;
    case -110: return x & 3; case -125: return -x;
  }
  return x;
}
struct request { int op; long value; };
/* A switch on a field read through a pointer: the bound is checked on the
   field in memory, then the field is loaded again for the table read. */
long field(const struct request* r) {
  switch (r->op) {
    case 0: return r->value + 1; case 1: return r->value * 5; case 2: return r->value - 9;
    case 3: return r->value ^ 3; case 4: note(r->value); return 1; case 5: return r->value >> 1;
    case 6: return r->value | 4;
  }
  return 0;
}
/* A byte read by a call, bounded, then dispatched. next_byte is this file's
   own and writes few registers, so gcc keeps the table's address in a
   caller-saved register across the call (-fipa-ra). */
__attribute__((noinline)) unsigned char next_byte(const unsigned char** at) { return *(*at)++; }
long decode(const unsigned char* code, long acc) {
  for (;;) {
    const unsigned char op = next_byte(&code);
    switch (op) {
      case 0: acc += 1; break;
      case 1: acc *= 3; break;
      case 2: acc -= 7; break;
      case 3: acc ^= 5; break;
      case 4: note(acc); break;
      case 5: acc <<= 1; break;
      case 6: acc |= 9; break;
      case 7: acc &= 0x7f; break;
      case 8: acc += 11; break;
      default: return acc;
    }
  }
}
void note(long x) { (void)x; }
int main(int argc, char** argv) {
  (void)argv;
  static const int ops[] = {0, 1, 2, 3, 4, 5, 6};
  static const unsigned char code[] = {0, 3, 1, 2};
  const struct request r = {argc + 2, 40};
  static const unsigned char bytes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 200};
  return (int)(step(ops, 7, argc + 9, 3) + run(code, argc + 100, 3) + classify(-argc - 4, 5) + field(&r) +
               decode(bytes, argc)) == 0;
}
