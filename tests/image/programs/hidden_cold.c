/* A hidden function with a cold part: after a PIE link its symbol is local,
   listed under the linker's own empty file symbol, away from the file that
   holds its cold part. */
#include <setjmp.h>
#include <stdlib.h>

jmp_buf where;

__attribute__((visibility("hidden"), noinline)) int leap(int x) {
  if (x > 100) abort();
  if (x > 3) longjmp(where, x);
  return x + 1;
}

int main(int argc, char** argv) {
  (void)argv;
  if (setjmp(where)) return 0;
  return leap(argc) + leap(argc + 5);
}
