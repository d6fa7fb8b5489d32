// Decoding a recorded trace on several threads while one consumer takes the
// events in the order a single reader would give them: thread by thread,
// each thread's events in order. One thread usually holds most events, so
// its chunks are decoded in parallel too: a cheap first pass per chunk
// collects the define records (the only state that carries from one chunk to
// the next) and, in version 5, the Time records where a chunk can be cut;
// the consumer carries the id table forward in order, and each piece (a
// segment of chunks, or a stretch of one between cuts) is then decoded
// from the table at its start.
//
// Memory stays bounded whatever the trace's size: a few pieces ahead of
// the consumer are in flight, each holding at most two blocks of events.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "call_tree.h"
#include "event.h"
#include "trace/reader.h"

namespace ombrel::profile {

// Counter ticks to nanoseconds by the trace's calibration; ticks unchanged
// when it is uncalibrated.
struct TickScale {
  bool calibrated = false;
  uint64_t first_ticks = 0;
  double first_ns = 0, ns_per_tick = 1;

  // The intervals recording was stopped, in counter ticks, in order: the
  // times after each are moved back by its length, so that no duration
  // counts the time nothing was recorded. An event inside one (a probe that
  // began before the stop) lies at its start.
  struct Cut {
    uint64_t stop = 0, start = 0;
  };
  std::vector<Cut> cuts;

  uint64_t to_ns(uint64_t ticks) const {
    if (!cuts.empty()) ticks = without_cuts(ticks);
    if (!calibrated) return ticks;
    // The difference as a signed integer first: one conversion to double
    // rather than two from unsigned (each a branchy sequence on x86-64), and
    // exact wherever the two counter values were.
    const auto delta = static_cast<int64_t>(ticks - first_ticks);
    const double ns = first_ns + static_cast<double>(delta) * ns_per_tick;
    return ns <= 0 ? 0 : static_cast<uint64_t>(ns);
  }
  uint64_t without_cuts(uint64_t ticks) const {
    uint64_t removed = 0;
    for (const Cut& cut : cuts) {
      if (ticks < cut.stop) break;
      if (ticks < cut.start) return cut.stop - removed;
      removed += cut.start - cut.stop;
    }
    return ticks - removed;
  }
};

// Takes each block of a thread's events, in order; `thread` indexes
// trace.threads().
using EventSink = std::function<void(size_t thread, std::span<const Event> events)>;

// Chunks are decoded in segments of at least this many bytes, so that a
// trace of small chunks does not pay an id table copy per chunk.
inline constexpr uint64_t kSegmentBytes = 1u << 20;
// Version 5 chunks are cut at Time records roughly this many events apart,
// so that one thread's few large chunks still make parts for every core; a
// part this big costs little to set up against its decode.
inline constexpr uint64_t kCutEvents = 1u << 18;

// Every thread's events into `sink`, on `jobs` threads in all: the caller's
// takes the events, the others decode (1 or 0: the caller's does both).
// Throws trace::TraceError from the first corrupt record in reading order,
// after the events before it.
void read_events(const trace::Trace& trace, const TickScale& scale, unsigned jobs, const EventSink& sink,
                 uint64_t segment_bytes = kSegmentBytes, uint64_t cut_events = kCutEvents);

// Every thread's events built into `builder` on `jobs` threads in all:
// segments of a thread's chunks are decoded and built as parts of its
// profile on the other threads, and joined in order on the caller's (a
// part that cannot be joined is decoded again and added there). The result
// is that of adding every event in order. `infos` by trace.threads() index;
// `progress` hears of the events of each segment joined. Needs
// builder.can_build_in_parts(); throws as read_events does. Returns how
// many parts were refused and added again.
size_t build_events(const trace::Trace& trace, const TickScale& scale, unsigned jobs,
                  const std::vector<ThreadInfo>& infos, ProfileBuilder& builder,
                  const std::function<void(uint64_t events)>& progress, uint64_t segment_bytes = kSegmentBytes,
                  uint64_t cut_events = kCutEvents);

// The default for --jobs: the machine's hardware threads.
unsigned default_jobs();

}  // namespace ombrel::profile
