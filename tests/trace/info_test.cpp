// `ombrel info` through the real binary, on traces built byte by byte.
#include <gtest/gtest.h>

#include <string>

#include "subprocess.h"
#include "trace_builder.h"

namespace {

using testing_support::run;
using testing_support::TemporaryFolder;
using trace_testing::TraceBuilder;

// Runs the info subcommand on built traces and checks what it derives from them: totals over
// chunks, per-thread spans, times off the processor and probe costs. The first trace fills in most
// sections and is compared as a whole, column widths included. The second leaves out the probe
// costs and a second calibration pair, to see the fallback wording; the third is damaged and must
// give only an error.
TEST(Info, PrintsTheHeaderTheRecordingSettingsAndEachThreadsEventsAndSpan) {
  TemporaryFolder folder;
  TraceBuilder builder;
  // The empty module path and build id must print as "(unnamed)" and "none". Each probe cost is
  // total ticks and a count: 24000 / 1000 = 24 ticks, which at 2 ticks per ns is the 12.0 ns shown
  // for exit.
  builder.executable("/opt/prog", 0x1000, std::string("\xbe\xef", 2))
      .module("/lib/libm.so.6", 0x7f0000000000, std::string("\x12\x34", 2))
      .module("", 0x7f1000000000, "")
      .import(0x5000, 0x7f0000000100, "CreateThread")
      .pair(0, 5'000'000'000)
      .pair(2'000'000'000, 6'000'000'000)  // 2 ticks per ns
      .probe_costs({{20000, 1000}, {24000, 1000}, {30000, 1000}, {30000, 1000}, {30000, 1000}, {30000, 1000},
                    {30000, 1000}})
      .supply(5, 2, 1, 2)
      .switches(trace_testing::format::kSwitchesRecorded, 3, 2);
  // Thread 1 is off the processor twice, 250 us in all, once preempted.
  builder.chunk(0, 0, 0, 11, 0, "main")
      .define_function(1, 0x1100)
      .event(0, 1, 2000)
      .event(1, 1, 6000)
      .chunk(1, 0, 0, 12, 5, "Thread_no_1")
      .define_function(1, 0x1200)
      .event(0, 1, 1'000'000)
      .chunk(1, 1, 1'000'000, 12, 0, "Thread_no_1")
      .off(5'000'600'000, 5'000'800'000, trace_testing::format::kOffPreempted)
      .define_function(1, 0x1200)
      .event(1, 1, 3'000'000)
      .off(5'001'400'000, 5'001'450'000);
  const std::string path = folder.file("t.trace");
  testing_support::write_file(path, builder.bytes());
  const auto result = run({.argv = {OMBREL, "info", path}});
  // The 5 lost events set status 4 but put nothing on standard error; the report itself mentions
  // them, and still says the trace is complete.
  ASSERT_EQ(result.exit_status, 4) << result.describe();  // the trace holds lost events
  EXPECT_EQ(result.err, "");
  // The version comes from the format header, so a new version number alone does not break this
  // comparison.
  EXPECT_EQ(result.out,
            "trace:       " + path + "\n"
            "format:      " + std::to_string(trace_testing::format::kVersion) + ", 64-bit\n"
            "program:     /opt/prog\n"
            "             build id beef, load bias 0x1000\n"
            "modules:     2\n"
            "  /lib/libm.so.6\n"
            "    build id 1234, load bias 0x7f0000000000\n"
            "  (unnamed)\n"
            "    build id none, load bias 0x7f1000000000\n"
            "imports:     1 slots\n"
            "pid:         777\n"
            "started:     2027-01-15T08:00:00.000000000Z\n"
            "chunk size:  65,536 bytes at most\n"
            "chunks:      3 used by threads; 5 made ahead by 2 helpers, 2 by threads themselves (1 of them a thread's first)\n"
            "events:      4\n"
            "lost events: 5 (the runtime gave them up; figures around them are incomplete)\n"
            "complete:    yes\n"
            "timing:      2.000000 counter ticks per ns, from 2 calibration pairs\n"
            "switches:    recorded for 2 threads; 2 times off the processor (1 preempted), 250.000 us in all\n"
            "probe costs: enter 10.0 ns, exit 12.0 ns, start 15.0 ns, end 15.0 ns, tail 15.0 ns, backstop 15.0 ns, "
            "catch 15.0 ns\n"
            "             ('report --compensate' subtracts each event's own kind's)\n"
            "\n"
            "threads:     2\n"
            "  index      tid        events    lost  switches           first          span  name\n"
            "      0       11             2       0         0      0.000001 s      2.000 us  main\n"
            "      1       12             2       5         2      0.000500 s      1.000 ms  Thread_no_1\n");
}

TEST(Info, AKilledRunHasNoProbeCostsAndAnUncalibratedOneCountsTicks) {
  TemporaryFolder folder;
  TraceBuilder builder;
  // No executable, probe costs or thread name are given, hence "(unnamed)", "not measured" and the
  // builder's name "worker". With one pair the first event is 1500 - 1000 = +500 ticks and the
  // span is 1700 - 1500 = 200 ticks.
  builder.pair(1000, 1).chunk(0, 0, 1000).define_function(0, 0x10).event(3, 0, 1500).event(3, 0, 1700);
  testing_support::write_file(folder.file("t.trace"), builder.bytes());
  const auto result = run({.argv = {OMBREL, "info", folder.file("t.trace")}});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_NE(result.out.find("program:     (unnamed)\n             build id none"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("timing:      uncalibrated (1 calibration pair(s)); times are counter ticks\n"),
            std::string::npos);
  EXPECT_NE(result.out.find("probe costs: not measured (the run did not end normally)\n"), std::string::npos);
  EXPECT_NE(result.out.find("      +500 ticks     200 ticks  worker\n"), std::string::npos) << result.out;
}

TEST(Info, ADamagedTraceIsOneErrorLineAndNothingPrinted) {
  TemporaryFolder folder;
  TraceBuilder builder;
  builder.chunk(0, 0, 0).event(0, 3, 1);  // id 3 is never defined
  testing_support::write_file(folder.file("bad.trace"), builder.bytes());
  const auto result = run({.argv = {OMBREL, "info", folder.file("bad.trace")}});
  EXPECT_EQ(result.exit_status, 3);
  // The damage sits in an event, behind a readable header, so info must not print the header's
  // part before it has read the events.
  EXPECT_EQ(result.out, "");
  // Comparing the whole text, line break included, also rules out a second line.
  EXPECT_EQ(result.err, "ombrel: error: cannot read trace '" + folder.file("bad.trace") +
                            "': at offset 4160: event names function id 3, which is not defined\n");
}

}  // namespace
