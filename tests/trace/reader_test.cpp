// The reader on traces built byte by byte: what it decodes, and that every
// kind of damage is an error naming its offset, never a crash.
#include <gtest/gtest.h>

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
using ombrel::trace::EventKind;
using ombrel::trace::Trace;
using ombrel::trace::TraceError;
using testing_support::TemporaryFolder;
using trace_testing::TraceBuilder;

namespace format = ombrel::trace_format;

class ReaderTest : public ::testing::Test {
 protected:
  Trace open(const std::string& bytes) {
    testing_support::write_file(folder_.file("t.trace"), bytes);
    return Trace::open(folder_.file("t.trace"));
  }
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
    for (;;) {
      const std::size_t got = stream.next(std::span<Event>(batch));
      EXPECT_LE(got, size);
      all.insert(all.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(got));
      if (got < size) break;
    }
    EXPECT_EQ(stream.next(std::span<Event>(batch)), 0u) << "events after the end";
    return all;
  }
  TemporaryFolder folder_;
};

TEST_F(ReaderTest, ReadsTheHeaderModulesImportsAndCalibration) {
  TraceBuilder builder;
  builder.executable("/bin/prog", 0x555500000000, std::string("\x01\xab", 2))
      .module("/lib/libc.so.6", 0x7f0000000000, "")
      .import(0x555500004000, 0x7f0000001230, "CreateThread")
      .pair(1000, 5'000'000'000)
      .pair(3001000, 5'001'000'000);
  const auto trace = open(builder.bytes());
  const auto& header = trace.header();
  EXPECT_EQ(header.version, 4u);
  EXPECT_EQ(header.pid, 777u);
  EXPECT_EQ(header.executable.path, "/bin/prog");
  EXPECT_EQ(header.executable.load_bias, 0x555500000000u);
  EXPECT_EQ(header.executable.build_id, "01ab");
  ASSERT_EQ(header.modules.size(), 1u);
  EXPECT_EQ(header.modules[0].path, "/lib/libc.so.6");
  ASSERT_EQ(header.imports.size(), 1u);
  EXPECT_EQ(trace.import_at(0x7f0000001230)->name, "CreateThread");
  EXPECT_EQ(trace.import_at(0x555500004000), nullptr);
  ASSERT_TRUE(trace.calibration().calibrated());
  EXPECT_DOUBLE_EQ(trace.calibration().ticks_per_ns(), 3.0);
  // 3000 ticks after the first pair is 1 µs after it, which is the start.
  EXPECT_NEAR(*trace.seconds_since_start(4000), 1e-6, 1e-12);
  EXPECT_TRUE(trace.threads().empty());
}

TEST_F(ReaderTest, FewerThanTwoDistinctPairsIsUncalibrated) {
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
  std::vector<std::pair<std::uint64_t, std::uint32_t>> costs;
  for (std::uint32_t kind = 0; kind < 7; ++kind) costs.push_back({30 * (kind + 1) * 1000ull, 1000});
  return costs;
}

TEST_F(ReaderTest, ProbeCostsInNanosecondsThroughTheCalibration) {
  TraceBuilder builder;
  builder.probe_costs(seven_costs()).pair(1000, 5'000'000'000).pair(3001000, 5'001'000'000);
  const auto trace = open(builder.bytes());
  for (int kind = 0; kind < 7; ++kind) {
    const auto cost = trace.probe_cost_ns(static_cast<EventKind>(kind));
    ASSERT_TRUE(cost.has_value()) << "kind " << kind;
    EXPECT_DOUBLE_EQ(*cost, 10.0 * (kind + 1)) << "kind " << kind;
  }
  ASSERT_TRUE(trace.overhead_ns_per_event().has_value());
  EXPECT_DOUBLE_EQ(*trace.overhead_ns_per_event(), 40.0);
}

TEST_F(ReaderTest, NoProbeCostWithoutAWholeMeasurementOrACalibration) {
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
    if (c.unmeasured_kind == 0) {
      for (auto& cost : costs) cost = {0, 0};
    } else if (c.unmeasured_kind > 0) {
      costs[static_cast<std::size_t>(c.unmeasured_kind)] = {0, 0};
    }
    if (c.with_section) builder.probe_costs(costs);
    builder.pair(1000, 5'000'000'000);
    if (c.calibrated) builder.pair(3001000, 5'001'000'000);
    const auto trace = open(builder.bytes());
    EXPECT_FALSE(trace.overhead_ns_per_event().has_value());
    EXPECT_FALSE(trace.probe_cost_ns(EventKind::EnterFunction).has_value());
  }
}

TEST_F(ReaderTest, DecodesEventsAcrossChunksInSequenceOrderWithIdsAndTimeCarriedOver) {
  const std::uint64_t base = 0x00000005FFFFFF00;  // the low word wraps in the first chunk
  TraceBuilder builder;
  builder.unused_chunk()
      // Thread 0's second chunk comes first in the file.
      .chunk(0, 1, base + 0x1000)
      .event(3, 7, 0, static_cast<std::uint32_t>(base + 0x1010))  // id 7 still bound from chunk 0
      .chunk(0, 0, base)
      .define(7, 0x0000555512345670)
      .define(4096 + 3, 0x00007f00deadbee0)
      .event(0, 7, 0, static_cast<std::uint32_t>(base + 0x10))
      .event(2, 7, 4096 + 3, static_cast<std::uint32_t>(base + 0x200))  // past 2^32: upper word + 1
      .empty_slot()                                                     // reserved, never written
      .slot(0x1234, format::kHeadMark)                                  // cut-off long record
      .empty_slot()
      .time(base + 0x0000000300000000)
      .event(1, 7, 0, static_cast<std::uint32_t>(base + 0x0000000300000020))
      .nested(4, 0x0000555500000010, 0x00007f0000000020, base + 0x0000000300000030)
      .chunk(1, 0, 99, 4343)
      .define(1, 0x10)
      .event(6, 1, 0, 100);
  const auto trace = open(builder.bytes());
  ASSERT_EQ(trace.threads().size(), 2u);
  EXPECT_EQ(trace.threads()[0].tid, 4242u);
  EXPECT_EQ(trace.threads()[0].name, "worker");
  EXPECT_EQ(trace.threads()[0].chunk_offsets,
            (std::vector<std::uint64_t>{builder.chunk_offset(2), builder.chunk_offset(1)}));

  const auto got = events(trace, 0);
  struct Want {
    EventKind kind;
    std::uint64_t function, destination, ticks;
    bool nested;
  };
  const std::vector<Want> want = {
      {EventKind::EnterFunction, 0x0000555512345670, 0, base + 0x10, false},
      {EventKind::StartProfiling, 0x0000555512345670, 0x00007f00deadbee0, base + 0x200, false},
      {EventKind::ExitFunction, 0x0000555512345670, 0, base + 0x0000000300000020, false},
      {EventKind::StartProfilingTailMerge, 0x0000555500000010, 0x00007f0000000020, base + 0x0000000300000030, true},
      {EventKind::EndProfiling, 0x0000555512345670, 0, base + 0x1010, false},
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
  const auto other = events(trace, 1);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].kind, EventKind::EnterCatchOrFinally);
  EXPECT_EQ(other[0].function, 0x10u);
}

void collect_all(ombrel::trace::EventStream stream) {
  Event event;
  while (stream.next(event)) {
  }
}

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
// straddle its reads' boundaries (every multiple of 4096 slots is a candidate)
// must come out whole, and offsets must stay the file's.
TEST_F(ReaderTest, LongRecordsAcrossTheReadersBuffersInABigChunk) {
  constexpr std::uint32_t kChunk = 1u << 20;
  constexpr std::size_t kSlots = (kChunk - sizeof(format::ChunkHeader)) / format::kSlotSize;
  TraceBuilder builder(kChunk);
  builder.chunk(0, 0, 1000).define(0, 0x400000).define(4096, 0x500000);
  std::size_t slot = 4;
  std::uint32_t ticks = 1000;
  std::vector<std::size_t> event_slots;
  std::vector<std::uint64_t> want_function;
  std::uint64_t function = 0x400000;
  std::size_t long_records = 0;
  while (slot + 8 < kSlots) {
    // Slot indices where a read boundary falls, give or take the header.
    const std::size_t to_boundary = 4096 - (slot + 8) % 4096;
    if (to_boundary <= 6) {
      // Start a long record so that it crosses the boundary at a different
      // place each time.
      switch (long_records++ % 3) {
        case 0:
          builder.nested(2, 0x600000 + slot, 0x700000, 1000 + slot);
          event_slots.push_back(slot + 5);
          want_function.push_back(0x600000 + slot);
          slot += 6;
          continue;
        case 1:
          function = 0x400000 + slot * 16;
          builder.define(0, function);
          slot += 2;
          continue;
        default:
          builder.time(ticks);
          slot += 2;
          continue;
      }
    }
    builder.event(slot % 2 == 0 ? 0 : 2, 0, 4096, ++ticks);
    event_slots.push_back(slot);
    want_function.push_back(function);
    ++slot;
  }
  ASSERT_GT(long_records, 6u);
  const auto trace = open(builder.bytes());
  const auto got = events(trace, 0);
  ASSERT_EQ(got.size(), event_slots.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    ASSERT_EQ(got[i].offset, builder.chunk_offset(0) + sizeof(format::ChunkHeader) + event_slots[i] * format::kSlotSize);
    ASSERT_EQ(got[i].function, want_function[i]);
    if (!got[i].nested) {
      ASSERT_EQ(got[i].destination, got[i].kind == EventKind::StartProfiling ? 0x500000u : 0u);
    }
  }
  expect_same_events(events_in_batches(trace, 0, 4096), got);
}

TEST_F(ReaderTest, BatchesOfAnySizeGiveTheSameEventsAsOneAtATime) {
  TraceBuilder builder;
  builder.chunk(0, 1, 5000).define(3, 0x30);
  for (std::uint32_t i = 0; i < 300; ++i) {
    builder.event(i % 7, 3, 3, 5000 + i);
    if (i % 50 == 0) builder.empty_slot().slot(7, format::kHeadMark).empty_slot();
    if (i % 70 == 0) builder.nested(i % 7, 0x90 + i, 0xa0, 5000 + i);
  }
  builder.chunk(0, 0, 10).define(3, 0x10).define(4096, 0x20).event(2, 3, 4096, 11).time(4000).event(1, 3, 0, 4001);
  const auto trace = open(builder.bytes());
  const auto want = events(trace, 0);
  ASSERT_EQ(want.size(), 2u + 300u + 5u);
  for (const std::size_t size : {1u, 2u, 3u, 7u, 64u, 306u, 307u, 308u, 5000u}) {
    SCOPED_TRACE("batches of " + std::to_string(size));
    expect_same_events(events_in_batches(trace, 0, size), want);
  }
  // The two calls share one position.
  auto stream = trace.events(trace.threads().at(0));
  std::vector<Event> mixed;
  std::vector<Event> batch(5);
  for (;;) {
    Event event;
    if (!stream.next(event)) break;
    mixed.push_back(event);
    const std::size_t got = stream.next(std::span<Event>(batch));
    mixed.insert(mixed.end(), batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(got));
  }
  expect_same_events(mixed, want);
  EXPECT_EQ(stream.next(std::span<Event>(batch)), 0u);
  EXPECT_EQ(stream.next(std::span<Event>()), 0u);
}

// A thread's chunks decoded from any chunk on, from the ids its earlier
// chunks' Defines bound, give what one stream of all its chunks gives: the
// ids are the only state that carries from one chunk to the next. The
// chunks rebind ids, leave heads cut off (before an empty slot, before an
// event), put a Define across the reader's 64 KiB reads, and use ids bound
// chunks before.
TEST_F(ReaderTest, ChunksDecodedFromTheCarriedIdsGiveTheWholeStream) {
  constexpr std::uint32_t kChunk = 128u << 10;
  constexpr std::size_t kSlots = (kChunk - sizeof(format::ChunkHeader)) / format::kSlotSize;
  constexpr std::size_t kChunks = 5;
  TraceBuilder builder(kChunk);
  std::vector<std::vector<std::uint64_t>> want_defined(kChunks);  // addresses bound by each chunk, in order
  for (std::uint32_t c = 0; c < kChunks; ++c) {
    if (c % 2 == 1) builder.chunk(1, c / 2, 7, 4343).define(9, 0x9000 + c).event(0, 9, 0, 8);  // another thread between
    builder.chunk(0, c, 1000 * (c + 1));
    std::size_t slot = 0;
    auto define = [&](std::uint32_t id, std::uint64_t address) {
      builder.define(id, address);
      want_defined[c].push_back(address);
      slot += 2;
    };
    if (c == 0) define(4096, 0x7000);
    if (c % 2 == 0) define(c, 0x1000 * (c + 1));  // chunks 1 and 3 use ids bound before them
    builder.slot(0x5555, format::kHeadMark).empty_slot();              // cut off by an empty slot
    builder.slot(0x6666, format::kHeadMark).event(0, c - c % 2, 0, 1000 * (c + 1) + 1);  // cut off by an event
    slot += 4;
    while (slot < kSlots - 4) {
      if (slot == 8191 - 64 / 8 && c == 2) {  // the head in the first 64 KiB, the tail after
        define(2, 0x2222);
        continue;
      }
      builder.event(slot % 3 == 0 ? 2 : 1, c - c % 2, 4096, static_cast<std::uint32_t>(1000 * (c + 1) + slot));
      ++slot;
    }
  }
  const auto trace = open(builder.bytes());
  const auto& thread = trace.threads().at(0);
  ASSERT_EQ(thread.chunk_offsets.size(), kChunks);
  const auto whole = events(trace, 0);
  ASSERT_GT(whole.size(), kChunks * (kSlots - 16));

  auto ids = ombrel::trace::undefined_ids();
  for (std::size_t first = 0; first <= kChunks; ++first) {
    SCOPED_TRACE("from chunk " + std::to_string(first));
    std::vector<Event> joined;
    auto collect = [&](ombrel::trace::EventStream stream) {
      Event event;
      while (stream.next(event)) joined.push_back(event);
    };
    collect(trace.events(thread, 0, first, ombrel::trace::undefined_ids()));
    collect(trace.events(thread, first, kChunks, ids));
    expect_same_events(joined, whole);
    if (first == kChunks) break;
    const auto defined = trace.definitions(thread, first);
    std::vector<std::uint64_t> addresses;
    for (const auto& definition : defined) {
      addresses.push_back(definition.address);
      ids[definition.id] = definition.address;
    }
    EXPECT_EQ(addresses, want_defined[first]);
  }
  // Decoded alone, a chunk that uses an id bound before it is corrupt.
  EXPECT_THROW(collect_all(trace.events(thread, 1, 2, ombrel::trace::undefined_ids())), TraceError);
}

TEST_F(ReaderTest, ACounterValueSlightlyBeforeThePreviousOneStaysBefore) {
  // A signal handler's event can carry an earlier counter than the event in
  // the slot before it; the nearest value, not the next wrap, is right.
  const std::uint64_t base = 0x0000000700000100;
  TraceBuilder builder;
  builder.chunk(0, 0, base).define(0, 0x40).event(0, 0, 0, 0x00000200).event(1, 0, 0, 0x000001F0);
  const auto got = events(open(builder.bytes()), 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].ticks, base + 0xF0);
}

TEST_F(ReaderTest, LostEventsAddUpOverTheThreadsChunks) {
  TraceBuilder builder;
  builder.chunk(0, 0, 1, 1, 3).chunk(0, 1, 2, 1, 4);
  EXPECT_EQ(open(builder.bytes()).threads()[0].lost_events, 7u);
}

// Chunks of different sizes side by side, as a runtime that starts threads
// small and grows busy ones lays them out: every thread's events come back
// exactly, at their own offsets, whatever the sizes around them. Older
// versions, whose chunks all have the file header's size, read the same.
struct ChunkPlan {
  std::uint32_t thread;  // kUnused: prepared, never used
  std::uint32_t size;
  std::uint32_t events;  // kFull: as many as fill the chunk
};
constexpr std::uint32_t kUnused = ~0u;
constexpr std::uint32_t kFull = ~0u;

struct MixedChunks {
  const char* name;
  std::uint32_t version;
  std::uint32_t largest;
  std::vector<ChunkPlan> plan;
  bool cut_in_last_unused;  // the file ends inside the last chunk, an unused one
};

std::vector<ChunkPlan> many_short_threads() {
  std::vector<ChunkPlan> plan;
  for (std::uint32_t t = 0; t < 60; ++t) {
    plan.push_back({t, 65536, 3 + t % 5});
    if (t % 13 == 0) plan.push_back({kUnused, 262144, 0});
  }
  return plan;
}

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
    {"ManyShortThreads", 4, 1u << 20, many_short_threads(), false},
    {"OneBusyThreadCrossingSizeSteps", 4, 1u << 20, one_busy_thread(), false},
    {"ALargerChunkThenSmallerOnes", 4, 1u << 19,
     {{0, 524288, kFull}, {1, 65536, 5}, {0, 65536, kFull}, {0, 131072, 7}}, false},
    {"KilledWhileAddingAChunk", 4, 1u << 20, {{0, 65536, kFull}, {0, 131072, 50}, {kUnused, 1u << 20, 0}}, true},
    {"Version3OneSize", 3, 131072, {{0, 131072, kFull}, {1, 131072, 4}, {kUnused, 131072, 0}, {0, 131072, 9}}, false},
    {"Version2OneSize", 2, 65536, {{1, 65536, 3}, {0, 65536, kFull}, {0, 65536, 2}}, false},
};

class MixedChunkSizes : public ReaderTest, public ::testing::WithParamInterface<MixedChunks> {};

TEST_P(MixedChunkSizes, ReadBackExactly) {
  const auto& c = GetParam();
  TraceBuilder builder(c.largest);
  builder.version(c.version);
  struct Want {
    EventKind kind;
    std::uint64_t function, ticks, offset;
  };
  std::map<std::uint32_t, std::vector<Want>> want;
  std::map<std::uint32_t, std::uint32_t> sequence;
  std::map<std::uint32_t, std::uint32_t> ticks;
  std::size_t index = 0;
  for (const auto& chunk : c.plan) {
    const std::uint64_t at = builder.chunk_offset(index++);
    if (chunk.thread == kUnused) {
      builder.unused_chunk().sized(chunk.size);
      continue;
    }
    const std::uint32_t seq = sequence[chunk.thread]++;
    std::uint32_t& now = ticks[chunk.thread];
    builder.chunk(chunk.thread, seq, now).sized(chunk.size);
    std::uint64_t slot = at + sizeof(format::ChunkHeader);
    const std::uint64_t function = 0x400000 + chunk.thread * 0x100;
    if (seq == 0) {
      builder.define(chunk.thread % 4096, function);
      slot += 16;
    }
    const std::uint32_t size = c.version >= 4 ? chunk.size : c.largest;
    const std::uint64_t count = chunk.events == kFull ? (at + size - slot) / format::kSlotSize : chunk.events;
    for (std::uint64_t e = 0; e < count; ++e, slot += format::kSlotSize) {
      now += 3;
      const auto kind = static_cast<EventKind>(e % 2);
      builder.event(static_cast<std::uint32_t>(kind), chunk.thread % 4096, 0, now);
      want[chunk.thread].push_back({kind, function, now, slot});
    }
  }
  std::string bytes = builder.bytes();
  if (c.cut_in_last_unused) bytes.resize(builder.chunk_offset(c.plan.size() - 1) + 4096);
  const auto trace = open(bytes);
  ASSERT_EQ(trace.threads().size(), want.size());
  for (std::size_t t = 0; t < trace.threads().size(); ++t) {
    const auto& thread = trace.threads()[t];
    SCOPED_TRACE("thread " + std::to_string(thread.index));
    ASSERT_EQ(thread.chunk_offsets.size(), sequence[thread.index]);
    ASSERT_EQ(thread.chunk_sizes.size(), thread.chunk_offsets.size());
    const auto got = events(trace, t);
    const auto& expected = want[thread.index];
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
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
  const char* name;
  std::string (*make)(TraceBuilder& builder);  // returns the file's bytes
  std::uint64_t (*offset)(const TraceBuilder& builder);
  const char* cause;
  bool while_streaming;  // found by reading events, not by opening
};

template <typename T>
void poke(std::string& bytes, std::size_t at, T value) {
  std::memcpy(&bytes[at], &value, sizeof value);
}

const Damage kDamage[] = {
    {"NotATrace", [](TraceBuilder& b) { auto s = b.bytes(); s[0] = 'X'; return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 0; }, "not an ombrel trace", false},
    {"OtherVersion", [](TraceBuilder& b) { auto s = b.bytes(); poke<std::uint32_t>(s, 8, 9); return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 8; }, "format version 9", false},
    {"PreviousVersion", [](TraceBuilder& b) { auto s = b.bytes(); poke<std::uint32_t>(s, 8, 1); return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 8; }, "format version 1, this tool reads 2 to 4", false},
    {"NewerVersion", [](TraceBuilder& b) { auto s = b.bytes(); poke<std::uint32_t>(s, 8, 5); return s; },
     [](const TraceBuilder&) -> std::uint64_t { return 8; }, "format version 5, this tool reads 2 to 4", false},
    {"HeaderCutShort", [](TraceBuilder& b) { return b.bytes().substr(0, 40); },
     [](const TraceBuilder&) -> std::uint64_t { return 40; }, "truncated", false},
    {"CutInsideTheHeaderArea", [](TraceBuilder& b) { return b.bytes().substr(0, 200); },
     [](const TraceBuilder&) -> std::uint64_t { return 200; }, "truncated", false},
    {"CutInsideAChunk",
     [](TraceBuilder& b) { b.chunk(0, 0, 0).chunk(0, 1, 0); auto s = b.bytes(); s.resize(s.size() - 100); return s; },
     [](const TraceBuilder& b) { return b.chunk_offset(1); }, "truncated", false},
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
    {"ChunkSizeZero",
     [](TraceBuilder& b) { b.chunk(0, 0, 0).chunk(0, 1, 0); auto s = b.bytes(); poke<std::uint32_t>(s, b.chunk_offset(1) + 60, 0); return s; },
     [](const TraceBuilder& b) { return b.chunk_offset(1) + 60; }, "chunk size 0 out of range", false},
    {"ChunkSizeNotAMultipleOfAPage",
     [](TraceBuilder& b) { b.chunk(0, 0, 0); auto s = b.bytes(); poke<std::uint32_t>(s, b.chunk_offset(0) + 60, 65536 + 8); return s; },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 60; }, "chunk size 65544 out of range", false},
    {"ChunkSizeAboveTheLargest",
     [](TraceBuilder& b) { b.chunk(0, 0, 0).chunk(0, 1, 0); auto s = b.bytes(); poke<std::uint32_t>(s, b.chunk_offset(0) + 60, 131072); return s; },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 60; }, "chunk size 131072 out of range (65536 to 65536", false},
    {"ChunkSizeAllOnesInAnUnusedChunk",
     [](TraceBuilder& b) { b.unused_chunk().chunk(0, 0, 0); auto s = b.bytes(); poke<std::uint32_t>(s, b.chunk_offset(0) + 60, 0xFFFFFFFFu); return s; },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 60; }, "chunk size 4294967295 out of range", false},
    {"UsedChunkLongerThanTheFile",
     [](TraceBuilder& b) { b.chunk(0, 0, 0); auto s = b.bytes(); s.resize(s.size() - 4096); return s; },
     [](const TraceBuilder& b) { return b.chunk_offset(0); }, "the file ends inside a chunk (truncated)", false},
    {"FileEndsInsideAChunkHeader",
     [](TraceBuilder& b) { b.chunk(0, 0, 0).chunk(0, 1, 0); auto s = b.bytes(); s.resize(b.chunk_offset(1) + 20); return s; },
     [](const TraceBuilder& b) { return b.chunk_offset(1); }, "truncated", false},
    {"Version3FileEndsInsideAChunk",
     [](TraceBuilder& b) { b.version(3).chunk(0, 0, 0).chunk(0, 1, 0); auto s = b.bytes(); s.resize(s.size() - 4096); return s; },
     [](const TraceBuilder& b) { return b.chunk_offset(1); }, "the file ends inside a chunk (truncated)", false},
    {"ChunkHeaderCorrupt",
     [](TraceBuilder& b) { b.chunk(0, 0, 0); auto s = b.bytes(); poke<std::uint32_t>(s, b.chunk_offset(0), 0x12345678); return s; },
     [](const TraceBuilder& b) { return b.chunk_offset(0); }, "chunk header is corrupt", false},
    {"ChunkMissingFromASequence", [](TraceBuilder& b) { b.chunk(0, 0, 0).chunk(0, 2, 0); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(1); }, "has no chunk 1", false},
    {"UndefinedFunctionId", [](TraceBuilder& b) { b.chunk(0, 0, 0).event(0, 5, 0, 1); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64; }, "function id 5", true},
    {"UndefinedDestinationId", [](TraceBuilder& b) { b.chunk(0, 0, 0).define(5, 1).event(2, 5, 4100, 1); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64 + 16; }, "destination id 4100", true},
    {"DefineWithoutItsHead", [](TraceBuilder& b) { b.chunk(0, 0, 0).slot(0, format::tail_word1(format::kLongDefine, 1)); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64; }, "has 0 parts, expected 1", true},
    {"UnknownLongRecord", [](TraceBuilder& b) { b.chunk(0, 0, 0).slot(0, format::kHeadMark).slot(0, format::tail_word1(9, 0)); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 72; }, "unknown long record kind 9", true},
    {"SlotThatIsNoRecord", [](TraceBuilder& b) { b.chunk(0, 0, 0).slot(0, 0x00000123); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 64; }, "not a record", true},
    {"IdOutOfRange", [](TraceBuilder& b) { b.chunk(0, 0, 0).slot(0, format::kHeadMark).slot(0, format::tail_word1(format::kLongDefine, 20000)); return b.bytes(); },
     [](const TraceBuilder& b) { return b.chunk_offset(0) + 72; }, "id 20000 out of range", true},
};

class DamagedTrace : public ReaderTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedTrace, IsAnErrorThatNamesWhere) {
  TraceBuilder builder;
  const std::string bytes = GetParam().make(builder);
  const std::uint64_t where = GetParam().offset(builder);
  try {
    const auto trace = open(bytes);
    ASSERT_TRUE(GetParam().while_streaming) << "opened without complaint";
    for (std::size_t t = 0; t < trace.threads().size(); ++t) events(trace, t);
    FAIL() << "read without complaint";
  } catch (const TraceError& error) {
    EXPECT_EQ(error.offset, where) << error.what();
    EXPECT_NE(std::string(error.what()).find(GetParam().cause), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).rfind("at offset " + std::to_string(where) + ": ", 0), 0u) << error.what();
  }
}

TEST_P(DamagedTrace, IsTheSameErrorReadInBatches) {
  if (!GetParam().while_streaming) GTEST_SKIP() << "found by opening";
  TraceBuilder builder;
  const std::string bytes = GetParam().make(builder);
  const std::uint64_t where = GetParam().offset(builder);
  const auto trace = open(bytes);
  try {
    for (std::size_t t = 0; t < trace.threads().size(); ++t) events_in_batches(trace, t, 256);
    FAIL() << "read without complaint";
  } catch (const TraceError& error) {
    EXPECT_EQ(error.offset, where) << error.what();
    EXPECT_NE(std::string(error.what()).find(GetParam().cause), std::string::npos) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Damage, DamagedTrace, ::testing::ValuesIn(kDamage),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(ReaderTest, RandomDamageIsReadOrRefusedNeverACrash) {
  TraceBuilder builder;
  builder.executable("/bin/prog", 0x1000, "ab").import(1, 2, "x").pair(1, 1).pair(1000, 500);
  builder.chunk(0, 0, 100).define(0, 0x40).define(4096, 0x80);
  for (std::uint32_t i = 0; i < 200; ++i) builder.event(i % 7, 0, 4096, 100 + i);
  builder.nested(2, 0x40, 0x80, 400).chunk(1, 0, 7).define(3, 9).event(0, 3, 0, 8);
  const std::string clean = builder.bytes();
  std::mt19937 random(12345);
  int refused = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string bytes = clean;
    // Damage the places that hold structure: the header area and the chunks' starts.
    for (int flips = 0; flips < 4; ++flips) {
      const bool header = random() % 2 == 0;
      const std::size_t base = header ? 0 : builder.chunk_offset(random() % 2);
      const std::size_t at = base + random() % (header ? 400 : 2000);
      bytes[at] = static_cast<char>(bytes[at] ^ (1 << (random() % 8)));
    }
    if (round % 10 == 0) bytes.resize(random() % bytes.size());
    try {
      const auto trace = open(bytes);
      for (std::size_t t = 0; t < trace.threads().size(); ++t) events(trace, t);
    } catch (const TraceError&) {
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
}

}  // namespace
