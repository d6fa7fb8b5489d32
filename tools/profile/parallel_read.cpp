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
      out.kind = static_cast<EventKind>(event.kind);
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

struct Segment {
  size_t thread = 0;
  size_t first = 0, end = 0;  // chunks of the thread
  bool first_of_thread = false;
  // The first pass: this segment's define records, in order.
  std::vector<trace::Definition> definitions;
  bool scanned = false;
  // The ids bound before `first`; set when its decode is queued.
  trace::IdTable ids_before;
  std::deque<std::vector<Event>> blocks;
  // Building: the segment's part of its thread's profile.
  std::unique_ptr<ProfileBuilder::Part> part;
  uint64_t events = 0;
  bool decoded = false;
  std::exception_ptr error;
};

class Pipeline {
 public:
  // Without `builder`, decodes for run(); with it, builds parts for build().
  Pipeline(const trace::Trace& trace, const TickScale& scale, unsigned workers, uint64_t segment_bytes,
           ProfileBuilder* builder = nullptr, const std::vector<ThreadInfo>* infos = nullptr)
      : trace_(trace), scale_(scale), builder_(builder), infos_(infos) {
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
    // Enough segments in flight to keep every decoder busy while the
    // consumer works through the oldest.
    ahead_ = workers + 2;
    for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
  }

  ~Pipeline() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_ready_.notify_all();
    room_.notify_all();
    for (auto& worker : workers_) worker.join();
  }

  void run(const EventSink& sink) { consume(&sink, nullptr); }
  void build(const std::function<void(uint64_t)>& progress) { consume(nullptr, &progress); }
  size_t refused() const { return refused_; }

 private:
  void consume(const EventSink* sink, const std::function<void(uint64_t)>* progress) {
    std::unique_lock lock(mutex_);
    trace::IdTable ids;
    for (size_t current = 0; current < segments_.size(); ++current) {
      while (next_scan_ < segments_.size() && next_scan_ < current + ahead_) queue(Task{false, next_scan_++});
      for (;;) {
        // The id table moves forward in segment order as the scans finish.
        while (next_decode_ < segments_.size() && next_decode_ < current + ahead_) {
          Segment& next = segments_[next_decode_];
          if (next.first_of_thread) {
            ids = trace_.undefined_ids();
          } else {
            Segment& previous = segments_[next_decode_ - 1];
            if (!previous.scanned) break;
            for (const auto& definition : previous.definitions) ids[definition.slot] = definition.binding;
            previous.definitions = {};
          }
          next.ids_before = ids;
          queue(Task{true, next_decode_++});
        }
        Segment& segment = segments_[current];
        if (progress && segment.decoded) {
          lock.unlock();
          join(segment, *progress);
          lock.lock();
          break;
        }
        if (!segment.blocks.empty()) {
          std::vector<Event> block = std::move(segment.blocks.front());
          segment.blocks.pop_front();
          room_.notify_all();
          lock.unlock();
          (*sink)(segment.thread, block);
          lock.lock();
          spare_.push_back(std::move(block));
          continue;
        }
        if (segment.decoded) {
          if (segment.error) std::rethrow_exception(segment.error);
          break;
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

  // Joins the segment's part, or adds its events again when the part
  // cannot be joined; the first fault in reading order is thrown after the
  // events before it.
  void join(Segment& segment, const std::function<void(uint64_t)>& progress) {
    const ThreadInfo& info = (*infos_)[segment.thread];
    std::unique_ptr<ProfileBuilder::Part> part = std::move(segment.part);
    if (part->joinable() && builder_->join(info, *part)) {
      part.reset();
      segment.ids_before = {};
      progress(segment.events);
      if (segment.error) std::rethrow_exception(segment.error);
      return;
    }
    part.reset();
    ++refused_;
    auto stream = trace_.events(trace_.threads()[segment.thread], segment.first, segment.end, segment.ids_before);
    std::vector<Event> block;
    for (;;) {
      std::exception_ptr error;
      fill(stream, scale_, block, error);
      if (!block.empty()) builder_->add(info, block);
      progress(block.size());
      if (error) std::rethrow_exception(error);
      if (block.size() < kBlockEvents) break;
    }
    segment.ids_before = {};
  }

  struct Task {
    bool decode;
    size_t segment;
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
    Segment& segment = segments_[task.segment];
    if (task.decode) {
      decode(segment, lock);
    } else {
      lock.unlock();
      scan(segment, lock);
    }
  }

  // Returns with `lock` held.
  void scan(Segment& segment, std::unique_lock<std::mutex>& lock) {
    std::vector<trace::Definition> found;
    const auto& thread = trace_.threads()[segment.thread];
    try {
      for (size_t chunk = segment.first; chunk < segment.end; ++chunk) {
        auto more = trace_.definitions(thread, chunk);
        found.insert(found.end(), more.begin(), more.end());
      }
    } catch (...) {
      // The decode of this segment meets the same fault and reports it.
    }
    lock.lock();
    segment.definitions = std::move(found);
    segment.scanned = true;
    progress_.notify_all();
  }

  // Called and returns with `lock` held.
  void decode(Segment& segment, std::unique_lock<std::mutex>& lock) {
    if (builder_) {
      build_part(segment, lock);
      return;
    }
    const auto& thread = trace_.threads()[segment.thread];
    std::exception_ptr error;
    lock.unlock();
    auto stream = trace_.events(thread, segment.first, segment.end, segment.ids_before);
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
      room_.wait(lock, [&] { return stop_ || segment.blocks.size() < kBlocksAhead; });
      if (stop_) return;
      if (!block.empty()) segment.blocks.push_back(std::move(block));
      if (last) break;
      progress_.notify_all();
    }
    segment.ids_before = {};
    segment.error = error;
    segment.decoded = true;
    progress_.notify_all();
  }

  // Called and returns with `lock` held. A part that cannot be joined is
  // left as soon as that is known: its events are decoded again anyway.
  void build_part(Segment& segment, std::unique_lock<std::mutex>& lock) {
    const auto& thread = trace_.threads()[segment.thread];
    std::exception_ptr error;
    lock.unlock();
    auto part = builder_->start_part((*infos_)[segment.thread]);
    auto stream = trace_.events(thread, segment.first, segment.end, segment.ids_before);
    std::vector<Event> block;
    uint64_t events = 0;
    for (;;) {
      fill(stream, scale_, block, error);
      part->add(block);
      events += block.size();
      if (error || block.size() < kBlockEvents || !part->joinable()) break;
    }
    lock.lock();
    segment.part = std::move(part);
    segment.events = events;
    segment.error = error;
    segment.decoded = true;
    progress_.notify_all();
  }

  const trace::Trace& trace_;
  const TickScale scale_;
  ProfileBuilder* builder_;
  const std::vector<ThreadInfo>* infos_;
  std::vector<Segment> segments_;
  size_t ahead_ = 1;
  size_t next_scan_ = 0, next_decode_ = 0;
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
                  const std::function<void(uint64_t events)>& progress, uint64_t segment_bytes) {
  Pipeline pipeline(trace, scale, std::max(1u, jobs - 1), segment_bytes, &builder, &infos);
  pipeline.build(progress);
  return pipeline.refused();
}

void read_events(const trace::Trace& trace, const TickScale& scale, unsigned jobs, const EventSink& sink,
                 uint64_t segment_bytes) {
  if (jobs <= 1) {
    read_sequentially(trace, scale, sink);
    return;
  }
  Pipeline pipeline(trace, scale, jobs - 1, segment_bytes);
  pipeline.run(sink);
}

}  // namespace ombrel::profile
