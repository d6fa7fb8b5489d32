/*
 * Adds up numbers on a worker thread, and divides with a check for zero.
 */
#include "tasks.h"

#include <stdexcept>
#include <thread>

namespace {
void sum_into(long n, long* out) {
  long sum = 0;
  for (long i = 0; i < n; ++i) sum += i;
  *out = sum;
}
}  // namespace

long sum_on_a_thread(long n) {
  long sum = 0;
  std::thread worker(sum_into, n, &sum);
  // Must come before the return: the worker writes into this frame's `sum`.
  worker.join();
  return sum;
}

long checked_divide(long dividend, long divisor) {
  if (divisor == 0) throw std::invalid_argument("division by zero");
  return dividend / divisor;
}
