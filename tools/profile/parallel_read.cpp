#include "parallel_read.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrel::profile {

unsigned default_jobs() { return std::max(1u, std::thread::hardware_concurrency()); }

namespace {

// Events per block handed to the consumer: the builder's batch size, and
// small enough that the blocks in flight stay a few MB.
constexpr size_t kBlockEvents = 4096;
// Blocks a segment's decoder may hold ahead of the consumer before it waits.
constexpr size_t kBlocksAhead = 2;

// Up to kBlockEvents of `stream`'s events into `block`, converted; fewer
// only at the end. On a corrupt record, `error` holds it and `block` the
// events before it.
void fill(trace::EventStream& stream, const TickScale& scale, std::vector<Event>& block, std::exception_ptr& error) {
  block.resize(kBlockEvents);
  size_t filled = 0;
  trace::Event event;
  try {
    // Field by field in place: a whole Event built elsewhere and copied in
    // is read back before its parts have left the store buffer, which
    // stalled every event (the decode's hottest instruction).
    while (filled < kBlockEvents && stream.next(event)) {
      Event& out = block[filled++];
      out.kind = static_cast<probes::Kind>(event.kind);
      out.function = event.function;
      out.destination = event.destination;
      out.time_ns = scale.to_ns(event.ticks);
      out.nested = event.nested;
      out.async_entry = event.async_entry;
      out.live_activations = event.live_activations;
    }
  } catch (const trace::TraceError&) {
    error = std::current_exception();
  }
  block.resize(filled);
}

void read_sequentially(const trace::Trace& trace, const TickScale& scale, const EventSink& sink) {
  std::vector<Event> block;
  for (size_t index = 0; index < trace.threads().size(); ++index) {
    auto stream = trace.events(trace.threads()[index]);
    for (;;) {
      std::exception_ptr error;
      fill(stream, scale, block, error);
      if (!block.empty()) sink(index, block);
      if (error) std::rethrow_exception(error);
      if (block.size() < kBlockEvents) break;
    }
  }
}

// Chunks of a thread scanned together by the first pass.
struct Segment {
  size_t thread = 0;
  size_t first = 0, end = 0;  // chunks of the thread
  bool first_of_thread = false;
  // The first pass: this segment's define records, in order, and the cuts
  // inside its chunks (definitions_before counted over the whole segment).
  std::vector<trace::Definition> definitions;
  std::vector<trace::Cut> cuts;
  bool scanned = false;
};

// What one decoder takes: a segment, or the stretch of one between cuts.
struct Piece {
  size_t segment = 0;
  size_t thread = 0;
  trace::StreamPosition begin, end;
  bool first_of_thread = false;
  // The define records between begin and end: what the next piece's ids add.
  std::vector<trace::Definition> definitions;
  // The ids bound before `begin`; set when its decode is queued.
  trace::IdTable ids_before;
  std::deque<std::vector<Event>> blocks;
  // Building: the piece's part of its thread's profile.
  std::unique_ptr<ProfileBuilder::Part> part;
  uint64_t events = 0;
  bool decoded = false;
  std::exception_ptr error;
};

class Pipeline {
 public:
  // Without `builder`, decodes for run(); with it, builds parts for build().
  Pipeline(const trace::Trace& trace, const TickScale& scale, unsigned workers, uint64_t segment_bytes,
           uint64_t cut_events, ProfileBuilder* builder = nullptr, const std::vector<ThreadInfo>* infos = nullptr)
      : trace_(trace), scale_(scale), cut_events_(cut_events), builder_(builder), infos_(infos) {
    const auto& threads = trace.threads();
    for (size_t t = 0; t < threads.size(); ++t) {
      const size_t chunks = threads[t].chunk_offsets.size();
      for (size_t first = 0; first < chunks;) {
        Segment segment;
        segment.thread = t;
        segment.first = first;
        segment.first_of_thread = first == 0;
        uint64_t bytes = 0;
        size_t end = first;
        while (end < chunks && bytes < segment_bytes) bytes += trace.chunk_extent(threads[t], end++).second;
        segment.end = end;
        segments_.push_back(std::move(segment));
        first = end;
      }
    }
    // Enough pieces in flight to keep every decoder busy while the consumer
    // works through the oldest, or builds one itself and joins none
    // meanwhile (with workers + 2, the decoders of the program's trace sat
    // idle for that: 56-68 ms against 44-47 on four threads).
    ahead_ = 2 * workers + 4;
    try {
      for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    } catch (...) {
      // No destructor runs for a half-built pipeline, and a thread left
      // joinable would end the process instead of the error reaching main.
      stop_workers();
      throw;
    }
  }

  ~Pipeline() { stop_workers(); }

  void stop_workers() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_ready_.notify_all();
    room_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

 public:
  void run(const EventSink& sink) { consume(&sink, nullptr); }
  void build(const std::function<void(uint64_t)>& progress) { consume(nullptr, &progress); }
  size_t refused() const { return refused_; }

 private:
  // Turns the scanned segments, in order, into pieces at their cuts.
  void split_scanned() {
    for (; next_split_ < segments_.size() && segments_[next_split_].scanned; ++next_split_) {
      Segment& segment = segments_[next_split_];
      trace::StreamPosition begin{segment.first};
      bool first_of_thread = segment.first_of_thread;
      size_t taken = 0;
      const auto add = [&](trace::StreamPosition end, size_t definitions_end) {
        Piece piece;
        piece.segment = next_split_;
        piece.thread = segment.thread;
        piece.begin = begin;
        piece.end = end;
        piece.first_of_thread = first_of_thread;
        piece.definitions.assign(segment.definitions.begin() + static_cast<std::ptrdiff_t>(taken),
                                 segment.definitions.begin() + static_cast<std::ptrdiff_t>(definitions_end));
        pieces_.push_back(std::move(piece));
        begin = end;
        first_of_thread = false;
        taken = definitions_end;
      };
      for (const trace::Cut& cut : segment.cuts) add(cut.at, cut.definitions_before);
      add(trace::StreamPosition{segment.end}, segment.definitions.size());
      segment.definitions = {};
      segment.cuts = {};
    }
  }

  void consume(const EventSink* sink, const std::function<void(uint64_t)>* progress) {
    std::unique_lock lock(mutex_);
    trace::IdTable ids;
    for (size_t current = 0;; ++current) {
      for (;;) {
        split_scanned();
        const bool known = current < pieces_.size();
        if (!known && next_split_ == segments_.size()) return;
        // Scans run a few segments ahead of the piece being taken.
        const size_t segment_now = known ? pieces_[current].segment : next_split_;
        while (next_scan_ < segments_.size() && next_scan_ < segment_now + ahead_) queue(Task{false, next_scan_++});
        // The id table moves forward in piece order.
        while (next_decode_ < pieces_.size() && next_decode_ < current + ahead_) {
          Piece& next = pieces_[next_decode_];
          if (next.first_of_thread) {
            ids = trace_.undefined_ids();
          } else {
            Piece& previous = pieces_[next_decode_ - 1];
            for (const auto& definition : previous.definitions) ids[definition.slot] = definition.binding;
            previous.definitions = {};
          }
          next.ids_before = ids;
          queue(Task{true, next_decode_++});
        }
        if (known) {
          Piece& piece = pieces_[current];
          if (progress && piece.decoded) {
            lock.unlock();
            join(piece, *progress);
            lock.lock();
            break;
          }
          if (!piece.blocks.empty()) {
            std::vector<Event> block = std::move(piece.blocks.front());
            piece.blocks.pop_front();
            room_.notify_all();
            lock.unlock();
            (*sink)(piece.thread, block);
            lock.lock();
            spare_.push_back(std::move(block));
            continue;
          }
          if (piece.decoded) {
            if (piece.error) std::rethrow_exception(piece.error);
            break;
          }
        }
        if (progress && !tasks_.empty()) {
          // Building, this thread would only wait for the part it joins
          // next: it builds one meanwhile. (Decoding for the sink, a decoder
          // waits for this thread to take its blocks, so it must not be one.)
          const Task task = tasks_.front();
          tasks_.pop_front();
          run(task, lock);
          continue;
        }
        progress_.wait(lock);
      }
    }
  }

  // Joins the piece's part, or adds its events again when the part cannot
  // be joined; the first fault in reading order is thrown after the events
  // before it.
  void join(Piece& piece, const std::function<void(uint64_t)>& progress) {
    const ThreadInfo& info = (*infos_)[piece.thread];
    std::unique_ptr<ProfileBuilder::Part> part = std::move(piece.part);
    if (part->joinable() && builder_->join(info, *part)) {
      part.reset();
      piece.ids_before = {};
      progress(piece.events);
      if (piece.error) std::rethrow_exception(piece.error);
      return;
    }
    part.reset();
    ++refused_;
    auto stream = trace_.events(trace_.threads()[piece.thread], piece.begin, piece.end, piece.ids_before);
    std::vector<Event> block;
    for (;;) {
      std::exception_ptr error;
      fill(stream, scale_, block, error);
      if (!block.empty()) builder_->add(info, block);
      progress(block.size());
      if (error) std::rethrow_exception(error);
      if (block.size() < kBlockEvents) break;
    }
    piece.ids_before = {};
  }

  struct Task {
    bool decode;
    size_t index;  // of a piece to decode, or of a segment to scan
  };

  void queue(Task task) {
    tasks_.push_back(task);
    work_ready_.notify_one();
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      if (stop_) return;
      const Task task = tasks_.front();
      tasks_.pop_front();
      run(task, lock);
      if (stop_) return;
    }
  }

  // Called and returns with `lock` held.
  void run(Task task, std::unique_lock<std::mutex>& lock) {
    if (task.decode) {
      decode(pieces_[task.index], lock);
    } else {
      Segment& segment = segments_[task.index];
      lock.unlock();
      scan(segment, lock);
    }
  }

  // Returns with `lock` held.
  void scan(Segment& segment, std::unique_lock<std::mutex>& lock) {
    std::vector<trace::Definition> found;
    std::vector<trace::Cut> cuts;
    const auto& thread = trace_.threads()[segment.thread];
    try {
      for (size_t chunk = segment.first; chunk < segment.end; ++chunk) {
        auto more = trace_.scan(thread, chunk, cut_events_);
        for (trace::Cut& cut : more.cuts) {
          cut.definitions_before += found.size();
          cuts.push_back(cut);
        }
        found.insert(found.end(), more.definitions.begin(), more.definitions.end());
      }
    } catch (...) {
      // The decode of this segment meets the same fault and reports it.
    }
    lock.lock();
    segment.definitions = std::move(found);
    segment.cuts = std::move(cuts);
    segment.scanned = true;
    progress_.notify_all();
  }

  // Called and returns with `lock` held.
  void decode(Piece& piece, std::unique_lock<std::mutex>& lock) {
    if (builder_) {
      build_part(piece, lock);
      return;
    }
    const auto& thread = trace_.threads()[piece.thread];
    std::exception_ptr error;
    lock.unlock();
    auto stream = trace_.events(thread, piece.begin, piece.end, piece.ids_before);
    lock.lock();
    for (;;) {
      // Blocks go round between decoders and the consumer: a fresh block
      // is larger than what malloc keeps in its heap, so each would be a
      // mapping made, faulted in page by page and unmapped again.
      std::vector<Event> block;
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      }
      lock.unlock();
      fill(stream, scale_, block, error);
      const bool last = error || block.size() < kBlockEvents;
      lock.lock();
      room_.wait(lock, [&] { return stop_ || piece.blocks.size() < kBlocksAhead; });
      if (stop_) return;
      if (!block.empty()) piece.blocks.push_back(std::move(block));
      if (last) break;
      progress_.notify_all();
    }
    piece.ids_before = {};
    piece.error = error;
    piece.decoded = true;
    progress_.notify_all();
  }

  // Called and returns with `lock` held. A part that cannot be joined is
  // left as soon as that is known: its events are decoded again anyway.
  void build_part(Piece& piece, std::unique_lock<std::mutex>& lock) {
    const auto& thread = trace_.threads()[piece.thread];
    std::exception_ptr error;
    lock.unlock();
    auto part = builder_->start_part((*infos_)[piece.thread]);
    auto stream = trace_.events(thread, piece.begin, piece.end, piece.ids_before);
    std::vector<Event> block;
    uint64_t events = 0;
    for (;;) {
      fill(stream, scale_, block, error);
      part->add(block);
      events += block.size();
      if (error || block.size() < kBlockEvents || !part->joinable()) break;
    }
    lock.lock();
    piece.part = std::move(part);
    piece.events = events;
    piece.error = error;
    piece.decoded = true;
    progress_.notify_all();
  }

  const trace::Trace& trace_;
  const TickScale scale_;
  const uint64_t cut_events_;
  ProfileBuilder* builder_;
  const std::vector<ThreadInfo>* infos_;
  std::vector<Segment> segments_;
  std::deque<Piece> pieces_;  // a deque: decoders hold references while it grows
  size_t ahead_ = 1;
  size_t next_scan_ = 0, next_split_ = 0, next_decode_ = 0;
  std::mutex mutex_;
  std::condition_variable work_ready_, room_, progress_;
  std::deque<Task> tasks_;
  std::vector<std::vector<Event>> spare_;
  bool stop_ = false;
  size_t refused_ = 0;
  std::vector<std::thread> workers_;  // last: they start once the rest is ready
};

}  // namespace

size_t build_events(const trace::Trace& trace, const TickScale& scale, unsigned jobs,
                  const std::vector<ThreadInfo>& infos, ProfileBuilder& builder,
                  const std::function<void(uint64_t events)>& progress, uint64_t segment_bytes,
                  uint64_t cut_events) {
  Pipeline pipeline(trace, scale, std::max(1u, jobs - 1), segment_bytes, cut_events, &builder, &infos);
  pipeline.build(progress);
  return pipeline.refused();
}

void read_events(const trace::Trace& trace, const TickScale& scale, unsigned jobs, const EventSink& sink,
                 uint64_t segment_bytes, uint64_t cut_events) {
  if (jobs <= 1) {
    read_sequentially(trace, scale, sink);
    return;
  }
  Pipeline pipeline(trace, scale, jobs - 1, segment_bytes, cut_events);
  pipeline.run(sink);
}

}  // namespace ombrel::profile
