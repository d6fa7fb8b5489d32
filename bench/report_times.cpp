// The three workers' own times from one run's standard output, as
// "T1 T2 T3" in seconds. Pieces of two report lines may interleave, so the
// text goes through the same parser the tests trust rather than a pattern.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "report_lines.h"

int main() {
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  // Interleaved pieces can fit more than one attribution ("0.000000" after
  // "T1 Time: " may be worker 3's). Workers 1 and 2 do work, so their true
  // times are never zero, and the true attribution always qualifies.
  const auto parsed = testing_support::parse_report_output(text, 7, [](const testing_support::ParsedOutput& output) {
    return output.workers[0].seconds > 0 && output.workers[1].seconds > 0;
  });
  if (!parsed) {
    std::fprintf(stderr, "report_times: error: output: not three whole report lines\n");
    return 1;
  }
  std::printf("%.9f %.9f %.9f\n", parsed->workers[0].seconds, parsed->workers[1].seconds, parsed->workers[2].seconds);
  return 0;
}
