#pragma once

// Sums 0..n-1 on a thread of its own.
long sum_on_a_thread(long n);
// Throws std::invalid_argument when `divisor` is 0.
long checked_divide(long dividend, long divisor);
