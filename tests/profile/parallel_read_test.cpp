// Decoding on several threads hands the consumer exactly what one thread
// would: the same events in the same order, thread by thread, and on a
// damaged trace the same events up to the same first error.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "parallel_read.h"
#include "subprocess.h"
#include "trace_builder.h"

namespace {

using ombrel::profile::Event;
using ombrel::profile::read_events;
using ombrel::profile::TickScale;
using testing_support::TemporaryFolder;
using trace_testing::TraceBuilder;

namespace format = ombrel::trace_format;

struct Received {
  size_t thread;
  Event event;
};

struct Reading {
  std::vector<Received> events;
  std::string error;  // empty: read to the end
};

Reading read_all(const ombrel::trace::Trace& trace, unsigned jobs, uint64_t segment_bytes,
                 uint64_t cut_events = ombrel::profile::kCutEvents) {
  Reading reading;
  TickScale scale;
  scale.calibrated = true;
  scale.first_ticks = 100;
  scale.first_ns = 5000;
  scale.ns_per_tick = 0.5;
  try {
    read_events(
        trace, scale, jobs,
        [&](size_t thread, std::span<const Event> events) {
          for (const Event& event : events) reading.events.push_back({thread, event});
        },
        segment_bytes, cut_events);
  } catch (const ombrel::trace::TraceError& error) {
    reading.error = error.what();
  }
  return reading;
}

void expect_same(const Reading& got, const Reading& want) {
  EXPECT_EQ(got.error, want.error);
  ASSERT_EQ(got.events.size(), want.events.size());
  for (size_t i = 0; i < want.events.size(); ++i) {
    const Event& a = got.events[i].event;
    const Event& b = want.events[i].event;
    ASSERT_TRUE(got.events[i].thread == want.events[i].thread && a.kind == b.kind && a.function == b.function &&
                a.destination == b.destination && a.time_ns == b.time_ns && a.nested == b.nested &&
                a.async_entry == b.async_entry && a.live_activations == b.live_activations)
        << "event " << i << " differs";
  }
}

// Three threads whose chunks interleave in the file; thread 0 has many
// chunks that rebind ids and use ids bound chunks earlier.
TraceBuilder three_threads(uint32_t chunks_of_thread_zero, uint32_t events_per_chunk) {
  TraceBuilder builder;
  uint32_t sequence[3] = {0, 0, 0};
  for (uint32_t c = 0; c < chunks_of_thread_zero; ++c) {
    const uint32_t thread = c % 5 == 4 ? 1 + c % 2 : 0;
    const uint64_t base = 1000 + 100000 * uint64_t{c};
    builder.chunk(thread, sequence[thread]++, base, 4242 + thread);
    if (sequence[thread] == 1) {
      for (uint32_t id : {0u, 1u, 2u, 3u, 8u}) builder.define_function(id, 0x300000 + 0x10 * id);
      // Pair ids 0 and 1 beside function ids 0 and 1: separate tables.
      for (uint32_t id : {0u, 1u}) builder.define_pair(id, 0x500000 + 0x10 * id, 0x600000 + 0x10 * id);
    }
    if (c % 3 == 0) {  // rebound
      builder.define_function(c % 4, 0x400000 + 0x100 * c).define_pair(c % 2, 0x410000 + c, 0x7000 + c);
    }
    for (uint32_t i = 0; i < events_per_chunk; ++i) {
      const uint64_t ticks = base + 1 + i;
      if (i % 97 == 5) builder.head(1).empty_word();  // a cut-off record
      if (i % 101 == 7) builder.nested(2, 0x900000 + i, 0x910000, base + 1 + i);
      const uint32_t kind = i % 7;
      builder.event(kind, format::kind_names_pair(kind) ? i % 2 : (i % 5 == 0 ? 8 : i % 4), ticks);
    }
  }
  return builder;
}

TEST(ParallelRead, GivesTheEventsOfOneThreadInItsOrderWhateverTheJobsAndSegments) {
  TemporaryFolder folder;
  const std::string path = folder.file("t.trace");
  testing_support::write_file(path, three_threads(23, 6000).bytes());
  const auto trace = ombrel::trace::Trace::open(path);
  ASSERT_EQ(trace.threads().size(), 3u);
  const Reading want = read_all(trace, 1, ombrel::profile::kSegmentBytes);
  ASSERT_TRUE(want.error.empty()) << want.error;
  ASSERT_GT(want.events.size(), 23u * 6000);
  struct Case {
    unsigned jobs;
    uint64_t segment_bytes;
  };
  for (const Case c : {Case{2, 1}, Case{3, 1}, Case{8, 1}, Case{3, 3 * format::kMinChunkSize}, Case{16, 1u << 20}}) {
    SCOPED_TRACE(std::to_string(c.jobs) + " jobs, segments of " + std::to_string(c.segment_bytes) + " bytes");
    expect_same(read_all(trace, c.jobs, c.segment_bytes), want);
  }
}

TEST(ParallelRead, ADamagedChunkIsTheSameErrorAfterTheSameEvents) {
  TemporaryFolder folder;
  TraceBuilder builder = three_threads(12, 5000);
  std::string bytes = builder.bytes();
  // A word in the middle of thread 0's eighth chunk that is no record, and
  // one in a later chunk: the first in reading order is the error.
  for (const size_t chunk : {8u, 10u}) {
    const size_t at = builder.chunk_offset(chunk) + 64 + 4 * 2000;
    const uint32_t not_a_record = 0x00000123;
    std::memcpy(&bytes[at], &not_a_record, 4);
  }
  const std::string path = folder.file("t.trace");
  testing_support::write_file(path, bytes);
  const auto trace = ombrel::trace::Trace::open(path);
  const Reading want = read_all(trace, 1, 1);
  ASSERT_NE(want.error.find("not a record"), std::string::npos) << want.error;
  ASSERT_NE(want.error.find(std::to_string(builder.chunk_offset(8) + 64 + 4 * 2000)), std::string::npos) << want.error;
  for (const unsigned jobs : {2u, 4u, 12u}) {
    SCOPED_TRACE(std::to_string(jobs) + " jobs");
    expect_same(read_all(trace, jobs, 1), want);
  }
}

// Thread 0's chunks hold Time records every 40 events, each with
// something before it in turn that a cut must respect: a define whose id
// the events after it use, a Mark for the event after the Time record, a
// Time record cut off by an empty word, or nothing. Thread 1's chunks sit
// between them in the file.
TraceBuilder timed_threads(uint32_t chunks, uint32_t events_per_chunk) {
  TraceBuilder builder;
  uint32_t sequence[2] = {0, 0};
  uint64_t ticks = 5000;
  for (uint32_t c = 0; c < chunks; ++c) {
    const uint32_t thread = c % 4 == 3 ? 1 : 0;
    builder.chunk(thread, sequence[thread]++, ticks, 4242 + thread);
    if (sequence[thread] == 1) {
      for (uint32_t id : {0u, 1u, 2u, 3u}) builder.define_function(id, 0x300000 + 0x10 * id);
      builder.define_pair(0, 0x500000, 0x600000);
    }
    for (uint32_t i = 0; i < events_per_chunk; ++i) {
      if (i % 40 == 39) {
        ticks += 70000;  // out of an event's reach: the Time record is needed
        switch (i / 40 % 4) {
          case 0: builder.define_function(3, 0x400000 + i + 0x10000 * c); break;
          case 1: builder.mark(i % 80 < 40 ? format::kMarkAsyncEntry : 0, 1 + i % 5); break;
          case 2: builder.wide(ticks - 1).empty_word(); break;
          default: break;
        }
        builder.time(ticks);
      }
      ticks += 1 + i % 3;
      // After a Mark, an entry or a handler block, which the Mark speaks of.
      const uint32_t kind = i % 40 == 39 ? (i % 80 < 40 ? 0 : 6) : i % 7;
      if (i % 61 == 17) builder.nested(1, 0x900000 + i, 0, ticks);
      builder.event(kind, format::kind_names_pair(kind) ? 0 : i % 4, ticks);
    }
  }
  return builder;
}

// Pieces cut at Time records inside chunks, however small, read as one
// thread reads the whole trace.
TEST(ParallelRead, PiecesCutInsideChunksGiveTheEventsOfOneThread) {
  TemporaryFolder folder;
  const std::string path = folder.file("t.trace");
  testing_support::write_file(path, timed_threads(9, 3000).bytes());
  const auto trace = ombrel::trace::Trace::open(path);
  const auto& busy = trace.threads().at(0);
  // Time records every 40 events, one in four after a Mark: some 55 cuts a chunk.
  const auto scan = trace.scan(busy, 0, 1);
  EXPECT_GT(scan.cuts.size(), 50u);
  EXPECT_LT(scan.cuts.size(), 3000u / 40);
  const Reading want = read_all(trace, 1, ombrel::profile::kSegmentBytes);
  ASSERT_TRUE(want.error.empty()) << want.error;
  ASSERT_GT(want.events.size(), 9u * 3000);
  struct Case {
    unsigned jobs;
    uint64_t segment_bytes, cut_events;
  };
  for (const Case c : {Case{2, 1, 1}, Case{4, 1, 1}, Case{4, 1, 100}, Case{3, 3 * format::kMinChunkSize, 1},
                       Case{8, 1u << 20, 777}, Case{4, 1, 1u << 20}}) {
    SCOPED_TRACE(std::to_string(c.jobs) + " jobs, segments of " + std::to_string(c.segment_bytes) +
                 " bytes, cuts every " + std::to_string(c.cut_events) + " events");
    expect_same(read_all(trace, c.jobs, c.segment_bytes, c.cut_events), want);
  }
}

// Damage between two cuts of a chunk: the same error after the same events,
// from the piece it falls in, and none of the pieces after it.
TEST(ParallelRead, DamageBetweenCutsIsTheSameErrorAfterTheSameEvents) {
  TemporaryFolder folder;
  TraceBuilder builder = timed_threads(5, 3000);
  std::string bytes = builder.bytes();
  const size_t at = builder.chunk_offset(1) + 64 + 4 * 2001;
  const uint32_t not_a_record = 0x00000123;
  std::memcpy(&bytes[at], &not_a_record, 4);
  const std::string path = folder.file("t.trace");
  testing_support::write_file(path, bytes);
  const auto trace = ombrel::trace::Trace::open(path);
  const Reading want = read_all(trace, 1, 1);
  ASSERT_NE(want.error.find(std::to_string(at)), std::string::npos) << want.error;
  for (const unsigned jobs : {2u, 4u}) {
    for (const uint64_t cut_events : {1u, 50u}) {
      SCOPED_TRACE(std::to_string(jobs) + " jobs, cuts every " + std::to_string(cut_events) + " events");
      expect_same(read_all(trace, jobs, 1, cut_events), want);
    }
  }
}

}  // namespace
