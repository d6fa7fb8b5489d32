// The Off records on traces built byte by byte: where the reader finds them,
// that the events read as without them, and that a damaged one is an error
// that names where.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "subprocess.h"
#include "trace/reader.h"
#include "trace_builder.h"

namespace {

using ombrel::trace::Event;
using ombrel::trace::OffCpuSpan;
using ombrel::trace::Trace;
using ombrel::trace::TraceError;
using testing_support::TemporaryFolder;
using trace_testing::TraceBuilder;

namespace format = ombrel::trace_format;

// Feeds built traces to the reader and compares two views of the same thread: off_cpu(), which
// collects the Off records, and events(), which must step over them without changing a counter.
// OffTrace writes and opens the trace for all tests here. The OffRecords cases list records with
// the spans and ticks they must give; other tests cover traces whose header says nothing was
// recorded, and damaged records, which must raise a TraceError with the right offset.
struct OffCase {
  const char* name;
  void (*records)(TraceBuilder&);  // one thread's chunks; function id 1 is 0x10
  std::vector<OffCpuSpan> want;    // in order
  std::vector<std::uint64_t> ticks;  // the thread's events' counters, as without Off records
};

// The runtime puts a chunk's Off records first in it, and those of the
// thread's end anywhere in its last chunk; a reader looks nowhere else.
const OffCase kOffCases[] = {
    {"FirstInAChunkAndAnywhereInTheLast",
     [](TraceBuilder& b) {
       // The first chunk's two records lead it, before any other record. The second chunk is the
       // thread's last, so those between and after its events are found as well.
       b.chunk(0, 0, 1000).off(100, 200, format::kOffPreempted).off(300, 450).define_function(1, 0x10);
       b.event(0, 1, 1001).event(1, 1, 1002);
       b.chunk(0, 1, 2000).off(500, 600).event(0, 1, 2001).off(700, 900).event(1, 1, 2002).off(950, 990);
     },
     {{100, 200, true}, {300, 450, false}, {500, 600, false}, {700, 900, false}, {950, 990, false}},
     {1001, 1002, 2001, 2002}},
    {"InTheMiddleOfAChunkBeforeTheLastIsNotLookedFor",
     [](TraceBuilder& b) {
       // The Off record follows an event in a chunk that is not the last, so no span is expected;
       // both events around it must still be read.
       b.chunk(0, 0, 1000).define_function(1, 0x10).event(0, 1, 1001).off(100, 200).event(1, 1, 1002);
       b.chunk(0, 1, 2000).event(0, 1, 2001);
     },
     {},
     {1001, 1002, 2001}},
    {"ATimeRecordBetweenThemEndsTheLeadingOnes",
     [](TraceBuilder& b) {
       // The second chunk matters: it keeps the first from being the last one, where the record
       // after the time record would be found too.
       b.chunk(0, 0, 1000).off(100, 200).time(1500).off(300, 400).define_function(1, 0x10).event(0, 1, 1501);
       b.chunk(0, 1, 2000).event(1, 1, 2001);
     },
     {{100, 200, false}},
     {1501, 2001}},
    {"OverlappingOnesStartWhereTheOneBeforeEnded",
     [](TraceBuilder& b) { b.chunk(0, 0, 1000).off(300, 500).off(100, 350).define_function(1, 0x10).event(0, 1, 1001); },
     {{100, 350, false}, {350, 500, false}},
     {1001}},
    {"TheCounterBaseStaysAcrossThem",
     [](TraceBuilder& b) {
       // The Off times fill all 48 bits at their upper end. Were any of those bits taken for the
       // counter's base, the event after them would not read as 0x12350.
       b.chunk(0, 0, 0x12345).define_function(1, 0x10).event(0, 1, 0x12346);
       b.off(0xFFFFFFFF0000, 0xFFFFFFFFFFFF).event(1, 1, 0x12350);
     },
     {{0xFFFFFFFF0000, 0xFFFFFFFFFFFF, false}},
     {0x12346, 0x12350}},
};

class OffTrace : public ::testing::Test {
 protected:
  Trace open(const TraceBuilder& builder) {
    testing_support::write_file(folder_.file("t.trace"), const_cast<TraceBuilder&>(builder).bytes());
    return Trace::open(folder_.file("t.trace"));
  }
  // A member rather than a local of open(), so that the folder outlives the call and the file is
  // still there while the test uses the Trace.
  TemporaryFolder folder_;
};

class OffRecords : public OffTrace, public ::testing::WithParamInterface<OffCase> {};

TEST_P(OffRecords, AreReadWhereTheRuntimeWritesThem) {
  const OffCase& c = GetParam();
  TraceBuilder builder;
  // Without the recorded state off_cpu() would return nothing. The count is one above the spans
  // expected, so returning that many instead of those found would fail the size check.
  builder.switches(format::kSwitchesRecorded, c.want.size() + 1);
  c.records(builder);
  const auto trace = open(builder);
  ASSERT_EQ(trace.threads().size(), 1u);
  // The spans come back in order of their start, with overlaps cut: 300-500 written before 100-350
  // is returned as 100-350 and 350-500.
  const auto spans = trace.off_cpu(trace.threads()[0]);
  // ASSERT, because the loop below indexes c.want by the number of spans returned.
  ASSERT_EQ(spans.size(), c.want.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE("span " + std::to_string(i));
    EXPECT_EQ(spans[i].out_ns, c.want[i].out_ns);
    EXPECT_EQ(spans[i].in_ns, c.want[i].in_ns);
    EXPECT_EQ(spans[i].preempted, c.want[i].preempted);
  }
  std::vector<Event> events;
  auto stream = trace.events(trace.threads()[0]);
  for (Event event; stream.next(event);) events.push_back(event);
  ASSERT_EQ(events.size(), c.ticks.size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].ticks, c.ticks[i]) << "event " << i;
}

INSTANTIATE_TEST_SUITE_P(Reader, OffRecords, ::testing::ValuesIn(kOffCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(OffTrace, OffRecordsAreNotLookedForWhereTheTraceSaysThereAreNone) {
  for (const std::uint32_t state : {format::kSwitchesOff, format::kSwitchesRefused}) {
    SCOPED_TRACE("state " + std::to_string(state));
    TraceBuilder builder;
    // The record leads the thread's only chunk, a place where it would be found if the state were
    // kSwitchesRecorded; the header's state alone must suppress it.
    builder.switches(state, 0).chunk(0, 0, 1000).off(100, 200).define_function(1, 0x10).event(0, 1, 1001);
    EXPECT_TRUE(open(builder).off_cpu(open(builder).threads()[0]).empty());
  }
}

struct DamagedOff {
  const char* name;
  std::uint64_t out_ns, in_ns;
  std::uint32_t flags;
  const char* cause;
};

// Each entry has one fault only: the first has times in order, the second has no flags set, so the
// cause in the message is unambiguous.
const DamagedOff kDamagedOff[] = {
    {"UnknownFlags", 100, 200, 2, "time off the processor with unknown flags"},
    {"EndsBeforeItBegins", 200, 100, 0, "time off the processor ends before it begins"},
};

class DamagedOffRecord : public OffTrace, public ::testing::WithParamInterface<DamagedOff> {};

TEST_P(DamagedOffRecord, IsAnErrorAtItsTail) {
  const DamagedOff& c = GetParam();
  TraceBuilder builder;
  builder.switches(format::kSwitchesRecorded, 1).chunk(0, 0, 1000).off(c.out_ns, c.in_ns, c.flags);
  // Opening stands outside the try block: it must succeed despite the bad record, and the error
  // must come from off_cpu().
  const auto trace = open(builder);
  // The tail: after the 64-byte chunk header and six heads.
  const std::uint64_t tail = trace.threads()[0].chunk_offsets[0] + sizeof(format::ChunkHeader) + 6 * format::kWordSize;
  try {
    trace.off_cpu(trace.threads()[0]);
    // Reached only if nothing was thrown; it records a failure and leaves the test.
    FAIL() << "no error";
  } catch (const TraceError& error) {
    EXPECT_EQ(error.offset, tail);
    EXPECT_NE(std::string(error.what()).find(c.cause), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Reader, DamagedOffRecord, ::testing::ValuesIn(kDamagedOff),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
