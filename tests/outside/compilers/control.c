/* The control transfers a C compiler writes in its own way: switch jump
   tables, a computed goto, plain and conditional tail calls (one through a
   volatile pointer), longjmp over frames, a signal handler and threads. Prints what it computed; the same
   text with and without probes. */
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static volatile int side_effect;
static jmp_buf landing;
static volatile sig_atomic_t signals_seen;

__attribute__((noinline)) int leaf(int x) { return x * 7 + side_effect; }
__attribute__((noinline)) int other_leaf(int x) { return x - 3 + side_effect; }

/* A plain tail call and a conditional one: the compiler may branch straight
   to the callee on one condition. */
__attribute__((noinline)) int tail(int x) { return leaf(x + 1); }
__attribute__((noinline)) int conditional_tail(int x) {
  if (x > 10) return other_leaf(x);
  return x + side_effect;
}

/* A tail call through a volatile copy of a function pointer: clang's i386
   code pops the copy's slot and jumps through it below the stack pointer. */
struct handle {
  int (*close)(struct handle*);
  int value;
};
__attribute__((noinline)) struct handle* checked(struct handle* h, int a, int b) { return h->value > a + b ? h : 0; }
__attribute__((noinline)) int closed(struct handle* h) { return h->value + (h->close == 0); }
static volatile int closing;
__attribute__((noinline)) int close_handle(struct handle* h) {
  if (closing++) abort();  /* the jump came back here instead of going on */
  struct handle* p = checked(h, 1, 2);
  if (p == 0) p = checked(h, -10, 2);
  int (*volatile close)(struct handle*) = p->close;
  p->close = 0;
  return close(h);
}

int (*volatile hook)(int) = leaf;
__attribute__((noinline)) int switched(int op, int x) {
  switch (op) {
    case 0: return x + 1;
    case 1: return x * 3;
    case 2: return x - 7;
    case 3: return x ^ 5;
    case 4: return x << 2;
    case 5: return hook(x);
    case 6: return x / 3;
    case 7: return x % 5;
  }
  return 0;
}

__attribute__((noinline)) int interpret(const unsigned char* code, int acc) {
  static void* const table[] = {&&op_inc, &&op_double, &&op_call, &&op_halt};
  goto* table[*code++];
op_inc:
  acc++;
  goto* table[*code++];
op_double:
  acc *= 2;
  goto* table[*code++];
op_call:
  acc = leaf(acc);
  goto* table[*code++];
op_halt:
  return acc;
}

__attribute__((noinline)) void deep(int level) {
  if (level == 0) longjmp(landing, 1);
  deep(level - 1);
  side_effect = side_effect + 1;
}

__attribute__((noinline)) void on_signal(int number) { signals_seen = signals_seen + (number == SIGUSR1); }

__attribute__((noinline)) void* worker(void* argument) {
  long sum = 0;
  for (int i = 0; i < 2000; ++i) sum += switched(i % 8, i) + conditional_tail(i % 20);
  *(long*)argument = sum;
  return NULL;
}

int main(int argc, char** argv) {
  (void)argv;
  int total = 0;
  for (int i = 0; i < 16; ++i) total += switched(i % 9, i + argc) + tail(i) + conditional_tail(i);
  struct handle h = {closed, 40};
  total += close_handle(&h);
  static const unsigned char code[] = {0, 1, 2, 0, 1, 3};
  total += interpret(code, argc);

  int landed = 0;
  if (setjmp(landing) == 0) deep(3);
  else landed = 1;

  signal(SIGUSR1, on_signal);
  raise(SIGUSR1);
  raise(SIGUSR1);

  pthread_t threads[4];
  long sums[4] = {0};
  for (int i = 0; i < 4; ++i) pthread_create(&threads[i], NULL, worker, &sums[i]);
  long all = 0;
  for (int i = 0; i < 4; ++i) {
    pthread_join(threads[i], NULL);
    all += sums[i];
  }
  printf("total %d landed %d signals %d threads %ld\n", total, landed, (int)signals_seen, all);
  return 0;
}
