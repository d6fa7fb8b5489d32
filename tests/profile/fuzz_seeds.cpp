// Writes the fuzz target's built seeds into the folder it is given: a whole
// trace with events, and each crafted header of the reader tests. libFuzzer
// runs every seed before it mutates any, so each of them is also a case.
#include <cstdio>
#include <string>

#include "crafted_headers.h"
#include "subprocess.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  trace_testing::TraceBuilder whole;
  testing_support::write_file(folder + "/whole.trace", trace_testing::crafted::with_events(whole));
  for (const auto& header : trace_testing::crafted_headers()) {
    trace_testing::TraceBuilder builder;
    testing_support::write_file(folder + "/" + header.name + ".trace", header.make(builder));
  }
  return 0;
}
