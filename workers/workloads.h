// The two workloads, written once and inlined into their worker routines; the
// tests run them alone.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>

#include "workers.h"

namespace workers {

inline constexpr int kSortElements = 1000;
inline constexpr int kSortRepetitions = 1000;
inline constexpr int kFileRoundTrips = 1000;

// One repetition: fill with 0..999 ascending, sort descending, yield element 0.
[[gnu::always_inline]] inline int fill_and_sort(int (&array)[kSortElements]) {
  for (int i = 0; i < kSortElements; ++i) array[i] = i;
  std::sort(array, array + kSortElements, std::greater<int>());
  return array[0];
}

[[gnu::always_inline]] inline int sort_workload() {
  int array[kSortElements];
  int sum = 0;
  for (int repetition = 0; repetition < kSortRepetitions; ++repetition) sum += fill_and_sort(array);
  return sum;
}

// Adds as 32-bit two's complement, wrapping on overflow without undefined
// behaviour (a file other than ours can make each call return anything).
inline std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

[[gnu::always_inline]] inline int file_workload() {
  std::int32_t sum = 0;
  for (int call = 0; call < kFileRoundTrips; ++call) sum = wrapping_add(sum, DoWork_with_Files());
  return sum;
}

// The baseline worker's: nothing, so its time is what the frame alone costs.
[[gnu::always_inline]] inline int baseline_workload() { return 0; }

}  // namespace workers
