#include "call_tree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "stack_model.h"
#include "symbols.h"

namespace ombrel::profile {

void Stats::merge(const Stats& other) {
  calls += other.calls;
  inclusive_ns += other.inclusive_ns;
  exclusive_ns += other.exclusive_ns;
  on_cpu_ns += other.on_cpu_ns;
  min_ns = std::min(min_ns, other.min_ns);
  max_ns = std::max(max_ns, other.max_ns);
  left_by_exception += other.left_by_exception;
  left_by_longjmp += other.left_by_longjmp;
  open_at_end += other.open_at_end;
}

namespace {

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

uint64_t hash_child(uint32_t parent, const FrameKey& key) {
  return mix(key.address * 0x9e3779b97f4a7c15ULL ^ (uint64_t{parent} << 3 | static_cast<uint64_t>(key.kind)) ^
             key.tail_from * 0xbf58476d1ce4e5b9ULL);
}

// Child lookup by (parent node, key): the one hash probe per opened frame.
class NodeTable {
 public:
  NodeTable() : slots_(1024, 0) {}
  // Returns the node index, adding a node when the path is new.
  template <typename MakeNode>
  uint32_t find_or_add(std::vector<TreeNode>& nodes, uint32_t parent, const FrameKey& key, MakeNode make) {
    size_t mask = slots_.size() - 1;
    for (size_t i = hash_child(parent, key) & mask;; i = (i + 1) & mask) {
      const uint32_t slot = slots_[i];
      if (slot == 0) {
        const auto index = static_cast<uint32_t>(nodes.size());
        make(index);
        slots_[i] = index + 1;
        if (++used_ * 2 > slots_.size()) grow(nodes);
        return index;
      }
      const TreeNode& node = nodes[slot - 1];
      if (node.parent == parent && node.key == key) return slot - 1;
    }
  }

 private:
  void grow(const std::vector<TreeNode>& nodes) {
    std::vector<uint32_t> bigger(slots_.size() * 2, 0);
    const size_t mask = bigger.size() - 1;
    for (uint32_t slot : slots_) {
      if (!slot) continue;
      size_t i = hash_child(nodes[slot - 1].parent, nodes[slot - 1].key) & mask;
      while (bigger[i]) i = (i + 1) & mask;
      bigger[i] = slot;
    }
    slots_.swap(bigger);
  }
  std::vector<uint32_t> slots_;
  size_t used_ = 0;
};

// What the builder keeps per open frame, beside what the stack model keeps.
struct Timing {
  uint64_t child_ns = 0;
  uint64_t start_spent_ps = 0;  // the thread's probe cost so far when the frame opened
  uint32_t node = 0;  // 0: not recorded (too deep or thread filtered)
  // The last two children opened under this frame: loops alternate a few
  // callees, and this spares most of them the hash probe.
  uint32_t recent[2] = {0, 0};
  uint8_t next_recent = 0;
};

using Model = model::StackModel<Timing>;
using ModelFrame = Model::FrameType;

FrameKey key_of(const ModelFrame& frame) {
  switch (frame.kind) {
    case model::FrameKind::Activation: return {FrameKind::Function, frame.function, frame.tail_from};
    case model::FrameKind::Bracket: return {FrameKind::CallOut, frame.destination, 0};
    case model::FrameKind::TailOut: return {FrameKind::TailOut, frame.destination, frame.function};
  }
  return {};
}

static_assert(model::Ending::LeftByException > model::Ending::TailJump &&
                  model::Ending::LeftByLongjmp > model::Ending::TailJump &&
                  model::Ending::OpenAtEnd > model::Ending::TailJump,
              "closed() takes the endings after TailJump as the rare ones");

}  // namespace

// Each function's figures, summed over its nodes: a frame's node path is the
// stack of recorded frames below it, so a node with no ancestor of its
// function was an outermost activation, and only those count inclusive time.
void functions_from_tree(ThreadProfile& thread) {
  const auto& nodes = thread.nodes;
  // Children in index order (a node's parent is older than it).
  std::vector<uint32_t> first_child(nodes.size() + 1, 0);
  for (size_t n = 1; n < nodes.size(); ++n) ++first_child[nodes[n].parent + 1];
  for (size_t n = 1; n <= nodes.size(); ++n) first_child[n] += first_child[n - 1];
  std::vector<uint32_t> children(nodes.size());
  {
    std::vector<uint32_t> fill(first_child.begin(), first_child.end() - 1);
    for (uint32_t n = 1; n < nodes.size(); ++n) children[fill[nodes[n].parent]++] = n;
  }
  std::vector<uint32_t> active(thread.functions.size(), 0);
  std::vector<std::pair<uint32_t, bool>> walk = {{0, false}};  // (node, leaving)
  while (!walk.empty()) {
    const auto [n, leaving] = walk.back();
    walk.pop_back();
    if (n != 0) {
      const TreeNode& node = nodes[n];
      if (leaving) {
        --active[node.function];
        continue;
      }
      Stats counted = node.stats;
      if (active[node.function] != 0) counted.inclusive_ns = counted.on_cpu_ns = 0;
      thread.functions[node.function].stats.merge(counted);
      ++active[node.function];
      walk.push_back({n, true});
    }
    for (uint32_t c = first_child[n]; c < first_child[n + 1]; ++c) walk.push_back({children[c], false});
  }
}

class ProfileBuilder::ThreadState {
 public:
  ThreadState(ProfileBuilder& builder, const ThreadInfo& info, bool part = false)
      : builder_(builder), model_(builder.options_.stack_limit), part_(part) {
    profile.info = info;
    profile.nodes.push_back(TreeNode{});
    if (part_) {
      // The unknown stack below the part: one frame no event names, whose
      // node stands for the inherited frame now innermost.
      ModelFrame& below = model_.frames().emplace_back();
      below.function = kBelow;
      below.data.node = inherited_node(0);
    } else if (info.starts_inside) {
      model_.begin_inside();
    }
    const auto& filters = builder.options_.filters;
    min_duration_ = filters.min_duration_ns;
    max_depth_ = filters.max_depth;
    if (builder.observer_ != nullptr && info.off_cpu != nullptr && !info.off_cpu->spans().empty()) {
      off_ahead_ = info.off_cpu.get();
    }
    for (std::uint32_t kind = 0; kind < probes::kKindCount; ++kind) {
      const double ns = builder.options_.event_cost_ns[kind];
      cost_ps_[kind] = ns > 0 ? static_cast<uint64_t>(std::llround(ns * 1000)) : 0;
      compensating_ = compensating_ || cost_ps_[kind] != 0;
    }
  }

  ThreadProfile profile;
  bool selected = true;
  bool named = false;

  void add(std::span<const Event> events) {
    const size_t n = events.size();
    if (part_) {
      for (size_t i = 0; i < n; ++i) {
        if (failed_) return;
        if (i + 1 < n && call_out_returned_in_part(events[i], events[i + 1])) {
          ++i;
          continue;
        }
        on_in_part(events[i]);
      }
      return;
    }
    if (!selected) return;
    for (size_t i = 0; i < n; ++i) {
      const Event& event = events[i];
      if (!named) {
        name_after(event.function);
        if (!selected) return;
      }
      if (off_ahead_ != nullptr) [[unlikely]] show_off_cpu_before(event.time_ns);
      if (i + 1 < n && call_out_returned(event, events[i + 1])) {
        ++i;
        continue;
      }
      on(event);
    }
  }

  void finish() {
    model_.finish(*this);
    functions_from_tree(profile);
    std::reverse(profile.open_at_end.begin(), profile.open_at_end.end());  // closed innermost first
  }

  // The times off the processor that began before `t`, the next event's
  // time, go to the observer, each inside the frames open now.
  void show_off_cpu_before(uint64_t t) {
    const auto& spans = off_ahead_->spans();
    for (; next_off_ < spans.size() && spans[next_off_].from_ns < t; ++next_off_) {
      const OffSpan& span = spans[next_off_];
      if (profile.events == 0 || span.to_ns - span.from_ns < min_duration_) continue;
      if (span.to_ns < window_from_ || span.from_ns > window_to_) continue;
      const auto& frames = model_.frames();
      if (frames.size() >= max_depth_ || (!frames.empty() && frames.back().data.node == 0)) continue;
      builder_.observer_->off_cpu(OffCpuSlice{&profile, static_cast<uint32_t>(frames.size()), span.from_ns,
                                              span.to_ns, span.preempted, builder_.origin_.value_or(0)});
    }
    if (next_off_ == spans.size()) off_ahead_ = nullptr;
  }

  void set_window(uint64_t from, uint64_t to) {
    window_from_ = from;
    window_to_ = to;
  }

  // The stack model's listener.
  model::Destination classify(uint64_t destination) const {
    if (builder_.symbols_ == nullptr) return {};
    return {model::Where::Unknown, builder_.non_local(destination)};
  }
  void arriving(const model::Event&, ModelFrame*) {}
  void anomaly(model::Anomaly anomaly, const model::Event&) {
    if (part_) {
      // Within a part an anomaly may only mean that the frame the event
      // acts on lies below the part's start. A frame too deep for the part's
      // stack (which holds one frame for the unknown stack below it) depends
      // on how deep that is.
      if (anomaly == model::Anomaly::TooDeep || anomaly != expected_anomaly_) failed_ = true;
      return;
    }
    if (anomaly == model::Anomaly::TooDeep) {
      ++profile.dropped_too_deep;
    } else {
      ++profile.unmatched_events;
    }
  }

  // The key comes from the model's frame and the node is found in place: a
  // key built in memory by the caller and read back whole stalls store
  // forwarding, which showed as the builder's hottest instruction.
  void opened(ModelFrame& frame) {
    auto& frames = model_.frames();
    const size_t size = frames.size() - 1;  // below the new frame
    frame.data.start_spent_ps = spent_ps_;
    uint32_t node = 0;
    Timing* parent = size == 0 ? nullptr : &frames[size - 1].data;
    if ((!parent || parent->node != 0) && size < max_depth_) {
      node = child_node(parent, key_of(frame), static_cast<uint32_t>(size + 1));
      if (builder_.observer_) builder_.observer_->opened(profile, node, static_cast<uint32_t>(size + 1), frame.opened_at);
    }
    frame.data.node = node;
  }

  // Per-function figures are not kept here but summed from the tree at the
  // end (functions_from_tree): the close of a frame touches its node alone.
  void closed(const ModelFrame& frame, model::Ending ending, ModelFrame* top) {
    uint64_t end = now_;
    if (ending >= model::Ending::LeftByException) [[unlikely]] {
      if (ending == model::Ending::OpenAtEnd) {
        profile.open_at_end.push_back(key_of(frame));
        end = profile.last_ns;
      } else if (ending == model::Ending::LeftByException) {
        ++profile.left_by_exception;
      } else {
        ++profile.left_by_longjmp;
      }
    }
    const Timing& timing = frame.data;
    uint64_t duration = 0;
    if (!measured(frame.opened_at, end, timing.start_spent_ps, duration) || !timing.node) return;
    const uint64_t exclusive = duration > timing.child_ns ? duration - timing.child_ns : 0;
    Stats& node = profile.nodes[timing.node].stats;
    node.add_call(duration, exclusive, on_cpu(frame.opened_at, end, duration));
    if (ending >= model::Ending::LeftByException) [[unlikely]] {
      if (ending == model::Ending::LeftByException) {
        ++node.left_by_exception;
      } else if (ending == model::Ending::LeftByLongjmp) {
        ++node.left_by_longjmp;
      } else {
        ++node.open_at_end;
      }
    }
    if (top) top->data.child_ns += duration;
    if (builder_.observer_) {
      builder_.observer_->slice(Slice{&profile, key_of(frame), static_cast<uint32_t>(model_.frames().size()),
                                      end - duration, end, ending == model::Ending::LeftByException,
                                      ending == model::Ending::OpenAtEnd, builder_.origin_.value_or(0), timing.node,
                                      ending == model::Ending::LeftByLongjmp});
    }
  }

 private:
  // The frame's time within the window, less what the probes of the
  // events since it opened cost, each at its own kind's cost (a handler
  // block's probe, which walks the stack, costs hundreds of times an
  // entry's); false when it counts for nothing (outside the window or
  // shorter than the minimum).
  bool measured(uint64_t start_ns, uint64_t end_ns, uint64_t start_spent_ps, uint64_t& duration) const {
    if (start_ns > window_to_ || end_ns < window_from_) return false;
    duration = std::min(end_ns, window_to_) - std::max(start_ns, window_from_);
    if (compensating_) [[unlikely]] {
      const uint64_t cost = (spent_ps_ - start_spent_ps + 500) / 1000;
      duration = cost >= duration ? 0 : duration - cost;
    }
    return duration >= min_duration_;
  }

  // Of a frame's measured `duration` from `start_ns` to `end_ns`, the time
  // on the processor: less the thread's times off it within the window.
  uint64_t on_cpu(uint64_t start_ns, uint64_t end_ns, uint64_t duration) const {
    const OffCpuTimeline* off = profile.info.off_cpu.get();
    if (off == nullptr) return duration;
    const uint64_t away = off->within(std::max(start_ns, window_from_), std::min(end_ns, window_to_));
    return away >= duration ? 0 : duration - away;
  }

  // The node of the frame with `key` opened on `parent` (null: the thread's
  // outermost), made when the path is new.
  [[gnu::always_inline]] uint32_t child_node(Timing* parent, FrameKey key, uint32_t depth) {
    if (parent) {
      if (parent->recent[0] && profile.nodes[parent->recent[0]].key == key) return parent->recent[0];
      if (parent->recent[1] && profile.nodes[parent->recent[1]].key == key) return parent->recent[1];
    }
    return new_child_node(parent, key, depth);
  }
  [[gnu::noinline]] uint32_t new_child_node(Timing* parent, FrameKey key, uint32_t depth) {
    const uint32_t node = lookup(parent ? parent->node : 0, key, depth);
    if (parent) {
      parent->recent[parent->next_recent] = node;
      parent->next_recent ^= 1;
    }
    return node;
  }

  static model::Event model_event(const Event& event, uint64_t stamp) {
    return model::Event{event.kind, event.nested, event.async_entry,
                        event.live_activations, event.function, event.destination, stamp};
  }

  // A call out that returned at once (StackModel::call_out_returned), counted
  // as opened() and closed() would count its bracket, with no frame made.
  [[gnu::always_inline]] bool call_out_returned(const Event& start, const Event& end) {
    if (start.kind != probes::Kind::Start || end.kind != probes::Kind::End || builder_.observer_) return false;
    if (!model_.call_out_returned(model_event(start, 0), model_event(end, 0), *this)) return false;
    take(start);
    const uint64_t opened_at = now_;
    const uint64_t start_spent_ps = spent_ps_;
    auto& frames = model_.frames();
    Timing& below = frames.back().data;
    const size_t size = frames.size();  // below the call out
    uint32_t node = 0;
    if (below.node != 0 && size < max_depth_) {
      node = child_node(&below, FrameKey{FrameKind::CallOut, start.destination, 0}, static_cast<uint32_t>(size + 1));
    }
    take(end);
    uint64_t duration = 0;
    if (!node || !measured(opened_at, now_, start_spent_ps, duration)) return true;
    profile.nodes[node].stats.add_call(duration, duration, on_cpu(opened_at, now_, duration));
    below.child_ns += duration;
    return true;
  }

  // The same within a part, where on_in_part() would take both events as
  // on() does: a frame of the part's own is innermost, and neither event
  // fails the part.
  bool call_out_returned_in_part(const Event& start, const Event& end) {
    if (model_.frames().size() < 2 || start.async_entry || end.async_entry) return false;
    if (!call_out_returned(start, end)) return false;
    deepest_ = std::max(deepest_, model_.frames().size());
    return true;
  }

  void name_after(uint64_t function) {
    named = true;
    profile.first_function = function;
    builder_.name_thread(*this);
  }

  // Counts the event and makes its time the thread's now, held at the last
  // event's when the clock goes backwards, so that no duration is negative.
  // False for an event of a kind no frame knows, counted as unmatched.
  bool take(const Event& event) {
    uint64_t t = event.time_ns;
    if (profile.events == 0) {
      profile.first_ns = t;
    } else if (t < profile.last_ns) {
      t = profile.last_ns;
    }
    profile.last_ns = t;
    now_ = t;
    ++profile.events;
    if (static_cast<uint8_t>(event.kind) > static_cast<uint8_t>(probes::Kind::CatchOrFinally)) {
      ++profile.unmatched_events;
      return false;
    }
    spent_ps_ += cost_ps_[probes::index(event.kind)];
    return true;
  }

  void on(const Event& event) {
    if (!take(event)) return;
    model_.on(model_event(event, now_), *this);
  }

  uint32_t lookup(uint32_t parent_node, const FrameKey& key, uint32_t depth) {
    return table_.find_or_add(profile.nodes, parent_node, key, [&](uint32_t) {
      TreeNode node;
      node.key = key;
      node.parent = parent_node;
      node.depth = depth;
      node.function = function_index(key);
      profile.nodes.push_back(node);
    });
  }

  uint32_t function_index(const FrameKey& key) {
    const auto [it, added] = function_ids_.try_emplace({key.kind, key.address}, 0);
    if (added) {
      it->second = static_cast<uint32_t>(profile.functions.size());
      profile.functions.push_back(FunctionStats{key.kind, key.address, {}});
    }
    return it->second;
  }

  struct KindAddress {
    FrameKind kind;
    uint64_t address;
    bool operator<(const KindAddress& o) const {
      return kind != o.kind ? kind < o.kind : address < o.address;
    }
  };

  ProfileBuilder& builder_;
  Model model_;
  NodeTable table_;
  std::map<KindAddress, uint32_t> function_ids_;
  uint64_t now_ = 0;
  uint64_t window_from_ = 0, window_to_ = std::numeric_limits<uint64_t>::max();
  uint64_t min_duration_;
  uint32_t max_depth_;
  // Per event kind, in picoseconds so that parts add up exactly; spent_ps_
  // sums them over the thread's events so far.
  uint64_t cost_ps_[probes::kKindCount] = {};
  uint64_t spent_ps_ = 0;
  bool compensating_ = false;
  // Times off the processor still to show an observer, from next_off_ on;
  // null once there are none.
  const OffCpuTimeline* off_ahead_ = nullptr;
  size_t next_off_ = 0;

  // Building a part (see ProfileBuilder::Part).
 public:
  void on_in_part(const Event& event);
  bool absorb(ThreadState& part);
  bool failed() const { return failed_; }

 private:
  static constexpr uint64_t kBelow = ~uint64_t{0};
  static constexpr uint32_t kNoFunction = ~uint32_t{0};
  // What the part took for granted about an inherited frame, `depth`
  // frames below the part's start counted from its innermost (0), and
  // the close it made of it.
  enum class Match : uint8_t {
    Frame,       // its kind and function
    Kind,        // its kind only
    NotTailOut,  // not outside code reached by a tail jump, or no frame at all
  };
  struct Inherited {
    uint32_t depth;
    model::FrameKind kind;
    Match match;
    uint64_t function;
    bool closes;
    model::Ending ending = model::Ending::Normal;
    uint64_t time_ns = 0, event = 0, spent_ps = 0, child_ns = 0;
  };
  uint32_t inherited_node(uint32_t depth) {
    if (depth == inherited_nodes_.size()) {
      inherited_nodes_.push_back(static_cast<uint32_t>(profile.nodes.size()));
      TreeNode node;
      node.function = kNoFunction;
      profile.nodes.push_back(node);
    }
    return inherited_nodes_[depth];
  }
  void assume(model::FrameKind kind, uint64_t function, Match match = Match::Frame) {
    if (!inherited_.empty()) {
      const Inherited& last = inherited_.back();
      if (!last.closes && last.depth == popped_ && last.kind == kind && last.match == match &&
          last.function == function) {
        return;  // loops at the part's start repeat the same
      }
    }
    inherited_.push_back(Inherited{popped_, kind, match, function, false});
  }
  void close_inherited(model::FrameKind kind, uint64_t function, model::Ending ending) {
    ModelFrame& below = model_.frames().front();
    inherited_.push_back(Inherited{popped_, kind, Match::Frame, function, true, ending, now_, profile.events,
                                   spent_ps_, below.data.child_ns});
    ++popped_;
    below.data = Timing{};
    below.data.node = inherited_node(popped_);
  }

  bool part_ = false;
  bool failed_ = false;
  model::Anomaly expected_anomaly_ = model::Anomaly::TooDeep;  // none: TooDeep always fails
  uint32_t popped_ = 0;                  // inherited frames closed so far
  std::vector<uint32_t> inherited_nodes_;  // per depth, the node standing for that frame
  std::vector<Inherited> inherited_;
  uint64_t first_raw_ns_ = 0;
  size_t deepest_ = 0;  // frames above the unknown stack, at most
};

// Like on(), for a part: events that act on the innermost inherited frame
// are taken on trust, and what they take for granted is kept for the join
// to check; anything that would need more of the stack below fails the part.
void ProfileBuilder::ThreadState::on_in_part(const Event& event) {
  if (event.nested || event.async_entry || event.function == kBelow) {
    failed_ = true;  // a signal handler's events depend on what was pending before the part
    return;
  }
  if (profile.events == 0) {
    first_raw_ns_ = event.time_ns;
    profile.first_function = event.function;
  }
  if (!take(event)) return;
  const uint64_t t = now_;
  using model::FrameKind;
  auto& frames = model_.frames();
  const model::Event e{event.kind, false, false, event.live_activations,
                       event.function, event.destination, t};
  const bool due = model_.entry_due().has_value();
  if (frames.size() == 1 && !due) {
    switch (event.kind) {
      case probes::Kind::Enter:
        assume(FrameKind::TailOut, 0, Match::NotTailOut);  // outside code innermost would end first
        break;
      case probes::Kind::Exit:
        close_inherited(FrameKind::Activation, event.function, model::Ending::Normal);
        return;
      case probes::Kind::BackStop:
        assume(FrameKind::Activation, event.function);
        return;
      case probes::Kind::Start:
        assume(FrameKind::Activation, event.function);
        expected_anomaly_ = model::Anomaly::StartNotInnermost;
        model_.on(e, *this);
        expected_anomaly_ = model::Anomaly::TooDeep;
        // setjmp would mark the inherited activation.
        if (frames.size() > 1 && frames.back().non_local == model::NonLocal::SetJump) failed_ = true;
        deepest_ = std::max(deepest_, frames.size() - 1);
        return;
      case probes::Kind::End:
        close_inherited(FrameKind::Bracket, event.function, model::Ending::Normal);
        return;
      case probes::Kind::TailMerge:
        close_inherited(FrameKind::Activation, event.function, model::Ending::TailJump);
        expected_anomaly_ = model::Anomaly::TailJumpNotInnermost;
        model_.on(e, *this);
        expected_anomaly_ = model::Anomaly::TooDeep;
        deepest_ = std::max(deepest_, frames.size() - 1);
        return;
      case probes::Kind::CatchOrFinally:
        failed_ = true;  // it counts activations from the bottom of the stack
        return;
    }
  } else if ((frames.size() == 1 && due) || (frames.size() == 2 && frames[1].kind == FrameKind::TailOut)) {
    // Outside code right above the unknown stack ends at the next event
    // unless an activation called it.
    assume(FrameKind::Activation, 0, Match::Kind);
  }
  if (event.kind == probes::Kind::End && frames.back().non_local == model::NonLocal::LongJump) {
    failed_ = true;  // setjmp's second return may land below
    return;
  }
  if (event.kind == probes::Kind::CatchOrFinally && event.live_activations != 0) {
    failed_ = true;
    return;
  }
  model_.on(e, *this);
  deepest_ = std::max(deepest_, frames.size() - 1);
}

// Joins `part` onto this thread's events: checks what it took for granted
// against the frames open here, closes the inherited frames it closed,
// merges its tree under the frames it started from and continues from its
// stack. False, before changing anything but the thread's name, when a
// check fails.
bool ProfileBuilder::ThreadState::absorb(ThreadState& part) {
  if (part.failed_) return false;
  if (part.profile.events == 0) return true;
  if (!named) name_after(part.profile.first_function);
  if (!selected) return true;
  auto& frames = model_.frames();
  const size_t depth = frames.size();
  if (model_.entry_due()) return false;
  for (const ModelFrame& frame : frames) {
    if (frame.async || frame.data.node == 0) return false;
  }
  if (profile.events != 0 && part.first_raw_ns_ < profile.last_ns) return false;
  if (depth + part.deepest_ > builder_.options_.stack_limit) return false;
  for (const Inherited& in : part.inherited_) {
    if (in.depth >= depth) {
      if (in.match == Match::NotTailOut) continue;
      return false;
    }
    const ModelFrame& frame = frames[depth - 1 - in.depth];
    switch (in.match) {
      case Match::Frame:
        if (frame.kind != in.kind || frame.function != in.function) return false;
        break;
      case Match::Kind:
        if (frame.kind != in.kind) return false;
        break;
      case Match::NotTailOut:
        if (frame.kind == model::FrameKind::TailOut) return false;
        break;
    }
    if (in.closes && frame.non_local == model::NonLocal::LongJump) return false;
  }

  // The part's tree under the frames it started from, in the order its
  // nodes were made, which is the order adding its events makes them in.
  std::vector<uint32_t> node_map(part.profile.nodes.size(), 0);
  for (size_t d = 0; d < part.inherited_nodes_.size(); ++d) {
    node_map[part.inherited_nodes_[d]] = d < depth ? frames[depth - 1 - d].data.node : 0;
  }
  for (size_t i = 1; i < part.profile.nodes.size(); ++i) {
    const TreeNode& node = part.profile.nodes[i];
    if (node.function == kNoFunction) continue;
    const uint32_t parent = node_map[node.parent];
    const uint32_t mapped = lookup(parent, node.key, profile.nodes[parent].depth + 1);
    node_map[i] = mapped;
    profile.nodes[mapped].stats.merge(node.stats);
  }

  // The inherited frames it closed, in order, as their events would have.
  const uint64_t offset = profile.events;
  const uint64_t spent_offset = spent_ps_;
  for (const Inherited& in : part.inherited_) {
    if (!in.closes) continue;
    ModelFrame& frame = frames.back();
    frame.data.child_ns += in.child_ns;
    now_ = in.time_ns;
    profile.events = offset + in.event;
    spent_ps_ = spent_offset + in.spent_ps;
    closed(frame, in.ending, frames.size() > 1 ? &frames[frames.size() - 2] : nullptr);
    frames.pop_back();
  }

  // Its open frames continue on what is left open here.
  auto& local = part.model_.frames();
  if (!frames.empty()) frames.back().data.child_ns += local.front().data.child_ns;
  std::vector<ModelFrame> stack = std::move(frames);
  for (size_t i = 1; i < local.size(); ++i) {
    ModelFrame frame = local[i];
    frame.data.node = node_map[frame.data.node];
    frame.data.start_spent_ps += spent_offset;
    frame.data.recent[0] = frame.data.recent[1] = 0;
    stack.push_back(frame);
  }
  model_ = std::move(part.model_);
  model_.frames() = std::move(stack);

  if (offset == 0) profile.first_ns = part.profile.first_ns;
  profile.events = offset + part.profile.events;
  spent_ps_ = spent_offset + part.spent_ps_;
  profile.last_ns = part.profile.last_ns;
  now_ = part.now_;
  profile.unmatched_events += part.profile.unmatched_events;
  profile.dropped_too_deep += part.profile.dropped_too_deep;
  profile.left_by_exception += part.profile.left_by_exception;
  profile.left_by_longjmp += part.profile.left_by_longjmp;
  return true;
}

ProfileBuilder::Part::Part(std::unique_ptr<ThreadState> state) : state_(std::move(state)) {}
ProfileBuilder::Part::~Part() = default;
void ProfileBuilder::Part::add(std::span<const Event> events) { state_->add(events); }
bool ProfileBuilder::Part::joinable() const { return !state_->failed(); }

bool ProfileBuilder::can_build_in_parts() const {
  return observer_ == nullptr && options_.filters.max_depth == std::numeric_limits<uint32_t>::max() &&
         origin_.has_value();
}

std::unique_ptr<ProfileBuilder::Part> ProfileBuilder::start_part(const ThreadInfo& thread) {
  auto state = std::make_unique<ThreadState>(*this, thread, true);
  apply_window(*state);
  return std::unique_ptr<Part>(new Part(std::move(state)));
}

bool ProfileBuilder::join(const ThreadInfo& thread, Part& part) {
  return state_for(thread).absorb(*part.state_);
}

model::NonLocal ProfileBuilder::non_local(uint64_t destination) {
  std::lock_guard lock(symbols_mutex_);
  const auto [it, added] = non_local_.try_emplace(destination, model::NonLocal::None);
  if (added) it->second = model::non_local_by_name(symbols_->name(destination));
  return it->second;
}

ProfileBuilder::ProfileBuilder(BuildOptions options, const Symbolizer* symbols, SliceObserver* observer)
    : options_(std::move(options)), symbols_(symbols), observer_(observer) {}

ProfileBuilder::~ProfileBuilder() = default;

void ProfileBuilder::set_origin(uint64_t origin_ns) {
  origin_ = origin_ns;
  for (auto& thread : threads_) apply_window(*thread);
}

void ProfileBuilder::apply_window(ThreadState& thread) {
  const uint64_t origin = origin_.value_or(0);
  const auto& filters = options_.filters;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t from = filters.from_ns > max - origin ? max : origin + filters.from_ns;
  const uint64_t to = filters.to_ns > max - origin ? max : origin + filters.to_ns;
  thread.set_window(from, to);
}

ProfileBuilder::ThreadState& ProfileBuilder::state_for(const ThreadInfo& thread) {
  if (last_ && last_->profile.info.id == thread.id) return *last_;
  auto [it, added] = by_id_.try_emplace(thread.id, nullptr);
  if (added) {
    threads_.push_back(std::make_unique<ThreadState>(*this, thread));
    it->second = threads_.back().get();
    apply_window(*it->second);
  }
  last_ = it->second;
  return *last_;
}

void ProfileBuilder::add(const ThreadInfo& thread, std::span<const Event> events) {
  if (events.empty()) return;
  if (!origin_) set_origin(events.front().time_ns);
  state_for(thread).add(events);
}

namespace {

// "Thread_no_2(void*)" names its thread "Thread_no_2": the parameter list
// says nothing a reader of thread names needs.
std::string routine_name(std::string name) {
  if (name.empty() || name.back() != ')') return name;
  int depth = 0;
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) return i == 0 ? name : name.substr(0, i);
  }
  return name;
}

}  // namespace

void ProfileBuilder::name_thread(ThreadState& thread) {
  ThreadProfile& profile = thread.profile;
  std::string base;
  if (!profile.info.given_name.empty()) {
    base = profile.info.given_name;
  } else if (profile.info.is_main) {
    base = "main";
  } else if (symbols_) {
    std::lock_guard lock(symbols_mutex_);
    base = routine_name(symbols_->name(profile.first_function));
  } else {
    base = "thread " + std::to_string(profile.info.id);
  }
  std::string name = base;
  for (int n = 2; !names_.insert(name).second; ++n) name = base + " #" + std::to_string(n);
  profile.name = name;
  const auto& wanted = options_.filters.threads;
  thread.selected = wanted.empty() || std::any_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
                      return w == name || w == base || w == std::to_string(profile.info.id);
                    });
}

Profile ProfileBuilder::finish() {
  Profile result;
  result.origin_ns = origin_.value_or(0);
  result.event_cost_ns = options_.event_cost_ns;
  for (auto& thread : threads_) {
    if (!thread->selected || !thread->named) continue;
    thread->finish();
    result.total_events += thread->profile.events;
    result.off_cpu = result.off_cpu || thread->profile.info.off_cpu != nullptr;
    result.threads.push_back(std::move(thread->profile));
  }
  threads_.clear();
  by_id_.clear();
  last_ = nullptr;
  return result;
}

std::vector<FunctionStats> merge_functions(const Profile& profile) {
  std::map<std::pair<FrameKind, uint64_t>, FunctionStats> merged;
  for (const auto& thread : profile.threads) {
    for (const auto& function : thread.functions) {
      auto [it, added] = merged.try_emplace({function.kind, function.address}, function);
      if (!added) it->second.stats.merge(function.stats);
    }
  }
  std::vector<FunctionStats> result;
  for (auto& [key, value] : merged) result.push_back(value);
  return result;
}

bool compensates(const EventCosts& costs) {
  return std::any_of(costs.begin(), costs.end(), [](double ns) { return ns > 0; });
}

std::string describe_compensation(const EventCosts& costs) {
  if (!compensates(costs)) return "";
  char text[64];
  if (std::all_of(costs.begin(), costs.end(), [&](double ns) { return ns == costs[0]; })) {
    std::snprintf(text, sizeof text, "%.1f ns per recorded event", costs[0]);
    return text;
  }
  // The kinds' short names, as `ombrel info` prints them.
  static constexpr const char* kNames[] = {
#define OMBREL_PROBE_KIND(number, probe, kind, arguments, site_word, event_word) #event_word,
#include "probes/probe_kinds.def"
#undef OMBREL_PROBE_KIND
  };
  static_assert(std::size(kNames) == probes::kKindCount);
  std::string out;
  for (std::uint32_t kind = 0; kind < probes::kKindCount; ++kind) {
    std::snprintf(text, sizeof text, "%s%s %.1f ns", kind ? ", " : "", kNames[kind], costs[kind]);
    out += text;
  }
  return out;
}

}  // namespace ombrel::profile
