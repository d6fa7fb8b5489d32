// Turns each thread's probe events into activations and brackets, on the
// stack model the sequence check shares (tools/model/stack_model.h), and
// aggregates them into a call tree merged by call path plus per-function
// figures. Memory grows with the number of distinct call paths (and the
// deepest stack), never with the number of events.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "event.h"

namespace ombrel::model {
enum class NonLocal : std::uint8_t;  // stack_model.h
}

namespace ombrel::profile {

class Symbolizer;

enum class FrameKind : uint8_t {
  Function,  // an activation of instrumented code
  Handler,   // a handler block of `address` (a block that runs in its function's activation makes none)
  CallOut,   // a bracketed call to `address`
  TailOut,   // outside code at `address` reached by a tail jump
};

// What identifies a frame under its parent. `tail_from` is nonzero when the
// frame was reached by a tail jump from that function.
struct FrameKey {
  FrameKind kind = FrameKind::Function;
  uint64_t address = 0;
  uint64_t tail_from = 0;
  bool operator==(const FrameKey&) const = default;
};

struct Stats {
  uint64_t calls = 0;
  uint64_t inclusive_ns = 0;
  uint64_t exclusive_ns = 0;
  uint64_t on_cpu_ns = 0;  // of inclusive_ns, the time on the processor
  uint64_t min_ns = std::numeric_limits<uint64_t>::max();
  uint64_t max_ns = 0;
  uint64_t left_by_exception = 0;  // skipped by unwinding, closed where the catcher went on
  uint64_t left_by_longjmp = 0;    // skipped by a longjmp, closed where it landed
  uint64_t open_at_end = 0;        // still open when the thread's events ended

  void add_call(uint64_t inclusive, uint64_t exclusive, uint64_t on_cpu) {
    ++calls;
    inclusive_ns += inclusive;
    exclusive_ns += exclusive;
    on_cpu_ns += on_cpu;
    if (inclusive < min_ns) min_ns = inclusive;
    if (inclusive > max_ns) max_ns = inclusive;
  }
  void merge(const Stats& other);
  uint64_t average_ns() const { return calls ? inclusive_ns / calls : 0; }
  uint64_t minimum_ns() const { return calls ? min_ns : 0; }
};

struct TreeNode {
  FrameKey key;
  uint32_t parent = 0;    // node 0 is the thread's root and has no key
  uint32_t depth = 0;     // root 0, its children 1, ...
  uint32_t function = 0;  // index into ThreadProfile::functions
  Stats stats;
};

// Per function (or handler, or destination of a call out): all paths merged.
// Inclusive time counts only the outermost of recursive activations.
struct FunctionStats {
  FrameKind kind = FrameKind::Function;
  uint64_t address = 0;
  Stats stats;
};

struct ThreadProfile {
  ThreadInfo info;
  std::string name;             // after the routine of the first activation
  uint64_t first_function = 0;  // that routine's address
  uint64_t first_ns = 0, last_ns = 0;
  uint64_t events = 0;
  std::vector<TreeNode> nodes;  // nodes[0] is the root
  std::vector<FunctionStats> functions;
  std::vector<FrameKey> open_at_end;  // outermost first
  uint64_t left_by_exception = 0;     // frames, as in Stats, before any filter
  uint64_t left_by_longjmp = 0;
  uint64_t unmatched_events = 0;      // events no stack the probes allow explains (check names them)
  uint64_t dropped_too_deep = 0;      // activations beyond the stack limit: ignored
  uint64_t traced_ns() const { return last_ns - first_ns; }
};

// Fills each function's figures (thread.functions, whose entries the nodes'
// `function` index names, with empty stats) from the tree: all its nodes
// summed, inclusive time only where no activation of the same function is
// open above.
void functions_from_tree(ThreadProfile& thread);

struct Filters {
  std::vector<std::string> threads;  // names or ids; empty: all
  uint64_t from_ns = 0;              // time window, relative to the trace's first event
  uint64_t to_ns = std::numeric_limits<uint64_t>::max();
  uint64_t min_duration_ns = 0;      // shorter frames count as their parent's own time
  uint32_t max_depth = std::numeric_limits<uint32_t>::max();  // deeper frames likewise
};

struct BuildOptions {
  Filters filters;
  // Subtracted from every frame for each event recorded while it was open
  // (its closing event included), each at its own kind's cost; all zero:
  // nothing subtracted.
  EventCosts event_cost_ns{};
  uint32_t stack_limit = 1u << 16;   // untrusted traces must not grow memory without bound
};

struct Profile {
  std::vector<ThreadProfile> threads;  // in order of first appearance
  uint64_t origin_ns = 0;              // the earliest event time of the trace
  EventCosts event_cost_ns{};          // what was subtracted per event kind, all zero: nothing
  uint64_t total_events = 0;
  bool off_cpu = false;                // some thread's times off the processor are known
};

// Whether `costs` subtract anything, and what, in words: "5.0 ns per recorded
// event" when every kind costs the same, else each kind's cost ("enter
// 9.2 ns, exit 9.2 ns, ..."); empty when nothing is subtracted.
bool compensates(const EventCosts& costs);
std::string describe_compensation(const EventCosts& costs);

// One finished frame, for exporters that need each activation (chrome).
struct Slice {
  const ThreadProfile* thread;
  FrameKey key;
  uint32_t depth;
  uint64_t start_ns, end_ns;  // after filters and compensation, absolute
  bool left_by_exception;
  bool open_at_end;
  uint64_t origin_ns;  // the trace's start, which exports count from
  uint32_t node = 0;   // the frame's call-tree node in thread->nodes, for filters by function
  bool left_by_longjmp = false;
};

// A time the thread was off the processor, inside its innermost open frame.
struct OffCpuSlice {
  const ThreadProfile* thread;
  uint32_t depth;  // frames open (0: none), as Slice::depth counts them
  uint64_t from_ns, to_ns;  // absolute
  bool preempted;
  uint64_t origin_ns;
};

class SliceObserver {
 public:
  virtual ~SliceObserver() = default;
  // A frame of a thread the filters keep, within the depth limit, has opened
  // at call-tree node `node` of `thread`, at `depth` (1: the thread's
  // outermost), `start_ns` absolute. Whether it lasts long enough and lies
  // in the window is known only at its slice, which has the same depth.
  virtual void opened(const ThreadProfile& thread, uint32_t node, uint32_t depth, uint64_t start_ns) {
    (void)thread, (void)node, (void)depth, (void)start_ns;
  }
  virtual void slice(const Slice& slice) = 0;
  // The thread was off the processor, between two of its events, where the
  // filters keep a frame of that depth and length; in time order with the
  // thread's slices and openings.
  virtual void off_cpu(const OffCpuSlice& off) { (void)off; }
};

// Streams events in; threads may interleave in any batches, each thread's
// events in its own order.
class ProfileBuilder {
  class ThreadState;

 public:
  // `symbols` names threads as they start (needed by the thread filter);
  // may be null, then threads are named by number.
  ProfileBuilder(BuildOptions options, const Symbolizer* symbols, SliceObserver* observer = nullptr);
  ~ProfileBuilder();
  ProfileBuilder(const ProfileBuilder&) = delete;
  ProfileBuilder& operator=(const ProfileBuilder&) = delete;

  // The time that filter windows are relative to; default the first event seen.
  void set_origin(uint64_t origin_ns);
  void add(const ThreadInfo& thread, std::span<const Event> events);
  // Closes what is still open and hands the result over.
  Profile finish();
  // Every thread's name seen so far, selected or not (for an error that
  // says which threads there are).
  const std::set<std::string>& thread_names() const { return names_; }

  // One thread's events can be built in parts on several threads at once:
  // each part from a stack it does not know, keeping the frames that return
  // past its start as a prefix of closes, then joined in order onto what the
  // parts before it left open. A part that needs more of that stack than its
  // first frames' kinds and functions (a handler block counting activations,
  // a longjmp, a signal handler, a clock going backwards across its start)
  // cannot be joined; its events are then added as usual.
  class Part {
   public:
    ~Part();
    // The part's events, in order; a thread's parts in order make its events.
    void add(std::span<const Event> events);
    // False once an event needed what lies below the part's start.
    bool joinable() const;

   private:
    friend class ProfileBuilder;
    explicit Part(std::unique_ptr<ThreadState> state);
    std::unique_ptr<ThreadState> state_;
  };
  // Whether the results of parts are those of adding the events: no slice
  // observer (slices come in event order), no depth filter (depths are
  // relative within a part), and the origin set (the window depends on it).
  bool can_build_in_parts() const;
  // Safe on any thread while the caller's adds and joins go on.
  std::unique_ptr<Part> start_part(const ThreadInfo& thread);
  // Appends `part` to `thread`'s events; false, changing nothing, when it
  // cannot be joined there (add its events instead).
  bool join(const ThreadInfo& thread, Part& part);

 private:
  ThreadState& state_for(const ThreadInfo& thread);
  void apply_window(ThreadState& thread);
  void name_thread(ThreadState& thread);
  BuildOptions options_;
  const Symbolizer* symbols_;
  SliceObserver* observer_;
  std::optional<uint64_t> origin_;
  std::vector<std::unique_ptr<ThreadState>> threads_;
  std::unordered_map<uint64_t, ThreadState*> by_id_;
  ThreadState* last_ = nullptr;
  std::set<std::string> names_;
  // What a destination does to the stack, by its name: each part's stack
  // model asks once per destination, and parts built on other threads ask
  // at once. symbols_mutex_ guards both, since the symbolizer caches what
  // it reads.
  model::NonLocal non_local(uint64_t destination);
  std::unordered_map<uint64_t, model::NonLocal> non_local_;
  std::mutex symbols_mutex_;
};

// Per function over all threads, merged by (kind, address).
std::vector<FunctionStats> merge_functions(const Profile& profile);

}  // namespace ombrel::profile
