// The reader on traces built byte by byte: what it decodes, and that every
// kind of damage is an error naming its offset, never a crash.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "subprocess.h"
#include "trace/reader.h"
#include "trace_builder.h"

namespace {

using ombrel::trace::Event;
using ombrel::probes::Kind;
using ombrel::trace::Trace;
using ombrel::trace::TraceError;
using testing_support::TemporaryFolder;
using trace_testing::TraceBuilder;

namespace format = ombrel::trace_format;

// gtest builds a new fixture object for each test, so two tests share neither folder_ nor the
// trace file inside it. The parameterised suites further down derive from this class to get
// open(), events() and events_in_batches() in their TEST_P bodies.
class ReaderTest : public ::testing::Test {
 protected:
  // Each call writes the same file name, so a second open() in one test replaces the bytes behind
  // the first Trace. A test that opens twice lets go of the earlier Trace first. A TraceError from
  // Trace::open passes through to the caller, which the damage tests rely on.
  Trace open(const std::string& bytes) {
    testing_support::write_file(folder_.file("t.trace"), bytes);
    return Trace::open(folder_.file("t.trace"));
  }
  // `thread` is a position in trace.threads(), not the index recorded in the file, and at() throws
  // std::out_of_range when there is no such position. Events are copied out, so the result
  // outlives the trace and the stream. A TraceError ends the loop and discards what was collected
  // so far.
  std::vector<Event> events(const Trace& trace, std::size_t thread) {
    std::vector<Event> all;
    auto stream = trace.events(trace.threads().at(thread));
    Event event;
    while (stream.next(event)) all.push_back(event);
    return all;
  }
  // The same through the batch call, `size` events at a time.
  std::vector<Event> events_in_batches(const Trace& trace, std::size_t thread, std::size_t size) {
    std::vector<Event> all;
    auto stream = trace.events(trace.threads().at(thread));
    std::vector<Event> batch(size);
    // A batch that is not full is the sign of the end, so `size` must be at least 1: with 0, `got
    // < size` could not become true. When the event count is an exact multiple of `size`, the last
    // full batch is followed by one more call that returns 0.
    for (;;) {
      const std::size_t got = stream.next(std::span<Event>(batch));
      EXPECT_LE(got, size);
      all.insert(all.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(got));
      if (got < size) break;
    }
    // The stream must stay at its end: asking once more after a short batch gives 0 and does not
    // start over or throw.
    EXPECT_EQ(stream.next(std::span<Event>(batch)), 0u) << "events after the end";
    return all;
  }
  TemporaryFolder folder_;
};

TEST_F(ReaderTest, ReadsTheHeaderModulesImportsAndCalibration) {
  TraceBuilder builder;
  // The build id is given with an explicit length of 2 because it is raw bytes, not text. The
  // reader reports it as lower-case hex, two digits a byte, so 01 and AB become "01ab".
  builder.executable("/bin/prog", 0x555500000000, std::string("\x01\xab", 2))
      .module("/lib/libc.so.6", 0x7f0000000000, "")
      .import(0x555500004000, 0x7f0000001230, "CreateThread")
      .pair(1000, 5'000'000'000)
      .pair(3001000, 5'001'000'000);
  const auto trace = open(builder.bytes());
  const auto& header = trace.header();
  // The version and the pid are not set above, so these are the values TraceBuilder writes by
  // default. A change of the builder's default version shows up here first.
  EXPECT_EQ(header.version, 6u);
  EXPECT_EQ(header.pid, 777u);
  EXPECT_EQ(header.executable.path, "/bin/prog");
  EXPECT_EQ(header.executable.load_bias, 0x555500000000u);
  EXPECT_EQ(header.executable.build_id, "01ab");
  ASSERT_EQ(header.modules.size(), 1u);
  EXPECT_EQ(header.modules[0].path, "/lib/libc.so.6");
  ASSERT_EQ(header.imports.size(), 1u);
  // An import is looked up by the second address given to import(), not by the first. The next
  // line asks for the first and must get a null pointer, so a lookup that confused the two would
  // fail.
  EXPECT_EQ(trace.import_at(0x7f0000001230)->name, "CreateThread");
  EXPECT_EQ(trace.import_at(0x555500004000), nullptr);
  ASSERT_TRUE(trace.calibration().calibrated());
  // The two pairs are 3001000 - 1000 = 3,000,000 ticks and 5'001'000'000 - 5'000'000'000 =
  // 1,000,000 ns apart, hence 3 ticks per ns.
  EXPECT_DOUBLE_EQ(trace.calibration().ticks_per_ns(), 3.0);
  // 3000 ticks after the first pair is 1 µs after it, which is the start.
  EXPECT_NEAR(*trace.seconds_since_start(4000), 1e-6, 1e-12);
  // Threads come from chunks alone: a header with modules, imports and pairs but no chunk yields
  // an empty list.
  EXPECT_TRUE(trace.threads().empty());
}

// A thread is named as it was last: each chunk holds the name the thread
// had when it took it (the last, the name it ended with), and a thread gets
// its name from the program after it starts, with its creator's.
TEST_F(ReaderTest, AThreadIsNamedAsItWasLastAndItsFirstNameIsKept) {
  TraceBuilder builder;
  // The arguments of chunk() are thread, sequence, counter base, tid, lost events and name. Thread
  // 1 gets two chunks, named "prog" and then "job0", so `name` must come from its highest sequence
  // and `first_name` from sequence 0. Thread 0 has one chunk and one name.
  builder.chunk(0, 0, 0, 11, 0, "prog")
      .define_function(1, 0x1200)
      .event(0, 1, 100)
      .chunk(1, 0, 0, 12, 0, "prog")
      .define_function(1, 0x1200)
      .event(0, 1, 200)
      .chunk(1, 1, 1'000, 12, 0, "job0")
      .event(1, 1, 1'100);
  const auto trace = open(builder.bytes());
  ASSERT_EQ(trace.threads().size(), 2u);
  EXPECT_EQ(trace.threads()[0].name, "prog");
  EXPECT_EQ(trace.threads()[1].name, "job0");
  EXPECT_EQ(trace.threads()[1].first_name, "prog");
}

TEST_F(ReaderTest, FewerThanTwoDistinctPairsIsUncalibrated) {
  // With 0 or 1 pair there is no interval to divide by, and with 2 equal pairs the interval is
  // zero. In all three cases the reader must report no calibration, and a time in seconds is then
  // an empty optional, not a number.
  for (int pairs : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(pairs) + " pairs");
    TraceBuilder builder;
    for (int i = 0; i < pairs; ++i) builder.pair(500, 7);  // the same pair twice spans no time
    const auto trace = open(builder.bytes());
    EXPECT_FALSE(trace.calibration().calibrated());
    EXPECT_FALSE(trace.seconds_since_start(600).has_value());
  }
}

// Seven kinds at 3 ticks per ns: kind k took 30 * (k + 1) ticks per call,
// so 10 * (k + 1) ns, and the mean of the seven is 40 ns.
std::vector<std::pair<std::uint64_t, std::uint32_t>> seven_costs() {
  // Each entry is a total of ticks and the number of calls it covers. Kind 2, for example, gets 30
  // * 3 * 1000 = 90,000 ticks over 1000 calls, so 90 ticks or 30 ns a call. The position in the
  // vector is the kind's number.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> costs;
  for (std::uint32_t kind = 0; kind < 7; ++kind) costs.push_back({30 * (kind + 1) * 1000ull, 1000});
  return costs;
}

TEST_F(ReaderTest, ProbeCostsInNanosecondsThroughTheCalibration) {
  TraceBuilder builder;
  // The costs are stored in ticks, so the two pairs are needed to turn them into nanoseconds. They
  // are 3,000,000 ticks and 1,000,000 ns apart, which gives the 3 ticks per ns that seven_costs()
  // counts on.
  builder.probe_costs(seven_costs()).pair(1000, 5'000'000'000).pair(3001000, 5'001'000'000);
  const auto trace = open(builder.bytes());
  for (int kind = 0; kind < 7; ++kind) {
    const auto cost = trace.probe_cost_ns(static_cast<ombrel::probes::Kind>(kind));
    ASSERT_TRUE(cost.has_value()) << "kind " << kind;
    EXPECT_DOUBLE_EQ(*cost, 10.0 * (kind + 1)) << "kind " << kind;
  }
  ASSERT_TRUE(trace.overhead_ns_per_event().has_value());
  // The overhead of an event is the plain mean over the kinds, not weighted by how often a kind
  // occurs: (10 + 20 + ... + 70) / 7 = 280 / 7 = 40.
  EXPECT_DOUBLE_EQ(*trace.overhead_ns_per_event(), 40.0);
}

TEST_F(ReaderTest, NoProbeCostWithoutAWholeMeasurementOrACalibration) {
  // One way in which the costs can be unusable. The fields are independent: whether the section is
  // written, which kinds have no measurement, and whether a second pair makes the calibration
  // possible.
  struct Case {
    const char* name;
    bool with_section;
    int unmeasured_kind;  // -1: all seven measured
    bool calibrated;
  };
  for (const auto& c : {Case{"no section", false, -1, true}, Case{"written at start, never filled", true, 0, true},
                        Case{"last kind missing (killed while measuring)", true, 6, true},
                        Case{"uncalibrated", true, -1, false}}) {
    SCOPED_TRACE(c.name);
    TraceBuilder builder;
    auto costs = seven_costs();
    // Kind 0 stands for the whole section here: all seven records are zeroed, as in a section that
    // was reserved and not filled. A positive number zeroes that one record and leaves the other
    // six measured.
    if (c.unmeasured_kind == 0) {
      for (auto& cost : costs) cost = {0, 0};
    } else if (c.unmeasured_kind > 0) {
      costs[static_cast<std::size_t>(c.unmeasured_kind)] = {0, 0};
    }
    if (c.with_section) builder.probe_costs(costs);
    builder.pair(1000, 5'000'000'000);
    // One pair is written in each case. Leaving out the second is what makes the trace
    // uncalibrated, since a rate needs two distinct points.
    if (c.calibrated) builder.pair(3001000, 5'001'000'000);
    const auto trace = open(builder.bytes());
    EXPECT_FALSE(trace.overhead_ns_per_event().has_value());
    // Enter has a measured cost when only the last kind is zero, and still none is reported. The
    // measurement counts as a whole or not at all, so a caller cannot mix known and unknown kinds.
    EXPECT_FALSE(trace.probe_cost_ns(ombrel::probes::Kind::Enter).has_value());
  }
}

TEST_F(ReaderTest, DecodesEventsAcrossChunksInSequenceOrderWithIdsAndTimeCarriedOver) {
  // The value is chosen so that small steps cross a carry: base + 0x200 is 0x0000000600000100,
  // which changes the upper 32 bits as well as the low 16. A decoder that only replaced low bits
  // would land 2^32 or 2^16 too early.
  const std::uint64_t base = 0x00000005FFFFFF00;  // the low 16 bits wrap in the first chunk, and the low 32
  // File order is an unused chunk, thread 0's sequence 1, thread 0's sequence 0, then thread 1.
  // The reader has to put a thread's chunks in order by sequence number, and function id 7, bound
  // in sequence 0, must still be known in sequence 1 though that chunk lies earlier in the file.
  TraceBuilder builder;
  builder.unused_chunk()
      // Thread 0's second chunk comes first in the file.
      .chunk(0, 1, base + 0x1000)
      .event(3, 7, base + 0x1010)  // function id 7 still bound from chunk 0
      .chunk(0, 0, base)
      .define_function(7, 0x0000555512345670)
      .define_pair(3, 0x0000555512345670, 0x00007f00deadbee0)
      .event(0, 7, base + 0x10)
      .event(2, 3, base + 0x200)  // pair id 3; past 2^32: the upper bits + 1
      .empty_word()               // reserved, never written
      .head(0x1234)               // cut-off long record
      .empty_word()
      .time(base + 0x0000000300000000)
      .event(1, 7, base + 0x0000000300000020)
      .nested(4, 0x0000555500000010, 0x00007f0000000020, base + 0x0000000300000030)
      .chunk(1, 0, 99, 4343)
      .define_function(1, 0x10)
      .event(6, 1, 100);
  const auto trace = open(builder.bytes());
  ASSERT_EQ(trace.threads().size(), 2u);
  EXPECT_EQ(trace.threads()[0].tid, 4242u);
  EXPECT_EQ(trace.threads()[0].name, "worker");
  // Offsets are listed in sequence order, not file order: file chunk 2 holds sequence 0 and chunk
  // 1 holds sequence 1. The unused chunk 0 belongs to no thread but still takes a place in the
  // builder's numbering.
  EXPECT_EQ(trace.threads()[0].chunk_offsets,
            (std::vector<std::uint64_t>{builder.chunk_offset(2), builder.chunk_offset(1)}));

  const auto got = events(trace, 0);
  struct Want {
    ombrel::probes::Kind kind;
    std::uint64_t function, destination, ticks;
    bool nested;
  };
  // The order is that of the records, not of the counters: the End event from sequence 1 has base
  // + 0x1010 and follows an event at base + 0x300000030, because each chunk starts again from its
  // own base. The empty words and the lone head leave no event, and the Nested record needs no
  // define for its two addresses.
  const std::vector<Want> want = {
      {ombrel::probes::Kind::Enter, 0x0000555512345670, 0, base + 0x10, false},
      {ombrel::probes::Kind::Start, 0x0000555512345670, 0x00007f00deadbee0, base + 0x200, false},
      {ombrel::probes::Kind::Exit, 0x0000555512345670, 0, base + 0x0000000300000020, false},
      {ombrel::probes::Kind::TailMerge, 0x0000555500000010, 0x00007f0000000020, base + 0x0000000300000030, true},
      {ombrel::probes::Kind::End, 0x0000555512345670, 0, base + 0x1010, false},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].function, want[i].function);
    EXPECT_EQ(got[i].destination, want[i].destination);
    EXPECT_EQ(got[i].ticks, want[i].ticks);
    EXPECT_EQ(got[i].nested, want[i].nested);
  }
  // Thread 1 is decoded by its own stream with its own define, so nothing thread 0 bound or
  // counted shows up here.
  const auto other = events(trace, 1);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].kind, ombrel::probes::Kind::CatchOrFinally);
  EXPECT_EQ(other[0].function, 0x10u);
}

// Drains a stream for its exception alone, so that EXPECT_THROW has one expression to watch.
// Decoding errors come out of next(), not out of the call that makes the stream.
void collect_all(ombrel::trace::EventStream stream) {
  Event event;
  while (stream.next(event)) {
  }
}

// The size check comes first because the loop indexes both vectors. ASSERT_EQ returns from this
// helper only, so a caller carries on after a failure. Marks are not looked at here: tests that
// need async_entry or live_activations compare these themselves.
void expect_same_events(const std::vector<Event>& got, const std::vector<Event>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].function, want[i].function);
    EXPECT_EQ(got[i].destination, want[i].destination);
    EXPECT_EQ(got[i].ticks, want[i].ticks);
    EXPECT_EQ(got[i].nested, want[i].nested);
    EXPECT_EQ(got[i].offset, want[i].offset);
  }
}

// A chunk larger than what the reader holds at a time: long records that
// straddle its reads' boundaries (every multiple of 16384 words is a
// candidate) must come out whole, and offsets must stay the file's.
TEST_F(ReaderTest, LongRecordsAcrossTheReadersBuffersInABigChunk) {
  // A 1 MiB chunk of 4-byte words with a 64-byte header has 262144 - 16 = 262128 words for
  // records. The window is 64 KiB, or 16384 words, so fifteen boundaries fall inside the chunk.
  // Word indices below count from after the header, which is why kHeaderWords is added back when
  // looking for a boundary.
  constexpr std::uint32_t kChunk = 1u << 20;
  constexpr std::size_t kHeaderWords = sizeof(format::ChunkHeader) / format::kWordSize;
  constexpr std::size_t kWords = kChunk / format::kWordSize - kHeaderWords;
  constexpr std::size_t kWindowWords = (64u << 10) / format::kWordSize;
  TraceBuilder builder(kChunk);
  builder.chunk(0, 0, 1000).define_function(0, 0x400000).define_pair(0, 0x400000, 0x500000);
  // The index of the next word to be written. The two defines above take 4 words (three heads and
  // a tail) and 7 words (six heads and a tail). It must follow the builder exactly, since every
  // expected offset is computed from it.
  std::size_t word = 4 + 7;
  std::uint64_t ticks = 1000;
  // `word` is the index of the word that completes the event. For an ordinary event that is its
  // one word, and for a Nested record it is the tail after its heads.
  struct Want {
    std::size_t word;
    std::uint64_t function, destination;
    bool async_entry;
  };
  std::vector<Want> want;
  // What function id 0 and pair id 0 are bound to at this point. The defines in the loop change
  // these along with the trace, so each event is expected with the addresses in force when it was
  // written.
  std::uint64_t function = 0x400000, pair_function = 0x400000, pair_destination = 0x500000;
  bool marked = false;
  std::size_t long_records = 0;
  // The 16 words kept free at the end leave room for the longest record written here, a Nested one
  // of 10 words, whichever branch is taken.
  while (word + 16 < kWords) {
    // Word indices where a read boundary falls, give or take the header.
    const std::size_t to_boundary = kWindowWords - (word + kHeaderWords) % kWindowWords;
    // Events advance one word at a time, so the first long record starts exactly 9 words before a
    // boundary. Shorter records leave room for another one before the same boundary. While a Mark
    // is pending the branch is passed over, so that the entry it speaks of comes directly after
    // it.
    if (to_boundary <= format::kNestedHeads && !marked) {
      // Start a long record so that it crosses the boundary at a different
      // place each time.
      switch (long_records++ % 5) {
        // The cases take turns over three boundaries. The Nested record has 9 words before the
        // boundary and its tail after it. At the next, a function define leaves 5 words and the
        // pair define is split 5 to 2. At the third, a Mark, its entry and a Time record fill the
        // 9 words exactly.
        case 0:
          builder.nested(2, 0x600000 + word, 0x700000, ticks);
          want.push_back({word + format::kNestedHeads, 0x600000 + word, 0x700000, false});
          word += format::kNestedHeads + 1;
          continue;
        case 1:
          function = 0x400000 + word * 16;
          builder.define_function(0, function);
          word += 4;
          continue;
        case 2:
          pair_function = 0x410000 + word * 16;
          pair_destination = 0x510000 + word * 16;
          builder.define_pair(0, pair_function, pair_destination);
          word += 7;
          continue;
        case 3:
          // The Mark itself yields no event and only sets a flag for the next one, so nothing is
          // added to `want` here.
          builder.mark(format::kMarkAsyncEntry, 0);
          marked = true;  // for the entry that follows
          word += 4;
          continue;
        default:
          builder.time(ticks);
          word += 4;
          continue;
      }
    }
    // A marked event must be an entry, because the flag speaks of entries. Otherwise even words
    // are entries, which name function id 0, and odd ones are Start events, which name pair id 0.
    // So both id tables are used after each rebind.
    const bool enter = marked || word % 2 == 0;
    // The counter moves by 1, far less than 16 bits can express, so each event stays a single word
    // and `word` keeps in step.
    builder.event(enter ? 0 : 2, 0, ++ticks);
    want.push_back({word, enter ? function : pair_function, enter ? 0 : pair_destination, marked});
    marked = false;
    ++word;
  }
  // Guards the test itself: if the constants changed so that boundaries were no longer reached,
  // the comparisons below would pass without trying a split record.
  ASSERT_GT(long_records, 10u);
  const auto trace = open(builder.bytes());
  const auto got = events(trace, 0);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    // Offsets are positions in the file, not in the reader's buffer. They are rebuilt here from
    // the chunk's place, its header and the word index, so an error after a refill shows at the
    // first event past the boundary.
    ASSERT_EQ(got[i].offset, builder.chunk_offset(0) + sizeof(format::ChunkHeader) + want[i].word * format::kWordSize);
    ASSERT_EQ(got[i].function, want[i].function);
    ASSERT_EQ(got[i].destination, want[i].destination);
    ASSERT_EQ(got[i].async_entry, want[i].async_entry);
  }
  expect_same_events(events_in_batches(trace, 0, 4096), got);
}

TEST_F(ReaderTest, BatchesOfAnySizeGiveTheSameEventsAsOneAtATime) {
  TraceBuilder builder;
  // Sequence 1 is written before sequence 0, and both bind id 3 to different addresses. The stream
  // must decode the later chunk in the file first and then let this chunk's defines replace its
  // bindings. Function id 3 and pair id 3 are both needed, because the loop goes through all seven
  // kinds.
  builder.chunk(0, 1, 5000).define_function(3, 0x30).define_pair(3, 0x30, 0x40);
  for (std::uint32_t i = 0; i < 300; ++i) {
    builder.event(i % 7, 3, 5000 + i);
    // Runs of empty words and a cut-off head yield nothing, so a batch has to go on past them to
    // fill up and must not take them for the end.
    if (i % 50 == 0) builder.empty_word().head(7).empty_word();
    if (i % 70 == 0) builder.nested(i % 7, 0x90 + i, 0xa0, 5000 + i);
  }
  // The Time record is needed because the counter jumps from 11 to about 400000, further than the
  // 16 bits of an event can tell.
  builder.chunk(0, 0, 10).define_function(3, 0x10).define_pair(3, 0x10, 0x20).event(2, 3, 11).time(400000).event(1, 3, 400001);
  const auto trace = open(builder.bytes());
  const auto want = events(trace, 0);
  // Two events from sequence 0, 300 from the loop, and 5 Nested ones at i = 0, 70, 140, 210 and
  // 280, which makes 307.
  ASSERT_EQ(want.size(), 2u + 300u + 5u);
  // The sizes 306, 307 and 308 lie around the total: one event left for a second batch, a batch
  // that ends exactly at the last event, and one that is short by one. 5000 takes everything in a
  // single call.
  for (const std::size_t size : {1u, 2u, 3u, 7u, 64u, 306u, 307u, 308u, 5000u}) {
    SCOPED_TRACE("batches of " + std::to_string(size));
    expect_same_events(events_in_batches(trace, 0, size), want);
  }
  // The two calls share one position.
  auto stream = trace.events(trace.threads().at(0));
  std::vector<Event> mixed;
  std::vector<Event> batch(5);
  // Takes one event, then up to five, and repeats. If either call kept events read ahead to
  // itself, the other would skip or repeat some, and the joined list would differ from `want`.
  for (;;) {
    Event event;
    if (!stream.next(event)) break;
    mixed.push_back(event);
    const std::size_t got = stream.next(std::span<Event>(batch));
    mixed.insert(mixed.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(got));
  }
  expect_same_events(mixed, want);
  EXPECT_EQ(stream.next(std::span<Event>(batch)), 0u);
  // An empty span has no room, so it gives 0 at any point of the stream. A caller cannot tell that
  // apart from the end.
  EXPECT_EQ(stream.next(std::span<Event>()), 0u);
}

// A thread's chunks decoded from any chunk on, from the ids its earlier
// chunks' define records bound, give what one stream of all its chunks
// gives: the ids are the only state that carries from one chunk to the
// next. The chunks rebind function and pair ids (a pair id with the number
// of a function id), leave heads cut off (before an empty word, before an
// event), put defines across the 64 KiB reads of the decoder and of the
// first pass, and use ids bound chunks before.
TEST_F(ReaderTest, ChunksDecodedFromTheCarriedIdsGiveTheWholeStream) {
  using ombrel::trace::Definition;
  // Two different windows matter. The decoder's first read includes the 64-byte header, so it ends
  // after 16384 - 16 = 16368 record words, while the first pass counts 16384 words from the first
  // record. Defines are placed across both boundaries.
  constexpr std::uint32_t kChunk = 128u << 10;
  constexpr std::size_t kWords = (kChunk - sizeof(format::ChunkHeader)) / format::kWordSize;
  constexpr std::size_t kFirstWindowWords = ((64u << 10) - sizeof(format::ChunkHeader)) / format::kWordSize;
  constexpr std::size_t kScanWindowWords = (64u << 10) / format::kWordSize;
  constexpr std::size_t kChunks = 5;
  // Bindings live in one table of slots: a function id is its own slot, and a pair id comes after
  // them at kIdCount + id. So function id 0 and pair id 0 do not overwrite each other.
  constexpr std::uint32_t kPairSlot = ombrel::trace::kIdCount;
  TraceBuilder builder(kChunk);
  std::vector<std::vector<Definition>> want_defined(kChunks);  // what each chunk binds, in order
  for (std::uint32_t c = 0; c < kChunks; ++c) {
    // Thread 1 gets a chunk before thread 0's sequences 1 and 3. Chunk numbers within a thread
    // therefore differ from chunk numbers in the file, and its id 9 must not appear among thread
    // 0's definitions.
    if (c % 2 == 1) builder.chunk(1, c / 2, 7, 4343).define_function(9, 0x9000 + c).event(0, 9, 8);  // another thread between
    builder.chunk(0, c, 1000 * (c + 1));
    std::size_t word = 0;
    // Writes the define, notes the binding the scan should report and moves `word`, all in one
    // step, so the three cannot drift apart. The second address of a function binding is 0.
    auto define_function = [&](std::uint32_t id, std::uint64_t address) {
      builder.define_function(id, address);
      want_defined[c].push_back({id, {address, 0}});
      word += 4;
    };
    // As for functions, but the slot is shifted by kIdCount and the record takes 7 words.
    auto define_pair = [&](std::uint32_t id, std::uint64_t function, std::uint64_t destination) {
      builder.define_pair(id, function, destination);
      want_defined[c].push_back({kPairSlot + id, {function, destination}});
      word += 7;
    };
    if (c == 0 || c == 4) define_pair(c % 4, 0x6000 + c, 0x7000 + c);  // pair id 0, function id 0 below
    if (c % 2 == 0) define_function(c, 0x1000 * (c + 1));           // chunks 1 and 3 use ids bound before them
    builder.head(0x5555).empty_word();                                 // cut off by an empty word
    // The id is c rounded down to an even number: chunks 0 and 1 use function id 0, and chunks 2
    // and 3 use id 2. The odd chunks can thus be decoded only with bindings carried over from an
    // earlier chunk.
    builder.head(0x6666).head(0x7777).event(0, c - c % 2, 1000 * (c + 1) + 1);  // cut off by an event
    // Five words since the defines: a head, an empty word, two heads and an event.
    word += 5;
    // Eight words are kept free at the end, enough for the longest define of 7 words.
    while (word < kWords - 8) {
      // Chunk 2 rebinds function id 2 in the middle, from 0x3000 to 0x2222, so chunk 3 must start
      // with the later value. Two of the four words lie before the boundary and two after it.
      if (word == kFirstWindowWords - 2 && c == 2) {  // heads in the first 64 KiB, the rest after
        define_function(2, 0x2222);
        continue;
      }
      if (word == kFirstWindowWords - 5 && c == 3) {
        // Five heads lie before the decoder's boundary, and the last head and the tail after it.
        // Pair id 0 changes its addresses here for the rest of chunk 3.
        define_pair(0, 0x3333, 0x4444);
        continue;
      }
      // The first pass reads the chunk's records in 64 KiB from the first.
      if (word == kScanWindowWords - 1 && c == 1) {
        // One head lies in the first pass's first window and the other three words in the next.
        // The define is in step with the scan's window, not the decoder's.
        define_function(7, 0x7777);
        continue;
      }
      if (word == kScanWindowWords - 4 && c == 4) {
        define_pair(1, 0x5555, 0x6666);
        continue;
      }
      const bool pair = word % 3 == 0;
      // Every third word is a Start event through pair id 0, and the rest are exits through the
      // function id. A wrong binding of either kind therefore shows soon after the point where it
      // changed.
      builder.event(pair ? 2 : 1, pair ? 0 : c - c % 2, 1000 * (c + 1) + word);
      ++word;
    }
  }
  const auto trace = open(builder.bytes());
  const auto& thread = trace.threads().at(0);
  ASSERT_EQ(thread.chunk_offsets.size(), kChunks);
  const auto whole = events(trace, 0);
  // Shows that the chunks were really filled: each has 32752 record words, and fewer than 32 of
  // them are anything but events.
  ASSERT_GT(whole.size(), kChunks * (kWords - 32));

  // The bindings in force before chunk `first`. It starts with nothing bound and grows by one
  // chunk's definitions at the end of each round, as a parallel decoder would pass them on.
  auto ids = trace.undefined_ids();
  for (std::size_t first = 0; first <= kChunks; ++first) {
    SCOPED_TRACE("from chunk " + std::to_string(first));
    std::vector<Event> joined;
    auto collect = [&](ombrel::trace::EventStream stream) {
      Event event;
      while (stream.next(event)) joined.push_back(event);
    };
    // The chunks before `first` as one stream and the rest as another, joined, must equal the
    // whole. At 0 the front part is empty, and at kChunks the back part is, so empty ranges are
    // tried too. The end position is not included.
    collect(trace.events(thread, {0}, {first}, trace.undefined_ids()));
    collect(trace.events(thread, {first}, {kChunks}, ids));
    expect_same_events(joined, whole);
    // The split after the last chunk has been checked by now, and there is no chunk kChunks to
    // scan.
    if (first == kChunks) break;
    // The third argument asks for cuts every so many events, and 0 asks for none. Only the
    // definitions are wanted here.
    const auto defined = trace.scan(thread, first, 0).definitions;
    ASSERT_EQ(defined.size(), want_defined[first].size());
    for (std::size_t i = 0; i < defined.size(); ++i) {
      EXPECT_EQ(defined[i].slot, want_defined[first][i].slot) << "definition " << i;
      EXPECT_EQ(defined[i].binding.function, want_defined[first][i].binding.function) << "definition " << i;
      EXPECT_EQ(defined[i].binding.destination, want_defined[first][i].binding.destination) << "definition " << i;
      // Applied in record order, so the last define of a slot wins. In chunk 2, function id 2 is
      // first 0x3000 and then 0x2222, and chunk 3 must see 0x2222.
      ids[defined[i].slot] = defined[i].binding;
    }
  }
  // Decoded alone, a chunk that uses an id bound before it is corrupt.
  EXPECT_THROW(collect_all(trace.events(thread, {1}, {2}, trace.undefined_ids())), TraceError);
}

// An event keeps 16 bits of its counter; the rest come from the nearest
// value to the thread's previous one (chunk base, Time record or event, not
// a Nested record). Events here are raw words, so no Time record slips in.
struct CounterCase {
  const char* name;
  std::uint64_t base;
  // Appends records to a chunk that the test has already opened at `base`, with function id 0
  // bound. A plain function pointer is enough because the lambdas capture nothing.
  void (*records)(TraceBuilder& builder, std::uint64_t base);
  std::vector<std::uint64_t> want;  // every event's counter, nested ones included
};

// A raw entry word for function id 0 that goes past the builder's own handling of time. Only the
// low 16 bits of `ticks` remain in it: 0x0000000800000010 leaves 0x0010, and the reader has to
// find the rest.
std::uint32_t enter_at(std::uint64_t ticks) { return format::event_word(0, 0, static_cast<std::uint32_t>(ticks)); }

// A step is read as a signed 16-bit difference, from -0x8000 to +0x7FFF. From 0x300007FFF, low
// bits 0xFFFF are 0x8000 away either way and mean the step back to 0x2FFFFFFFF. In the last case,
// 0xE000 past the chunk base would be read as a step back if it were not counted from the event at
// +0x7000.
const CounterCase kCounterCases[] = {
    {"WrapsForwardsPastTheLow16Bits", 0x00000007FFFFFFF0,
     [](TraceBuilder& b, std::uint64_t base) { b.word(enter_at(base + 0x20)).word(enter_at(base + 0x8000 + 0x10)); },
     {0x0000000800000010, 0x0000000800008000}},
    {"ASmallStepBackStaysBefore", 0x0000000700000100,  // a signal handler's earlier counter
     [](TraceBuilder& b, std::uint64_t base) { b.word(enter_at(base + 0x100)).word(enter_at(base + 0xF0)).word(enter_at(base - 0x80)); },
     {0x0000000700000200, 0x00000007000001F0, 0x0000000700000080}},
    {"StepsOfAtMostHalfTheRangeEitherWay", 0x0000000300000000,
     [](TraceBuilder& b, std::uint64_t base) { b.word(enter_at(base + 0x7FFF)).word(enter_at(base + 0x7FFF - 0x8000)); },
     {0x0000000300007FFF, 0x00000002FFFFFFFF}},
    {"NestedRecordsLeaveTheBaseAlone", 0x0000000500000000,
     [](TraceBuilder& b, std::uint64_t base) {
       // The Nested record carries its full counter and reports it, but the next entry is still
       // counted from base + 0x100. Counted from the Nested record, the low bits 0x0180 would give
       // 0x0000000512340180 instead of 0x0000000500000180.
       b.word(enter_at(base + 0x100)).define_function(1, 0x80).nested(0, 0x80, 0, base + 0x12345678).word(enter_at(base + 0x180));
     },
     {0x0000000500000100, 0x0000000512345678, 0x0000000500000180}},
    {"TimeRecordsMoveIt", 0x0000000500000000,
     [](TraceBuilder& b, std::uint64_t base) { b.word(enter_at(base + 1)).time(base << 8).word(enter_at((base << 8) + 0x40)); },
     {0x0000000500000001, 0x0000050000000040}},
    {"EachStepCountsFromTheEventBefore", 0x10000,
     [](TraceBuilder& b, std::uint64_t base) { b.word(enter_at(base + 0x7000)).word(enter_at(base + 0xE000)); },
     {0x17000, 0x1E000}},
};

// Joins the file helpers of ReaderTest with a parameter, so that each row of the table runs as a
// test of its own with its own folder.
class CounterValues : public ReaderTest, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(CounterValues, AreTheNearestWithTheirLowBits) {
  TraceBuilder builder;
  // The chunk base must be the value handed to records(), since the first event is counted from
  // it. Function id 0 is bound because enter_at() names it, and an unbound id would be an error
  // before any counter could be compared.
  builder.chunk(0, 0, GetParam().base).define_function(0, 0x40);
  GetParam().records(builder, GetParam().base);
  // The Trace is a temporary that lives until the end of this statement, which is long enough
  // because events() returns copies.
  const auto got = events(open(builder.bytes()), 0);
  ASSERT_EQ(got.size(), GetParam().want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].ticks, GetParam().want[i]) << "event " << i;
}

// gtest builds the test's name from this string, so the names in the table must be distinct and
// made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Counters, CounterValues, ::testing::ValuesIn(kCounterCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// What each record kind says about the events around it.
struct RecordCase {
  const char* name;
  void (*records)(TraceBuilder& builder);
  // Addresses, not ids, are expected, so a row also says which binding was in force. The last two
  // fields come from a Mark and are false and 0 for an event without one.
  struct Want {
    ombrel::probes::Kind kind;
    std::uint64_t function, destination;
    bool nested, async_entry;
    std::uint32_t live_activations;
  };
  std::vector<Want> want;
};

// A Mark waits for the next event and is used up by it, whether ordinary or Nested. Time records
// and defines leave it waiting, and an empty word drops it. Its flag shows on entries and its
// count on handler events: with a flag and a count of 2 before an Exit, neither shows. A Nested
// End drops the destination its record carries, so 0 is expected there.
const RecordCase kRecordCases[] = {
    {"APairIdAndAFunctionIdOfTheSameNumberAreApart",
     [](TraceBuilder& b) { b.define_function(5, 0x1000).define_pair(5, 0x2000, 0x3000).event(0, 5, 1).event(2, 5, 2).event(4, 5, 3).event(1, 5, 4); },
     {{ombrel::probes::Kind::Enter, 0x1000, 0, false, false, 0},
      {ombrel::probes::Kind::Start, 0x2000, 0x3000, false, false, 0},
      {ombrel::probes::Kind::TailMerge, 0x2000, 0x3000, false, false, 0},
      {ombrel::probes::Kind::Exit, 0x1000, 0, false, false, 0}}},
    {"RebindingAnIdTakesEffectAtItsDefine",
     [](TraceBuilder& b) { b.define_pair(0, 0x10, 0x20).event(2, 0, 1).define_pair(0, 0x30, 0x40).event(2, 0, 2); },
     {{ombrel::probes::Kind::Start, 0x10, 0x20, false, false, 0}, {ombrel::probes::Kind::Start, 0x30, 0x40, false, false, 0}}},
    {"AddressesUseAll64Bits",
     [](TraceBuilder& b) { b.define_pair(4095, 0xFFFFFFFFFFFFFFF0, 0x8000000000000001).event(2, 4095, 1); },
     {{ombrel::probes::Kind::Start, 0xFFFFFFFFFFFFFFF0, 0x8000000000000001, false, false, 0}}},
    {"AMarkMakesTheNextEntryAsynchronous",
     [](TraceBuilder& b) { b.define_function(1, 0x10).mark(format::kMarkAsyncEntry, 0).event(0, 1, 1).event(0, 1, 2); },
     {{ombrel::probes::Kind::Enter, 0x10, 0, false, true, 0}, {ombrel::probes::Kind::Enter, 0x10, 0, false, false, 0}}},
    {"AMarkCountsAHandlerBlocksLiveActivations",
     [](TraceBuilder& b) { b.define_function(1, 0x10).mark(0, 3).event(6, 1, 1).event(6, 1, 2); },
     {{ombrel::probes::Kind::CatchOrFinally, 0x10, 0, false, false, 3}, {ombrel::probes::Kind::CatchOrFinally, 0x10, 0, false, false, 0}}},
    {"AMarkOutlastsATimeRecordAndADefine",
     [](TraceBuilder& b) { b.mark(format::kMarkAsyncEntry, 0).time(1u << 20).define_function(1, 0x10).event(0, 1, (1u << 20) + 1); },
     {{ombrel::probes::Kind::Enter, 0x10, 0, false, true, 0}}},
    {"AMarkBeforeANestedRecordIsItsOwn",
     [](TraceBuilder& b) { b.define_function(1, 0x10).mark(format::kMarkAsyncEntry, 0).nested(0, 0x50, 0x60, 5).event(0, 1, 6); },
     {{ombrel::probes::Kind::Enter, 0x50, 0, true, true, 0}, {ombrel::probes::Kind::Enter, 0x10, 0, false, false, 0}}},
    {"AnEmptyWordCancelsAMark",
     [](TraceBuilder& b) { b.define_function(1, 0x10).mark(format::kMarkAsyncEntry, 0).empty_word().event(0, 1, 1); },
     {{ombrel::probes::Kind::Enter, 0x10, 0, false, false, 0}}},
    {"AMarkAppliesToTheKindItSpeaksOf",
     [](TraceBuilder& b) { b.define_function(1, 0x10).mark(format::kMarkAsyncEntry, 2).event(1, 1, 1); },
     {{ombrel::probes::Kind::Exit, 0x10, 0, false, false, 0}}},
    {"ANestedCallThatLeavesHasItsDestination",
     [](TraceBuilder& b) { b.nested(2, 0x70, 0x80, 1).nested(3, 0x70, 0x80, 2); },
     {{ombrel::probes::Kind::Start, 0x70, 0x80, true, false, 0}, {ombrel::probes::Kind::End, 0x70, 0, true, false, 0}}},
    {"HeadsCutOffBeforeAnEmptyWordOrAnEventAreSkipped",
     [](TraceBuilder& b) {
       // Heads left without a tail are dropped both at an empty word and at an event, and the
       // event itself still counts. Neither run of heads may be joined with what follows it.
       b.define_function(1, 0x10).head(1).head(2).empty_word().head(3).event(0, 1, 1);
       b.head(4).head(5).head(6).head(7).head(8).head(9).head(10).head(11).empty_word().event(1, 1, 2);
     },
     {{ombrel::probes::Kind::Enter, 0x10, 0, false, false, 0}, {ombrel::probes::Kind::Exit, 0x10, 0, false, false, 0}}},
};

class RecordKinds : public ReaderTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordKinds, SayWhatTheyMean) {
  TraceBuilder builder;
  // The chunk starts without any binding, so a row must define each id its events use. Nested
  // records carry their addresses and need none.
  builder.chunk(0, 0, 0);
  GetParam().records(builder);
  const auto got = events(open(builder.bytes()), 0);
  const auto& want = GetParam().want;
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].function, want[i].function);
    EXPECT_EQ(got[i].destination, want[i].destination);
    EXPECT_EQ(got[i].nested, want[i].nested);
    EXPECT_EQ(got[i].async_entry, want[i].async_entry);
    EXPECT_EQ(got[i].live_activations, want[i].live_activations);
  }
}

INSTANTIATE_TEST_SUITE_P(Records, RecordKinds, ::testing::ValuesIn(kRecordCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Version 4 files, in 8-byte slots, still read: one id space for functions
// and destinations, 32 counter bits an event, a Nested record that moves
// the counter base, a Mark without heads.
TEST_F(ReaderTest, Version4SlotsStillRead) {
  const std::uint64_t base = 0x00000002FFFFFF00;
  // version(4) makes the builder write the older header, and the slot_ calls write the matching
  // 8-byte records. The word calls used elsewhere would not form valid slots here.
  TraceBuilder builder;
  builder.version(4)
      .chunk(0, 0, base)
      .slot_define(5, 0x0000555500001000)
      .slot_define(4096 + 5, 0x00007f0000002000)
      .slot_event(0, 5, 0, static_cast<std::uint32_t>(base + 0x10))
      .slot_event(2, 5, 4096 + 5, static_cast<std::uint32_t>(base + 0x200))  // past 2^32
      .empty_slot()
      .slot(0x1234, format::v4::kHeadMark)  // cut off
      .empty_slot()
      .slot_nested(4, 0x0000555500003000, 0x00007f0000004000, base + 0x90000000)
      .slot_event(1, 5, 0, static_cast<std::uint32_t>(base + 0x90000010))  // counted from the Nested record
      .slot_time(base + 0x0000000500000000)
      .slot_mark(format::kMarkAsyncEntry, 0)
      .slot_event(0, 5, 0, static_cast<std::uint32_t>(base + 0x0000000500000001))
      .chunk(0, 1, base)
      .slot_mark(0, 2)
      .slot_event(6, 5, 0, static_cast<std::uint32_t>(base + 1));
  const auto trace = open(builder.bytes());
  EXPECT_EQ(trace.header().version, 4u);
  const auto got = events(trace, 0);
  // The offset is relative so that the table can be checked by hand by counting slots.
  struct Want {
    ombrel::probes::Kind kind;
    std::uint64_t function, destination, ticks;
    bool nested, async_entry;
    std::uint32_t live_activations;
    std::uint64_t offset;  // from the chunk's first slot
  };
  // The distance between the two chunks of the thread, added to a slot position in the second so
  // that one formula below covers both.
  const std::uint64_t second_chunk = builder.chunk_offset(1) - builder.chunk_offset(0);
  // Counted in 8-byte slots: two defines take 32 bytes, so the first events are at 32 and 40. The
  // Nested record starts at 72 and its tail is 40 bytes later. After the exit at 120, a Time
  // record takes 16 bytes and a Mark 8, so the marked entry is at 152. The exit lies more than
  // 2^31 ticks after the Start event, so its 32 bits come out right only when counted from the
  // Nested record.
  const std::vector<Want> want = {
      {ombrel::probes::Kind::Enter, 0x0000555500001000, 0, base + 0x10, false, false, 0, 32},
      {ombrel::probes::Kind::Start, 0x0000555500001000, 0x00007f0000002000, base + 0x200, false, false, 0, 40},
      {ombrel::probes::Kind::TailMerge, 0x0000555500003000, 0x00007f0000004000, base + 0x90000000, true, false, 0, 72 + 40},
      {ombrel::probes::Kind::Exit, 0x0000555500001000, 0, base + 0x90000010, false, false, 0, 120},
      {ombrel::probes::Kind::Enter, 0x0000555500001000, 0, base + 0x0000000500000001, false, true, 0, 152},
      {ombrel::probes::Kind::CatchOrFinally, 0x0000555500001000, 0, base + 1, false, false, 2, second_chunk + 8},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].function, want[i].function);
    EXPECT_EQ(got[i].destination, want[i].destination);
    EXPECT_EQ(got[i].ticks, want[i].ticks);
    EXPECT_EQ(got[i].nested, want[i].nested);
    EXPECT_EQ(got[i].async_entry, want[i].async_entry);
    EXPECT_EQ(got[i].live_activations, want[i].live_activations);
    EXPECT_EQ(got[i].offset, builder.chunk_offset(0) + sizeof(format::ChunkHeader) + want[i].offset);
  }
  // The first pass finds the same ids, for the parallel decode.
  const auto& thread = trace.threads().at(0);
  // Version 4 has one id space, so the destination's id 4096 + 5 is its slot as it stands, and its
  // address is in binding.function, not in binding.destination.
  const auto defined = trace.scan(thread, 0, 0).definitions;
  ASSERT_EQ(defined.size(), 2u);
  EXPECT_EQ(defined[1].slot, 4096u + 5);
  EXPECT_EQ(defined[1].binding.function, 0x00007f0000002000u);
  auto ids = trace.undefined_ids();
  for (const auto& definition : defined) ids[definition.slot] = definition.binding;
  std::vector<Event> second;
  // Decodes the second chunk alone. It has no define of its own, so function id 5 is known only
  // through the bindings scanned from the first chunk.
  auto stream = trace.events(thread, {1}, {2}, ids);
  for (Event event; stream.next(event);) second.push_back(event);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].function, 0x0000555500001000u);
}

TEST_F(ReaderTest, LostEventsAddUpOverTheThreadsChunks) {
  TraceBuilder builder;
  // The fifth argument is the chunk's count of lost events. The thread's figure is the sum over
  // its chunks, 3 + 4 = 7.
  builder.chunk(0, 0, 1, 1, 3).chunk(0, 1, 2, 1, 4);
  EXPECT_EQ(open(builder.bytes()).threads()[0].lost_events, 7u);
}

// Chunks of different sizes side by side, as a runtime that starts threads
// small and grows busy ones lays them out: every thread's events come back
// exactly, at their own offsets, whatever the sizes around them. Older
// versions, in 8-byte slots and (before 4) with chunks all of the file
// header's size, read the same.
struct ChunkPlan {
  std::uint32_t thread;  // kUnused: prepared, never used
  std::uint32_t size;
  std::uint32_t events;  // kFull: as many as fill the chunk
};
// kUnused and kFull have the same value but belong to different fields, the thread and the event
// count, so they cannot be mistaken for each other as long as each is compared with its own field.
constexpr std::uint32_t kUnused = ~0u;
constexpr std::uint32_t kFull = ~0u;

struct MixedChunks {
  const char* name;
  std::uint32_t version;
  // Passed to the builder as the size in the file header. From version 4 on it is the upper limit
  // and each chunk states its own size; before that it is the size of all chunks.
  std::uint32_t largest;
  std::vector<ChunkPlan> plan;
  bool cut_in_last_unused;  // the file ends inside the last chunk, an unused one
};

// Sixty threads with 3 to 7 events each, and a larger unused chunk after threads 0, 13, 26, 39 and
// 52. The walk over the chunks must step by each one's size, because a fixed step would lose its
// place after the first of these.
std::vector<ChunkPlan> many_short_threads() {
  std::vector<ChunkPlan> plan;
  for (std::uint32_t t = 0; t < 60; ++t) {
    plan.push_back({t, 65536, 3 + t % 5});
    if (t % 13 == 0) plan.push_back({kUnused, 262144, 0});
  }
  return plan;
}

// Thread 0 fills chunks of 64, 128, 256, 512 and 1024 KiB in turn, with a small chunk of another
// thread after each. It then gets one more of the largest size, partly filled, and an unused chunk
// ends the file.
std::vector<ChunkPlan> one_busy_thread() {
  std::vector<ChunkPlan> plan;
  for (std::uint32_t size = 65536, step = 0; size <= (1u << 20); size *= 2, ++step) {
    plan.push_back({0, size, kFull});
    plan.push_back({1 + step, 65536, 10});  // short threads in between
  }
  plan.push_back({0, 1u << 20, 1000});
  plan.push_back({kUnused, 1u << 20, 0});
  return plan;
}

const MixedChunks kMixedChunks[] = {
    {"ManyShortThreads", 5, 1u << 20, many_short_threads(), false},
    {"OneBusyThreadCrossingSizeSteps", 5, 1u << 20, one_busy_thread(), false},
    {"ALargerChunkThenSmallerOnes", 5, 1u << 19,
     {{0, 524288, kFull}, {1, 65536, 5}, {0, 65536, kFull}, {0, 131072, 7}}, false},
    {"KilledWhileAddingAChunk", 5, 1u << 20, {{0, 65536, kFull}, {0, 131072, 50}, {kUnused, 1u << 20, 0}}, true},
    {"Version4Slots", 4, 1u << 19, {{0, 65536, kFull}, {1, 131072, 5}, {0, 524288, kFull}, {kUnused, 65536, 0}}, false},
    {"Version3OneSize", 3, 131072, {{0, 131072, kFull}, {1, 131072, 4}, {kUnused, 131072, 0}, {0, 131072, 9}}, false},
    {"Version2OneSize", 2, 65536, {{1, 65536, 3}, {0, 65536, kFull}, {0, 65536, 2}}, false},
};

class MixedChunkSizes : public ReaderTest, public ::testing::WithParamInterface<MixedChunks> {};

TEST_P(MixedChunkSizes, ReadBackExactly) {
  const auto& c = GetParam();
  TraceBuilder builder(c.largest);
  builder.version(c.version);
  struct Want {
    ombrel::probes::Kind kind;
    std::uint64_t function, ticks, offset;
  };
  // Three maps by the thread's recorded index: the events expected, the next sequence number and
  // the counter reached. They are needed because the chunks of different threads alternate in the
  // plan.
  std::map<std::uint32_t, std::vector<Want>> want;
  std::map<std::uint32_t, std::uint32_t> sequence;
  std::map<std::uint32_t, std::uint32_t> ticks;
  std::size_t index = 0;
  for (const auto& chunk : c.plan) {
    // Asked for before the chunk is added, so it is the end of the chunks written so far. The
    // sized() call of each earlier chunk must have been made by then.
    const std::uint64_t at = builder.chunk_offset(index++);
    if (chunk.thread == kUnused) {
      builder.unused_chunk().sized(chunk.size);
      continue;
    }
    const std::uint32_t seq = sequence[chunk.thread]++;
    std::uint32_t& now = ticks[chunk.thread];
    // The chunk's base is the counter the thread had reached, so its first event is 3 ticks away
    // however many events other threads wrote in between.
    builder.chunk(chunk.thread, seq, now).sized(chunk.size);
    std::uint64_t slot = at + sizeof(format::ChunkHeader);
    const std::uint64_t function = 0x400000 + chunk.thread * 0x100;
    const bool words = c.version >= 5;
    const std::uint32_t id = chunk.thread % 4096;
    // The id is bound once, in the thread's first chunk. Its later chunks, of whatever size and
    // wherever they lie, depend on the reader carrying that binding over.
    if (seq == 0) {
      if (words) {
        builder.define_function(id, function);
      } else {
        builder.slot_define(id, function);
      }
      // Both kinds of define take 16 bytes: four words of 4 bytes or two slots of 8.
      slot += 16;
    }
    const std::uint32_t size = c.version >= 4 ? chunk.size : c.largest;
    const std::uint64_t record = words ? format::kWordSize : format::v4::kSlotSize;
    // Fills the chunk to its last byte. In a thread's first chunk of 65536 bytes, 64 for the
    // header and 16 for the define leave 65456, which is 16364 words or 8182 slots. The reader
    // must stop there and not run into the next chunk's header.
    const std::uint64_t count = chunk.events == kFull ? (at + size - slot) / record : chunk.events;
    for (std::uint64_t e = 0; e < count; ++e, slot += record) {
      now += 3;
      const auto kind = static_cast<std::uint32_t>(e % 2);
      if (words) {
        builder.event(kind, id, now);
      } else {
        builder.slot_event(kind, id, 0, now);
      }
      want[chunk.thread].push_back({static_cast<ombrel::probes::Kind>(kind), function, now, slot});
    }
  }
  std::string bytes = builder.bytes();
  // Leaves 4096 bytes of the last chunk, so its header is there but the size it states runs past
  // the end of the file. The plan's last entry must be an unused chunk, and the reader must then
  // still return every thread whole.
  if (c.cut_in_last_unused) bytes.resize(builder.chunk_offset(c.plan.size() - 1) + 4096);
  const auto trace = open(bytes);
  // Unused chunks belong to no thread, so only threads with events are counted.
  ASSERT_EQ(trace.threads().size(), want.size());
  for (std::size_t t = 0; t < trace.threads().size(); ++t) {
    const auto& thread = trace.threads()[t];
    SCOPED_TRACE("thread " + std::to_string(thread.index));
    ASSERT_EQ(thread.chunk_offsets.size(), sequence[thread.index]);
    ASSERT_EQ(thread.chunk_sizes.size(), thread.chunk_offsets.size());
    const auto got = events(trace, t);
    // Looked up by the recorded index and not by the position t, so the reader's order of threads
    // does not matter here.
    const auto& expected = want[thread.index];
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Four fields in one condition, because a full chunk holds up to a quarter of a million
      // events. FAIL returns at the first difference, which is the useful one: after a lost or
      // added event all later ones differ too.
      if (got[i].kind != expected[i].kind || got[i].function != expected[i].function ||
          got[i].ticks != expected[i].ticks || got[i].offset != expected[i].offset) {
        FAIL() << "event " << i << ": offset " << got[i].offset << " ticks " << got[i].ticks << ", expected offset "
               << expected[i].offset << " ticks " << expected[i].ticks;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MixedChunkSizes, ::testing::ValuesIn(kMixedChunks),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Damage, and where the reader must say it is.
struct Damage {
  // The names are used by the tests: those that begin with "Version4" or contain "Undefined" are
  // treated differently in BindsNothingTheScanFindsAfterIt.
  const char* name;
  // Must run before `offset`, with the same builder, because the places of the chunks are known
  // only after the records have been added.
  std::string (*make)(TraceBuilder& builder);  // returns the file's bytes
  std::uint64_t (*offset)(const TraceBuilder& builder);
  // A part of the message, not the whole of it. The offset in front is checked separately.
  const char* cause;
  bool while_streaming;  // found by reading events, not by opening
};

// memcpy writes at any position without regard to alignment. Callers name T, because the literal
// alone would not say how many bytes of the field to overwrite. The whole value must lie within
// `bytes`.
template <typename T>
void poke(std::string& bytes, std::size_t at, T value) {
  std::memcpy(&bytes[at], &value, sizeof value);
}

// Fixed places used below: the version is at 8, the offset of the calibration pairs at 48, and the
// first section at 64, with 8 bytes before its content. A chunk's size is at 60 in its header, and
// its first record at 64. A wrong number of heads is reported at the tail, but a third head above
// 15 at that head. So ThirdHeadAboveFifteen expects 64 + 8 = 72, two words into the records. In
// TooManyHeads the tenth head, 36 bytes in, is the first one too many.
const Damage kDamage[] = {
    {"NotATrace", [](TraceBuilder& b) { auto s = b.bytes(); s[0] = 'X'; return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 0; }, "not an ombrel trace", false},
    {"OtherVersion", [](TraceBuilder& b) { auto s = b.bytes(); poke<std::uint32_t>(s, 8, 9); return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 8; }, "format version 9", false},
    {"PreviousVersion", [](TraceBuilder& b) { auto s = b.bytes(); poke<std::uint32_t>(s, 8, 1); return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 8; }, "format version 1, this tool reads 2 to 6", false},
    {"NewerVersion", [](TraceBuilder& b) { auto s = b.bytes(); poke<std::uint32_t>(s, 8, 7); return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 8; }, "format version 7, this tool reads 2 to 6", false},
    {"HeaderCutShort", [](TraceBuilder& b) { return b.bytes().substr(0, 40); },
     [](const TraceBuilder&) -> std::uint64_t { return 40; }, "truncated", false},
    {"CutInsideTheHeaderArea", [](TraceBuilder& b) { return b.bytes().substr(0, 200); },
     [](const TraceBuilder&) -> std::uint64_t { return 200; }, "truncated", false},
    {"SectionRunsPastTheHeader",
     [](TraceBuilder& b) { b.section(format::kSectionImport, ""); auto s = b.bytes(); poke<std::uint32_t>(s, 68, 1u << 30); return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 64; }, "runs past the end", false},
    {"ModuleNamesPastTheRecord",
     [](TraceBuilder& b) { b.executable("/p", 0, ""); auto s = b.bytes(); poke<std::uint32_t>(s, 64 + 8 + 12, 500); return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 64; }, "run past the record", false},
    {"UnknownSection", [](TraceBuilder& b) { b.section(77, "x"); return b.bytes(); },
     [](const TraceBuilder&) -> std::uint64_t { return 64; }, "unknown section tag 77", false},
    {"ProbeCostSectionOfTheWrongSize", [](TraceBuilder& b) { b.section(format::kSectionProbeCost, std::string(100, '\0')); return b.bytes(); },
     [](const TraceBuilder&) -> std::uint64_t { return 64; }, "probe cost section has 100 bytes, expected 112", false},
    {"ProbeCostRecordCorrupt",
     [](TraceBuilder& b) { b.probe_costs(seven_costs()); auto s = b.bytes(); poke<std::uint32_t>(s, 64 + 8 + 2 * 16 + 12, 0x1234); return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 64 + 8 + 2 * 16 + 12; }, "probe cost record is corrupt", false},
    {"ProbeCostOfNoCalls",
     [](TraceBuilder& b) { b.probe_costs(seven_costs()); auto s = b.bytes(); poke<std::uint32_t>(s, 64 + 8 + 3 * 16 + 8, 0); return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 64 + 8 + 3 * 16 + 8; }, "counts no calls", false},
    {"TwoProbeCostSections", [](TraceBuilder& b) { b.probe_costs(seven_costs()).probe_costs(seven_costs()); return b.bytes(); },
     [](const TraceBuilder&) -> std::uint64_t { return 64 + 8 + 112; }, "a second probe cost section", false},
    {"SupplySectionOfTheWrongSize", [](TraceBuilder& b) { b.section(format::kSectionSupply, std::string(24, '\0')); return b.bytes(); },
     [](const TraceBuilder&) -> std::uint64_t { return 64; }, "supply section has 24 bytes, expected 32", false},
    {"TwoSupplySections", [](TraceBuilder& b) { b.supply(1, 2, 0, 1).supply(1, 2, 0, 1); return b.bytes(); },
     [](const TraceBuilder&) -> std::uint64_t { return 64 + 8 + 32; }, "a second supply section", false},
    // The pairs misplaced by a few bytes: damage, not a trace without pairs.
    {"CalibrationOffsetMovedByFourBytes",
     [](TraceBuilder& b) { b.pair(1, 1).pair(1000, 500); auto s = b.bytes(); std::uint64_t at = 0; std::memcpy(&at, &s[48], 8); poke<std::uint64_t>(s, 48, at + 4); return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 48; }, "the calibration pairs begin at", false},
    {"CalibrationOffsetMovedByAWholePair",
     [](TraceBuilder& b) { b.pair(1, 1).pair(1000, 500); auto s = b.bytes(); std::uint64_t at = 0; std::memcpy(&at, &s[48], 8); poke<std::uint64_t>(s, 48, at + 24); return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 48; }, "the calibration pairs begin at", false},
    {"CalibrationPairValidWordDamaged",
     [](TraceBuilder& b) { b.pair(1, 1).pair(1000, 500); auto s = b.bytes(); std::uint64_t at = 0; std::memcpy(&at, &s[48], 8); poke<std::uint32_t>(s, at + 24 + 16, 0x52494151); return s; },
     [](const TraceBuilder& b) { const auto s = b.bytes(); std::uint64_t at = 0; std::memcpy(&at, &s[48], 8); return at + 24 + 16; },
     "calibration pair 1 is corrupt", false},
    {"ChunkSizeNotAMultipleOfAPage",
     [](TraceBuilder& b) { b.chunk(0, 0, 0); auto s = b.bytes(); poke<std::uint32_t>(s, b.chunk_offset(0) + 60, 65536 + 8); return s; },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 60; }, "chunk size 65544 out of range", false},
    {"ChunkSizeAboveTheLargest",
     [](TraceBuilder& b) { b.chunk(0, 0, 0).chunk(0, 1, 0); auto s = b.bytes(); poke<std::uint32_t>(s, b.chunk_offset(0) + 60, 131072); return s; },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 60; }, "chunk size 131072 out of range (65536 to 65536", false},
    {"ChunkSizeAllOnesInAnUnusedChunk",
     [](TraceBuilder& b) { b.unused_chunk().chunk(0, 0, 0); auto s = b.bytes(); poke<std::uint32_t>(s, b.chunk_offset(0) + 60, 0xFFFFFFFFu); return s; },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 60; }, "chunk size 4294967295 out of range", false},
    {"ChunkHeaderCorrupt",
     [](TraceBuilder& b) { b.chunk(0, 0, 0); auto s = b.bytes(); poke<std::uint32_t>(s, b.chunk_offset(0), 0x12345678); return s; },
     [](const TraceBuilder& b) { return b.chunk_offset(0); }, "chunk header is corrupt", false},
    {"ChunkMissingFromASequence", [](TraceBuilder& b) { b.chunk(0, 0, 0).chunk(0, 2, 0); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(1); }, "has no chunk 1", false},
    // Records, found while streaming; offsets from the chunk's start (64:
    // its first word).
    {"UndefinedFunctionId", [](TraceBuilder& b) { b.chunk(0, 0, 0).event(0, 5, 1); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64; }, "event names function id 5, which is not defined", true},
    {"UndefinedPairIdBesideTheSameFunctionId",
     [](TraceBuilder& b) { b.chunk(0, 0, 0).define_function(5, 1).event(0, 5, 1).event(2, 5, 2); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64 + 16 + 4; }, "event names pair id 5, which is not defined", true},
    {"UndefinedFunctionIdBesideTheSamePairId",
     [](TraceBuilder& b) { b.chunk(0, 0, 0).define_pair(5, 1, 2).event(4, 5, 1).event(1, 5, 2); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64 + 28 + 4; }, "event names function id 5", true},
    {"WordThatIsNoRecord", [](TraceBuilder& b) { b.chunk(0, 0, 0).word(0x00000123); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64; }, "word is not a record", true},
    {"WordThatIsNoRecordAfterHeads", [](TraceBuilder& b) { b.chunk(0, 0, 0).head(1).head(2).word(0x3FFFFFFF); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 72; }, "word is not a record", true},
    {"TooManyHeads",
     [](TraceBuilder& b) { b.chunk(0, 0, 0); for (int i = 0; i < 10; ++i) b.head(1); b.tail(format::kLongNested, 0); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64 + 36; }, "too many parts of a long record", true},
    {"UnknownLongRecord", [](TraceBuilder& b) { b.chunk(0, 0, 0).wide(0).tail(9, 0); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 76; }, "unknown long record kind 9", true},
    // Each long kind with a head count of another.
    {"DefineFunctionWithoutItsHeads", [](TraceBuilder& b) { b.chunk(0, 0, 0).tail(format::kLongDefineFunction, 1); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64; }, "has 0 parts, expected 3", true},
    {"DefineFunctionWithTwoHeads", [](TraceBuilder& b) { b.chunk(0, 0, 0).head(1).head(2).tail(format::kLongDefineFunction, 1); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 72; }, "has 2 parts, expected 3", true},
    {"DefinePairWithOneValue", [](TraceBuilder& b) { b.chunk(0, 0, 0).wide(1).tail(format::kLongDefinePair, 1); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 76; }, "has 3 parts, expected 6", true},
    {"TimeWithFourHeads", [](TraceBuilder& b) { b.chunk(0, 0, 0).head(1).wide(2).tail(format::kLongTime, 0); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 80; }, "has 4 parts, expected 3", true},
    {"NestedWithTheSlotFormatsFiveHeads",
     [](TraceBuilder& b) { b.chunk(0, 0, 0); for (int i = 0; i < 5; ++i) b.head(1); b.tail(format::kLongNested, 0); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 84; }, "has 5 parts, expected 9", true},
    {"MarkWithoutHeads", [](TraceBuilder& b) { b.chunk(0, 0, 0).tail(format::kLongMark, 0); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64; }, "has 0 parts, expected 3", true},
    // A long record cut off is skipped, so its tail finds no heads.
    {"LongRecordCutOffByAnEmptyWord",
     [](TraceBuilder& b) { b.chunk(0, 0, 0).wide(1).empty_word().tail(format::kLongDefineFunction, 1); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 80; }, "has 0 parts, expected 3", true},
    {"LongRecordCutOffByAnEvent",
     [](TraceBuilder& b) { b.chunk(0, 0, 0).define_function(0, 1).head(1).head(2).event(0, 0, 1).head(3).tail(format::kLongTime, 0); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64 + 16 + 16; }, "has 1 parts, expected 3", true},
    // The last head of a 64-bit value has 4 bits to give.
    {"ThirdHeadAboveFifteen",
     [](TraceBuilder& b) { b.chunk(0, 0, 0).head(1).head(2).head(16).tail(format::kLongDefineFunction, 1); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 72; }, "holds 16, more than 4 bits", true},
    {"ThirdHeadOfAPairsDestinationAboveFifteen",
     [](TraceBuilder& b) { b.chunk(0, 0, 0).wide(1).head(1).head(2).head(0x3FFFFFFF).tail(format::kLongDefinePair, 1); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 84; }, "more than 4 bits", true},
    {"ThirdHeadOfANestedCounterAboveFifteen",
     [](TraceBuilder& b) { b.chunk(0, 0, 0).wide(1).wide(2).head(0).head(0).head(17).tail(format::kLongNested, 0); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 96; }, "holds 17", true},
    {"ThirdHeadOfATimeAboveFifteen",
     [](TraceBuilder& b) { b.chunk(0, 0, 0).head(0).head(0).head(16).tail(format::kLongTime, 0); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 72; }, "holds 16", true},
    {"FunctionIdOutOfRange", [](TraceBuilder& b) { b.chunk(0, 0, 0).wide(0).tail(format::kLongDefineFunction, 4096); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 76; }, "function id 4096 out of range", true},
    {"PairIdOutOfRange", [](TraceBuilder& b) { b.chunk(0, 0, 0).wide(0).wide(0).tail(format::kLongDefinePair, 20000); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 88; }, "pair id 20000 out of range", true},
    {"NestedOfUnknownKind", [](TraceBuilder& b) { b.chunk(0, 0, 0).nested(7, 1, 2, 3); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 100; }, "nested event of unknown kind 7", true},
    {"MarkWithUnknownFlags", [](TraceBuilder& b) { b.chunk(0, 0, 0).mark(2, 0); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 76; }, "mark with unknown flags 2", true},
    {"MarkOfMoreActivationsThan32Bits", [](TraceBuilder& b) { b.chunk(0, 0, 0).mark(0, std::uint64_t{1} << 32); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 76; }, "mark counts 4294967296 live activations", true},
    // The slot formats' records.
    {"Version4UndefinedFunctionId", [](TraceBuilder& b) { b.version(4).chunk(0, 0, 0).slot_event(0, 5, 0, 1); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64; }, "function id 5", true},
    {"Version4UndefinedDestinationId",
     [](TraceBuilder& b) { b.version(4).chunk(0, 0, 0).slot_define(5, 1).slot_event(2, 5, 4100, 1); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64 + 16; }, "destination id 4100", true},
    {"Version4DefineWithoutItsHead",
     [](TraceBuilder& b) { b.version(4).chunk(0, 0, 0).slot(0, format::v4::tail_word1(format::v4::kLongDefine, 1)); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64; }, "has 0 parts, expected 1", true},
    {"Version4UnknownLongRecord",
     [](TraceBuilder& b) { b.version(4).chunk(0, 0, 0).slot(0, format::v4::kHeadMark).slot(0, format::v4::tail_word1(9, 0)); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 72; }, "unknown long record kind 9", true},
    {"Version4SlotThatIsNoRecord", [](TraceBuilder& b) { b.version(4).chunk(0, 0, 0).slot(0, 0x00000123); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64; }, "slot is not a record", true},
    {"Version4IdOutOfRange",
     [](TraceBuilder& b) { b.version(4).chunk(0, 0, 0).slot(0, format::v4::kHeadMark).slot(0, format::v4::tail_word1(format::v4::kLongDefine, 20000)); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 72; }, "id 20000 out of range", true},
};

class DamagedTrace : public ReaderTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedTrace, IsAnErrorThatNamesWhere) {
  TraceBuilder builder;
  // make() comes first, since offset() then asks the same builder where the chunks ended up.
  const std::string bytes = GetParam().make(builder);
  const std::uint64_t where = GetParam().offset(builder);
  try {
    const auto trace = open(bytes);
    // Reaching this line means opening succeeded, which is right only for damage inside the
    // records. For the other rows the error must already have come from open().
    ASSERT_TRUE(GetParam().while_streaming) << "opened without complaint";
    for (std::size_t t = 0; t < trace.threads().size(); ++t) events(trace, t);
    FAIL() << "read without complaint";
  } catch (const TraceError& error) {
    EXPECT_EQ(error.offset, where) << error.what();
    EXPECT_NE(std::string(error.what()).find(GetParam().cause), std::string::npos) << error.what();
    // rfind with position 0 looks for the text at the very start only, so this is a check that the
    // message begins with the offset.
    EXPECT_EQ(std::string(error.what()).rfind("at offset " + std::to_string(where) + ": ", 0), 0u) << error.what();
  }
}

TEST_P(DamagedTrace, IsTheSameErrorReadInBatches) {
  // Damage found by open() does not get as far as a batch, so there is nothing more to compare for
  // those rows.
  if (!GetParam().while_streaming) GTEST_SKIP() << "found by opening";
  TraceBuilder builder;
  const std::string bytes = GetParam().make(builder);
  const std::uint64_t where = GetParam().offset(builder);
  // Outside the try block on purpose of the check: these rows must open without an error, and a
  // TraceError here would fail the test instead of being taken for the expected one.
  const auto trace = open(bytes);
  try {
    for (std::size_t t = 0; t < trace.threads().size(); ++t) events_in_batches(trace, t, 256);
    FAIL() << "read without complaint";
  } catch (const TraceError& error) {
    EXPECT_EQ(error.offset, where) << error.what();
    EXPECT_NE(std::string(error.what()).find(GetParam().cause), std::string::npos) << error.what();
  }
}

// The first pass reads the decoders' grammar: a define after a record the
// decoder refuses is never bound, so no chunk decoded in parallel starts
// from an id the stream as a whole would not reach. (An event that names an
// undefined id is the decoder's alone to see: the scan keeps no ids.)
TEST_P(DamagedTrace, BindsNothingTheScanFindsAfterIt) {
  // The row's name decides two things here: whether the case concerns an undefined id, and whether
  // the define added below has to be a slot or words. A new row has to follow the same naming.
  const std::string name = GetParam().name;
  if (!GetParam().while_streaming || name.find("Undefined") != std::string::npos) {
    GTEST_SKIP() << "not a record the grammar refuses";
  }
  // An address that no row uses itself, so finding it among the definitions can only mean that the
  // define after the damage was taken.
  constexpr std::uint64_t kAfter = 0xABCDEF;
  TraceBuilder builder;
  // The returned bytes are not needed: the builder keeps its records, and the define below is
  // added behind them. This works because the rows found while streaming make their damage through
  // the builder, not by changing bytes afterwards.
  GetParam().make(builder);
  if (name.rfind("Version4", 0) == 0) {
    builder.slot_define(77, kAfter);
  } else {
    builder.define_function(77, kAfter);
  }
  const auto trace = open(builder.bytes());
  const auto& thread = trace.threads().at(0);
  for (const auto& definition : trace.scan(thread, 0, 1).definitions) {
    EXPECT_NE(definition.binding.function, kAfter) << "slot " << definition.slot << " bound after the damage";
  }
  // The scan above stops without an error, and it is the stream that must still report the damage.
  EXPECT_THROW(events(trace, 0), TraceError);
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedTrace, ::testing::ValuesIn(kDamage),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(ReaderTest, RandomDamageIsReadOrRefusedNeverACrash) {
  TraceBuilder builder;
  builder.executable("/bin/prog", 0x1000, "ab").import(1, 2, "x").pair(1, 1).pair(1000, 500);
  builder.chunk(0, 0, 100).define_function(0, 0x40).define_pair(0, 0x40, 0x80);
  for (std::uint32_t i = 0; i < 200; ++i) {
    // A Mark followed by a Time record, so the damage can also hit long records and the state they
    // leave for the next event.
    if (i % 40 == 0) builder.mark(format::kMarkAsyncEntry, 0).time(100 + i);
    builder.event(i % 7, 0, 100 + i);
  }
  builder.nested(2, 0x40, 0x80, 400).chunk(1, 0, 7).define_function(3, 9).event(0, 3, 8);
  const std::string clean = builder.bytes();
  // The seed is fixed and the engine's numbers are set by the C++ standard. They are used directly
  // with %, not through a distribution, whose results may differ between libraries, so a failing
  // round can be repeated anywhere.
  std::mt19937 random(12345);
  int refused = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string bytes = clean;
    // Damage the places that hold structure: the header area and the chunks' starts.
    for (int flips = 0; flips < 4; ++flips) {
      const bool header = random() % 2 == 0;
      // Each of the four flips goes either into the first 400 bytes of the file or into the first
      // 2000 bytes of one of the two chunks. One bit is changed at a time, and a later flip may
      // undo an earlier one.
      const std::size_t base = header ? 0 : builder.chunk_offset(random() % 2);
      const std::size_t at = base + random() % (header ? 400 : 2000);
      bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
    }
    // Every tenth round also cuts the file at a random length, which may be 0 or lie in the middle
    // of the header.
    if (round % 10 == 0) bytes.resize(random() % bytes.size());
    // Both outcomes are accepted: reading to the end or a TraceError. Any other exception is not
    // caught and fails the test.
    try {
      const auto trace = open(bytes);
      for (std::size_t t = 0; t < trace.threads().size(); ++t) events(trace, t);
    } catch (const TraceError&) {
      ++refused;
    }
  }
  // Shows that the damage reached something the reader checks; with no refusal at all the rounds
  // would prove little.
  EXPECT_GT(refused, 0);
}


// The first pass offers a cut only where a stream started afresh reads what
// the whole stream reads: at the first head of a whole Time record with no
// heads and no Mark pending before it, and with enough events since the last
// cut. Each case's chunk opens with function id 1 bound (words 0-3); `want`
// are word indices of the cuts from the chunk's first record. Decoded piece
// by piece from the cuts, with the ids bound before each, the chunk reads as
// it does whole.
struct CutCase {
  const char* name;
  // The number of events that must have been read since the last cut, or since the chunk's start,
  // before another is offered. With 2, the Time record after the first event is passed over and
  // the one after the second is taken.
  std::uint64_t cut_every;
  void (*records)(TraceBuilder& builder);
  std::vector<std::size_t> want;
  // For each cut, how many of the chunk's definitions come before it. That many must be bound
  // before a stream can start there.
  std::vector<std::size_t> definitions_before;
};

// gtest finds this by its argument's type and uses it to describe the parameter. Without it the
// object's bytes would be printed.
void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class ChunkCuts : public ReaderTest, public ::testing::WithParamInterface<CutCase> {};

constexpr std::uint64_t kCutBase = 1u << 20;
// Steps are counted from the builder's last counter and kept small, so event() adds one word and
// no Time record of its own. The word indices in the table depend on that.
void enter(TraceBuilder& builder, std::uint32_t id = 1) { builder.event(0, id, builder.previous_ticks() + 3); }
void handler(TraceBuilder& builder) { builder.event(6, 1, builder.previous_ticks() + 3); }
void time_record(TraceBuilder& builder) { builder.time(builder.previous_ticks() + 5); }

// To check a row, count words: the define takes 0 to 3, an event 1 word, a Mark, define or Time
// record 4, and a Nested record 10. For "a Mark an event took", the entry is word 4, the Mark 5 to
// 8, the handler 9, and so the Time record starts at 10. After damage no cut is offered, even
// though later records look whole.
const CutCase kCutCases[] = {
    {"a Time record after an event", 1, [](TraceBuilder& b) { enter(b), time_record(b), enter(b); }, {5}, {1}},
    {"none before the first event", 1, [](TraceBuilder& b) { time_record(b), enter(b), time_record(b), enter(b); }, {9}, {1}},
    {"none while a Mark is pending", 1,
     [](TraceBuilder& b) { enter(b), b.mark(format::kMarkAsyncEntry, 0), time_record(b), enter(b); }, {}, {}},
    {"none while a handler's Mark is pending", 1, [](TraceBuilder& b) { enter(b), b.mark(0, 3), time_record(b), handler(b); },
     {}, {}},
    {"a Mark an event took", 1, [](TraceBuilder& b) { enter(b), b.mark(0, 3), handler(b), time_record(b), enter(b); }, {10}, {1}},
    {"a Mark an empty word cut off", 1,
     [](TraceBuilder& b) { enter(b), b.mark(format::kMarkAsyncEntry, 0), b.empty_word(), time_record(b), enter(b); }, {10}, {1}},
    {"a Mark a Nested record took", 1,
     [](TraceBuilder& b) {
       enter(b), b.mark(format::kMarkAsyncEntry, 0), b.nested(0, 0x9000, 0, b.previous_ticks()), time_record(b), enter(b);
     },
     {19}, {1}},
    {"a Time record cut off by an empty word", 1,
     [](TraceBuilder& b) { enter(b), b.wide(kCutBase + 99).empty_word(), enter(b), time_record(b), enter(b); }, {10}, {1}},
    {"a Time record cut off by an event", 1,
     [](TraceBuilder& b) { enter(b), b.head(7).head(8), enter(b), time_record(b), enter(b); }, {8}, {1}},
    {"heads an empty word cut off before a Time record", 1,
     [](TraceBuilder& b) { enter(b), b.head(7).empty_word(), time_record(b), enter(b); }, {7}, {1}},
    {"right after a define", 1, [](TraceBuilder& b) { enter(b), b.define_function(2, 0x2000), time_record(b), enter(b, 2); },
     {9}, {2}},
    {"every second event", 2,
     [](TraceBuilder& b) { enter(b), time_record(b), enter(b), time_record(b), enter(b), enter(b), time_record(b), enter(b); }, {10, 16}, {1, 1}},
    {"none after damage", 1, [](TraceBuilder& b) { enter(b), b.word(0x123), enter(b), time_record(b), enter(b); }, {}, {}},
    {"none after a Time record of four heads", 1,
     [](TraceBuilder& b) { enter(b), b.head(1), time_record(b), enter(b), time_record(b), enter(b); }, {}, {}},
};

TEST_P(ChunkCuts, LieWhereAStreamCanStartAfresh) {
  const CutCase& c = GetParam();
  TraceBuilder builder;
  // This define is the first entry in the scan's definitions, which is why even the simplest row
  // expects 1 definition before its cut.
  builder.chunk(0, 0, kCutBase).define_function(1, 0x1000);
  c.records(builder);
  const auto trace = open(builder.bytes());
  const auto& thread = trace.threads().at(0);
  const std::uint64_t first_record = builder.chunk_offset(0) + sizeof(format::ChunkHeader);
  const auto scan = trace.scan(thread, 0, c.cut_every);
  std::vector<std::size_t> got, before;
  for (const auto& cut : scan.cuts) {
    EXPECT_EQ(cut.at.chunk, 0u);
    // A cut's offset is a place in the file; taking off the first record's place and dividing by
    // the word size gives the index used in the table.
    got.push_back(static_cast<std::size_t>((cut.at.offset - first_record) / format::kWordSize));
    before.push_back(cut.definitions_before);
  }
  EXPECT_EQ(got, c.want);
  EXPECT_EQ(before, c.definitions_before);
  // A distance of 0 turns cuts off and does not mean one at each chance.
  EXPECT_TRUE(trace.scan(thread, 0, 0).cuts.empty());

  // What each stream reads, and the error it ends on.
  const auto read = [](ombrel::trace::EventStream stream) {
    // The events and the error text together, so that the rows with damage can be compared as
    // well: events before the error count, and an empty text means the stream ended normally.
    std::pair<std::vector<Event>, std::string> out;
    try {
      for (Event event; stream.next(event);) out.first.push_back(event);
    } catch (const TraceError& error) {
      out.second = error.what();
    }
    return out;
  };
  const auto whole = read(trace.events(thread));
  std::pair<std::vector<Event>, std::string> pieces;
  ombrel::trace::StreamPosition begin{0};
  for (std::size_t i = 0; i <= scan.cuts.size(); ++i) {
    // Each piece ends where the next begins, and the last ends at {1}, the position after the only
    // chunk. With no cuts the loop runs once and reads the whole chunk.
    const ombrel::trace::StreamPosition end = i < scan.cuts.size() ? scan.cuts[i].at : ombrel::trace::StreamPosition{1};
    auto ids = trace.undefined_ids();
    // The first piece starts at the chunk's beginning, where nothing is bound, and meets its
    // defines itself. A later one gets the definitions that lie before its cut and no more, since
    // those after it are still to come in its own records.
    const std::size_t defined = i == 0 ? 0 : scan.cuts[i - 1].definitions_before;
    for (std::size_t d = 0; d < defined; ++d) ids[scan.definitions[d].slot] = scan.definitions[d].binding;
    const auto piece = read(trace.events(thread, begin, end, ids));
    pieces.first.insert(pieces.first.end(), piece.first.begin(), piece.first.end());
    // Only the last piece's error is kept. That is enough because no cut follows damage, so an
    // error can occur only in the last piece.
    pieces.second = piece.second;
    begin = end;
  }
  EXPECT_EQ(pieces.second, whole.second);
  ASSERT_EQ(pieces.first.size(), whole.first.size());
  for (std::size_t i = 0; i < whole.first.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    // All eight fields are compared, Marks included: a cut placed between a Mark and its event
    // would lose async_entry or live_activations and nothing else.
    const Event& a = pieces.first[i];
    const Event& b = whole.first[i];
    EXPECT_TRUE(a.kind == b.kind && a.function == b.function && a.destination == b.destination && a.ticks == b.ticks &&
                a.nested == b.nested && a.async_entry == b.async_entry && a.live_activations == b.live_activations && a.offset == b.offset);
  }
}

INSTANTIATE_TEST_SUITE_P(Scan, ChunkCuts, ::testing::ValuesIn(kCutCases),
                         [](const auto& test_info) {
                           // The names in this table contain spaces, which gtest does not accept,
                           // so letters and digits alone are kept. Two rows must still differ
                           // after that. The cast is needed because isalnum is undefined for
                           // negative values, which a plain char may have.
                           std::string name;
                           for (const char* p = test_info.param.name; *p; ++p) {
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           }
                           return name;
                         });


// A trace cut short while it was recorded (a truncate, another writer):
// whatever the cut took, the chunks before it are read, each thread's
// events are the first ones it recorded, and the trace says where the cut
// is. Chunks in file order: thread 0's first, thread 1's first, thread 0's
// third (a thread takes ready chunks in any file order), thread 0's second,
// thread 1's second, then one never used; kPerChunk events each.
constexpr unsigned kPerChunk = 3000;
constexpr std::uint64_t kNoCut = ~std::uint64_t{0};

TraceBuilder cut_layout(std::uint32_t version) {
  TraceBuilder b;
  b.version(version).pair(0, 0).pair(3'000'000, 1'000'000);
  const std::pair<std::uint32_t, std::uint32_t> chunks[] = {{0, 0}, {1, 0}, {0, 2}, {0, 1}, {1, 1}};
  for (const auto& [thread, sequence] : chunks) {
    // The base depends on the sequence, so the counters of a thread grow from chunk to chunk: 1,
    // 100001 and 200001. They show which chunk an event came from, whatever the order in the file.
    const std::uint64_t base = 1 + sequence * 100'000;
    b.chunk(thread, sequence, base, 100 + thread);
    if (version >= 5) {
      // Id 0 is bound again in each chunk to the thread's own address, so a chunk whose
      // predecessors were lost would still decode. Leaving out such a chunk is therefore the
      // reader's decision and not the result of an unknown id.
      b.define_function(0, 0x1000 + thread);
      for (unsigned i = 0; i < kPerChunk; ++i) b.event(i % 2, 0, base + i + 1);
    } else {
      b.slot_define(0, 0x1000 + thread);
      for (unsigned i = 0; i < kPerChunk; ++i) b.slot_event(i % 2, 0, 0, static_cast<std::uint32_t>(base + i + 1));
    }
  }
  return b.unused_chunk();
}

// Where the n-th event of file chunk `chunk` lies.
std::uint64_t event_at(const TraceBuilder& b, std::size_t chunk, unsigned n, std::uint32_t version) {
  // 64 bytes of header, 16 for the define, then one record per event. Event 1000 lies at 64 + 16 +
  // 4000 = 4080 in a version 5 chunk, and at 8080 in the slot formats. `chunk` counts in file
  // order, not by thread or sequence.
  return b.chunk_offset(chunk) + sizeof(format::ChunkHeader) + 16 + n * (version >= 5 ? 4u : 8u);
}

struct CutPoint {
  const char* name;
  std::uint32_t version;
  std::uint64_t (*keep)(const TraceBuilder& b);  // the file's bytes left
  // The taken bytes come back as zeros, which are the same as words not yet written. The file's
  // length then says nothing about the cut, and the reader has only the content to go by.
  bool grown_back;  // then zeros up to the old size, as a write past the hole leaves
  std::uint64_t (*cut_at)(const TraceBuilder& b);  // kNoCut: reads as whole
  std::vector<unsigned> events;  // by thread, in index order; a thread the cut took whole is absent
  // True when the thread's own records show a loss: a chunk that ends at the cut, or a later chunk
  // whose predecessor is gone. A thread whose last chunk vanished whole looks complete and stays
  // false.
  std::vector<bool> cut_short;   // ThreadInfo::cut_short of each
  // Grown back, a range that holds what it held before: the pages that
  // stores after the cut brought back into the file.
  std::pair<std::uint64_t, std::uint64_t> (*stored_again)(const TraceBuilder& b) = nullptr;
};

// For a cut in a chunk's header the reported place is that chunk's start, since nothing in it can
// be read. In the records it is the cut itself. Grown back with only zeros after event 1000, the
// chunk looks as if it were not yet full, so the first zero header, that of chunk 5, is named
// instead. In the row right after a page start, (4096 - 8 - 80) / 4 = 1002 events lie before the
// cut.
const CutPoint kCutPoints[] = {
    // Exactly at a chunk's start: no trace of the cut is left to see.
    {"AtTheStartOfTheUnusedChunk", 5, [](const TraceBuilder& b) { return b.chunk_offset(5); }, false,
     [](const TraceBuilder&) { return kNoCut; }, {3 * kPerChunk, 2 * kPerChunk}, {false, false}},
    // As a process killed while adding its last chunk leaves it.
    {"InsideTheUnusedChunk", 5, [](const TraceBuilder& b) { return b.chunk_offset(5) + 4096; }, false,
     [](const TraceBuilder&) { return kNoCut; }, {3 * kPerChunk, 2 * kPerChunk}, {false, false}},
    {"InsideTheRecordsOfTheLastUsedChunk", 5, [](const TraceBuilder& b) { return event_at(b, 4, 1000, 5); }, false,
     [](const TraceBuilder& b) { return event_at(b, 4, 1000, 5); }, {3 * kPerChunk, kPerChunk + 1000}, {false, true}},
    // Not on a word: the word the cut splits is not read.
    {"InsideAWord", 5, [](const TraceBuilder& b) { return event_at(b, 4, 1000, 5) + 3; }, false,
     [](const TraceBuilder& b) { return event_at(b, 4, 1000, 5) + 3; }, {3 * kPerChunk, kPerChunk + 1000}, {false, true}},
    {"InsideAChunkHeader", 5, [](const TraceBuilder& b) { return b.chunk_offset(4) + 20; }, false,
     [](const TraceBuilder& b) { return b.chunk_offset(4); }, {3 * kPerChunk, kPerChunk}, {false, false}},
    // Thread 0's third chunk is cut, its second is gone: only its first is read.
    {"InsideAChunkBeforeTheThreadsEarlierOne", 5, [](const TraceBuilder& b) { return event_at(b, 2, 500, 5); }, false,
     [](const TraceBuilder& b) { return event_at(b, 2, 500, 5); }, {kPerChunk, kPerChunk}, {true, false}},
    // Thread 0's second chunk is cut: its third, whole before it in the file, continues what is lost.
    {"InsideAChunkAfterTheThreadsLaterOne", 5, [](const TraceBuilder& b) { return event_at(b, 3, 700, 5); }, false,
     [](const TraceBuilder& b) { return event_at(b, 3, 700, 5); }, {kPerChunk + 700, kPerChunk}, {true, false}},
    {"InsideThreadOnesFirstChunk", 5, [](const TraceBuilder& b) { return event_at(b, 1, 10, 5); }, false,
     [](const TraceBuilder& b) { return event_at(b, 1, 10, 5); }, {kPerChunk, 10}, {false, true}},
    {"InsideTheFirstChunkHeader", 5, [](const TraceBuilder& b) { return b.chunk_offset(0) + 8; }, false,
     [](const TraceBuilder& b) { return b.chunk_offset(0); }, {}, {}},
    // Grown back: the headers past the cut read as zeros, so the walk ends
    // at the first; records the cut took read as empty words.
    {"GrownBackFromAChunkHeader", 5, [](const TraceBuilder& b) { return b.chunk_offset(3) + 30; }, true,
     [](const TraceBuilder& b) { return b.chunk_offset(3); }, {kPerChunk, kPerChunk}, {true, false}},
    {"GrownBackFromTheRecordsOfTheLastUsedChunk", 5, [](const TraceBuilder& b) { return event_at(b, 4, 1000, 5); }, true,
     [](const TraceBuilder& b) { return b.chunk_offset(5); }, {3 * kPerChunk, kPerChunk + 1000}, {false, false}},
    // Records the thread stored after the file grew back: empty words into
    // a new page inside the records are where the cut was.
    {"GrownBackWithRecordsStoredAfterTheCut", 5, [](const TraceBuilder& b) { return event_at(b, 4, 200, 5); }, true,
     [](const TraceBuilder& b) { return event_at(b, 4, 200, 5); }, {3 * kPerChunk, kPerChunk + 200}, {false, true},
     [](const TraceBuilder& b) { return std::pair{b.chunk_offset(4) + 8192, b.chunk_offset(5)}; }},
    {"GrownBackWithRecordsStoredRightAfterAPageStart", 5, [](const TraceBuilder& b) { return b.chunk_offset(4) + 4096 - 8; }, true,
     [](const TraceBuilder& b) { return b.chunk_offset(4) + 4096 - 8; }, {3 * kPerChunk, kPerChunk + (4096 - 8 - 80) / 4},
     {false, true}, [](const TraceBuilder& b) { return std::pair{b.chunk_offset(4) + 4096 + 12, b.chunk_offset(5)}; }},
    // The slot formats, where every chunk has the file header's size.
    {"Version3InsideTheRecordsOfTheLastUsedChunk", 3, [](const TraceBuilder& b) { return event_at(b, 4, 1000, 3); }, false,
     [](const TraceBuilder& b) { return event_at(b, 4, 1000, 3); }, {3 * kPerChunk, kPerChunk + 1000}, {false, true}},
    {"Version3InsideAChunkHeader", 3, [](const TraceBuilder& b) { return b.chunk_offset(3) + 63; }, false,
     [](const TraceBuilder& b) { return b.chunk_offset(3); }, {kPerChunk, kPerChunk}, {true, false}},
    {"Version4InsideAChunkBeforeTheThreadsEarlierOne", 4, [](const TraceBuilder& b) { return event_at(b, 2, 500, 4); }, false,
     [](const TraceBuilder& b) { return event_at(b, 2, 500, 4); }, {kPerChunk, kPerChunk}, {true, false}},
};

class CutShortTrace : public ReaderTest, public ::testing::WithParamInterface<CutPoint> {};

TEST_P(CutShortTrace, ReadsTheEventsBeforeTheCutAndSaysWhere) {
  const CutPoint& c = GetParam();
  const TraceBuilder builder = cut_layout(c.version);
  const std::string whole = builder.bytes();
  std::vector<std::vector<Event>> recorded;
  {
    // The inner block ends this Trace before open() below writes the cut bytes to the same file.
    // The events are kept as copies for the comparison at the end.
    const auto trace = open(whole);
    ASSERT_FALSE(trace.cut_short());
    for (std::size_t t = 0; t < trace.threads().size(); ++t) recorded.push_back(events(trace, t));
  }
  std::string bytes = whole.substr(0, c.keep(builder));
  // Must come before the replacement below, which needs the range to exist in the string already.
  if (c.grown_back) bytes.resize(whole.size(), '\0');
  if (c.stored_again) {
    const auto [from, to] = c.stored_again(builder);
    // Puts the original bytes back in one range and leaves zeros between the cut and its start.
    // The reader must stop at those zeros and not return the events behind them.
    bytes.replace(from, to - from, whole.substr(from, to - from));
  }
  const auto trace = open(bytes);
  const std::uint64_t cut_at = c.cut_at(builder);
  if (cut_at == kNoCut) {
    // The message dereferences cut_short(), which is empty when the check passes. gtest evaluates
    // what follows << only after a failure, when there is a value.
    EXPECT_FALSE(trace.cut_short()) << trace.cut_short()->offset;
    EXPECT_EQ(ombrel::trace::cut_short_note(trace), "");
  } else {
    // An ASSERT, since the next lines dereference the value and must not run without one.
    ASSERT_TRUE(trace.cut_short());
    EXPECT_EQ(trace.cut_short()->offset, cut_at) << trace.cut_short()->cause;
    EXPECT_EQ(ombrel::trace::cut_short_note(trace).rfind("cut short at offset " + std::to_string(cut_at) + " (", 0), 0u)
        << ombrel::trace::cut_short_note(trace);
  }
  // A thread that lost all its chunks is not listed at all, as in the row cut inside the first
  // chunk's header, which expects none.
  ASSERT_EQ(trace.threads().size(), c.events.size());
  for (std::size_t t = 0; t < c.events.size(); ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const auto& thread = trace.threads()[t];
    EXPECT_EQ(thread.index, t);
    EXPECT_EQ(thread.cut_short, c.cut_short[t]);
    const auto read = events(trace, t);
    ASSERT_EQ(read.size(), c.events[t]);
    // The count through batches must agree too, so both ways of reading stop at the same cut.
    EXPECT_EQ(events_in_batches(trace, t, 256).size(), read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      // The events read must be the first ones of the uncut trace, at the same offsets. Equal
      // counts alone would not notice a gap with later events moved up.
      ASSERT_TRUE(read[i].kind == recorded[t][i].kind && read[i].function == recorded[t][i].function &&
                  read[i].ticks == recorded[t][i].ticks && read[i].offset == recorded[t][i].offset)
          << "event " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Points, CutShortTrace, ::testing::ValuesIn(kCutPoints),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A size nothing writes, other than 0, is damage, not a cut: the walk
// cannot tell where the next chunk begins, and says so.
TEST_F(ReaderTest, AChunkSizeOutOfRangeIsDamageEvenWhereACutMightBe) {
  TraceBuilder builder = cut_layout(5);
  std::string bytes = builder.bytes();
  // The size field of file chunk 3. 12345 is neither 0, which a file grown back would show, nor a
  // multiple of a page. With 0 in its place the reader could end there and keep the earlier
  // chunks; here open() itself has to throw.
  poke<std::uint32_t>(bytes, builder.chunk_offset(3) + 60, 12345);
  EXPECT_THROW(open(bytes), TraceError);
}

}  // namespace
