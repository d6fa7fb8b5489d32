// Writes the fuzz target's built seeds into the folder it is given: a whole
// trace with events, one with every kind of record, one in the slot format
// of version 4, and each crafted header of the reader tests. libFuzzer
// runs every seed before it mutates any, so each of them is also a case.
#include <cstdio>
#include <string>

#include "crafted_headers.h"
#include "probes/trace_format.h"
#include "subprocess.h"

namespace {

namespace format = ombrel::trace_format;

std::string every_record() {
  trace_testing::TraceBuilder b;
  b.executable("/bin/prog", 0x1000, "ab").pair(1, 1).pair(1000, 500);
  b.chunk(0, 0, 0xFFF0).define_function(1, 0x40).define_pair(1, 0x40, 0x7f0000000080);
  b.event(0, 1, 0xFFF8).event(2, 1, 0x10004).mark(format::kMarkAsyncEntry, 0).event(0, 1, 0x10010);
  b.head(5).empty_word().nested(4, 0x50, 0x60, 0x10020).time(1u << 24).event(3, 1, (1u << 24) + 2);
  b.mark(0, 2).event(6, 1, (1u << 24) + 3).event(1, 1, (1u << 24) + 4);
  b.chunk(0, 1, 1u << 25).event(1, 1, (1u << 25) + 1);
  return b.bytes();
}

std::string version4_slots() {
  trace_testing::TraceBuilder b;
  b.version(4).executable("/bin/prog", 0x1000, "ab").pair(1, 1).pair(1000, 500);
  b.chunk(0, 0, 100).slot_define(1, 0x40).slot_define(4096, 0x80).slot_event(0, 1, 0, 101);
  b.slot_event(2, 1, 4096, 102).slot_nested(0, 0x50, 0, 103).slot_time(1ull << 33).slot_mark(0, 1);
  b.slot_event(6, 1, 0, 5).slot_event(1, 1, 0, 6);
  return b.bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  trace_testing::TraceBuilder whole;
  testing_support::write_file(folder + "/whole.trace", trace_testing::crafted::with_events(whole));
  testing_support::write_file(folder + "/every-record.trace", every_record());
  testing_support::write_file(folder + "/version4-slots.trace", version4_slots());
  for (const auto& header : trace_testing::crafted_headers()) {
    trace_testing::TraceBuilder builder;
    testing_support::write_file(folder + "/" + header.name + ".trace", header.make(builder));
  }
  return 0;
}
