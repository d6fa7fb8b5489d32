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
  const auto parsed = testing_support::parse_report_output(text);
  if (!parsed) {
    std::fprintf(stderr, "report_times: error: output: not three whole report lines\n");
    return 1;
  }
  std::printf("%.9f %.9f %.9f\n", parsed->workers[0].seconds, parsed->workers[1].seconds, parsed->workers[2].seconds);
  return 0;
}
