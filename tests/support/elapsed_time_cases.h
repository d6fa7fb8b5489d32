// Counter readings and the time the program must print for them, for the
// counter stand-in of the test kernel layers (PLATFORM_FAKE_COUNTER). The
// printed figure is the double quotient of the tick difference and the
// frequency, correctly rounded, in fixed notation with six decimals. The
// "double rounding" rows are differences whose quotient, divided in x87
// extended precision and then rounded to double, lands on the other side of
// the sixth decimal.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace testing_support {

struct ElapsedTimeCase {
  const char* name;
  std::int64_t frequency, start, end;
  const char* printed;  // each worker's "Time: " figure
};

inline std::string fake_counter_setting(const ElapsedTimeCase& c) {
  return "PLATFORM_FAKE_COUNTER=" + std::to_string(c.frequency) + ":" + std::to_string(c.start) + ":" +
         std::to_string(c.end);
}

inline void PrintTo(const ElapsedTimeCase& c, std::ostream* os) { *os << c.name; }

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Linux's counter runs at 10^9 Hz, Wine's at 10^7; each layer takes any.
inline constexpr ElapsedTimeCase kElapsedTimeCases[] = {
    {"Zero", 1'000'000'000, 5, 5, "0.000000"},
    {"ExactMilliseconds", 1'000'000'000, 1'000'000, 3'000'000, "0.002000"},
    {"DoubleRoundingMilliseconds", 1'000'000'000, 0, 1'438'500, "0.001438"},
    {"DoubleRoundingSeconds", 1'000'000'000, 0, 5'006'036'500, "5.006036"},
    {"DoubleRoundingUpSeconds", 1'000'000'000, 0, 5'006'341'500, "5.006342"},
    {"DoubleRoundingAt10MHz", 10'000'000, 0, 14'385, "0.001438"},
    {"DoubleRoundingUpAt10MHz", 10'000'000, 0, 119'295, "0.011930"},
    // The difference is taken modulo 2^64: a counter that wrapped still
    // gives the ticks between the reads.
    {"WrappedCounter", 1'000'000'000, kMax - 499, kMin + 1'438'000, "0.001438"},
    {"LargeStart", 1'000'000'000, kMax - 1'438'500, kMax, "0.001438"},
};

}  // namespace testing_support
