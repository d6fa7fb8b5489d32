// The frame every worker runs: frequency query, first counter read, workload,
// second counter read, then the report line in six separate insertions.
//
// It is force-inlined into each worker routine, so that the counter reads and
// the insertions are made from the routine itself and the frame is not a
// function of its own in the compiled program.
#pragma once

#include <cstdint>
#include <iostream>

#include "platform/kernel.h"

namespace workers {

// Elapsed seconds from two counter values: the difference is a full 64-bit
// two's-complement subtraction (done unsigned, so a counter that wrapped is no
// undefined behaviour), then both operands go to double and are divided there,
// once: a division in wider registers rounded to double afterwards differs in
// the last bit now and then, and the printed sixth decimal with it.
static_assert(__FLT_EVAL_METHOD__ == 0, "the workers' double arithmetic must be done in double (-mfpmath=sse on i386)");
inline double elapsed_seconds(std::int64_t start, std::int64_t end, std::int64_t frequency) {
  const auto difference =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start));
  return static_cast<double>(difference) / static_cast<double>(frequency);
}

// `Workload` returns the worker's sum; it runs between the two counter reads
// and nothing else of the frame does. A template argument rather than a
// parameter, so that the (force-inlined) workload is expanded in the routine
// too instead of being left a function of its own.
template <int (*Workload)()>
[[gnu::always_inline]] inline DWORD timed_frame(const char* sum_label, const char* time_label) {
  LARGE_INTEGER frequency;
  if (!QueryPerformanceFrequency(&frequency)) throw "QueryPerformanceFrequency failed";

  LARGE_INTEGER start_count;
  start_count.QuadPart = 0;
  QueryPerformanceCounter(&start_count);
  const int sum = Workload();
  LARGE_INTEGER end_count;
  end_count.QuadPart = 0;
  QueryPerformanceCounter(&end_count);

  std::cout << std::endl;
  std::cout << sum_label;
  std::cout << sum;
  const double seconds = elapsed_seconds(start_count.QuadPart, end_count.QuadPart, frequency.QuadPart);
  std::cout << time_label;
  std::cout << static_cast<long double>(seconds);
  std::cout << std::endl;
  return 0;
}

}  // namespace workers
