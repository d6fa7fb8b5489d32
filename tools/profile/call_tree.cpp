#include "call_tree.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "stack_model.h"
#include "symbols.h"

namespace ombrel::profile {

void Stats::merge(const Stats& other) {
  calls += other.calls;
  inclusive_ns += other.inclusive_ns;
  exclusive_ns += other.exclusive_ns;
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
  uint64_t start_event = 0;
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

}  // namespace

class ProfileBuilder::ThreadState {
 public:
  ThreadState(ProfileBuilder& builder, const ThreadInfo& info)
      : builder_(builder), model_(builder.options_.stack_limit) {
    profile.info = info;
    profile.nodes.push_back(TreeNode{});
    const auto& filters = builder.options_.filters;
    min_duration_ = filters.min_duration_ns;
    max_depth_ = filters.max_depth;
    overhead_ = builder.options_.overhead_ns_per_event;
  }

  ThreadProfile profile;
  bool selected = true;
  bool named = false;

  void add(std::span<const Event> events) {
    if (!selected) return;
    for (const Event& event : events) {
      if (!named) {
        name_after(event.function);
        if (!selected) return;
      }
      on(event);
    }
  }

  void finish() {
    model_.finish(*this);
    std::reverse(profile.open_at_end.begin(), profile.open_at_end.end());  // closed innermost first
  }

  void set_window(uint64_t from, uint64_t to) {
    window_from_ = from;
    window_to_ = to;
  }

  // The stack model's listener.
  model::Destination classify(uint64_t destination) const {
    if (builder_.symbols_ == nullptr) return {};
    return {model::Where::Unknown, model::non_local_by_name(builder_.symbols_->name(destination))};
  }
  void arriving(const model::Event&, ModelFrame*) {}
  void anomaly(model::Anomaly anomaly, const model::Event&) {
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
    frame.data.start_event = profile.events;
    uint32_t node = 0;
    Timing* parent = size == 0 ? nullptr : &frames[size - 1].data;
    const uint32_t parent_node = parent ? parent->node : 0;
    if ((!parent || parent_node != 0) && size < max_depth_) {
      const FrameKey key = key_of(frame);
      if (parent && parent->recent[0] && profile.nodes[parent->recent[0]].key == key) {
        node = parent->recent[0];
      } else if (parent && parent->recent[1] && profile.nodes[parent->recent[1]].key == key) {
        node = parent->recent[1];
      } else {
        node = lookup(parent_node, key, static_cast<uint32_t>(size + 1));
        if (parent) {
          parent->recent[parent->next_recent] = node;
          parent->next_recent ^= 1;
        }
      }
      ++active_[profile.nodes[node].function];
      if (builder_.observer_) builder_.observer_->opened(profile, node, static_cast<uint32_t>(size + 1), frame.opened_at);
    }
    frame.data.node = node;
  }

  void closed(const ModelFrame& frame, model::Ending ending, ModelFrame* top) {
    if (ending == model::Ending::OpenAtEnd) profile.open_at_end.push_back(key_of(frame));
    const uint64_t end = ending == model::Ending::OpenAtEnd ? profile.last_ns : now_;
    const Timing& timing = frame.data;
    const uint64_t start_ns = frame.opened_at;
    uint32_t function = 0;
    if (timing.node) {
      function = profile.nodes[timing.node].function;
      --active_[function];
    }
    if (ending == model::Ending::LeftByException) ++profile.left_by_exception;
    if (ending == model::Ending::LeftByLongjmp) ++profile.left_by_longjmp;
    if (start_ns > window_to_ || end < window_from_) return;
    uint64_t duration = std::min(end, window_to_) - std::max(start_ns, window_from_);
    if (overhead_ > 0) {
      const double cost = overhead_ * static_cast<double>(profile.events - timing.start_event);
      duration = cost >= static_cast<double>(duration) ? 0 : duration - static_cast<uint64_t>(std::llround(cost));
    }
    if (!timing.node || duration < min_duration_) return;
    const uint64_t exclusive = duration > timing.child_ns ? duration - timing.child_ns : 0;
    Stats& node = profile.nodes[timing.node].stats;
    node.add_call(duration, exclusive);
    Stats& total = profile.functions[function].stats;
    ++total.calls;
    total.exclusive_ns += exclusive;
    if (active_[function] == 0) total.inclusive_ns += duration;
    total.min_ns = std::min(total.min_ns, duration);
    total.max_ns = std::max(total.max_ns, duration);
    if (ending == model::Ending::LeftByException) {
      ++node.left_by_exception;
      ++total.left_by_exception;
    } else if (ending == model::Ending::LeftByLongjmp) {
      ++node.left_by_longjmp;
      ++total.left_by_longjmp;
    } else if (ending == model::Ending::OpenAtEnd) {
      ++node.open_at_end;
      ++total.open_at_end;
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
  void name_after(uint64_t function) {
    named = true;
    profile.first_function = function;
    builder_.name_thread(*this);
  }

  void on(const Event& event) {
    uint64_t t = event.time_ns;
    if (profile.events == 0) {
      profile.first_ns = t;
    } else if (t < profile.last_ns) {
      t = profile.last_ns;  // a clock going backwards must not make negative durations
    }
    profile.last_ns = t;
    now_ = t;
    ++profile.events;
    if (static_cast<uint8_t>(event.kind) > static_cast<uint8_t>(EventKind::CatchOrFinally)) {
      ++profile.unmatched_events;
      return;
    }
    model_.on(model::Event{static_cast<model::Probe>(event.kind), event.nested, event.async_entry,
                           event.live_activations, event.function, event.destination, t},
              *this);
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
      active_.push_back(0);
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
  std::vector<uint32_t> active_;
  uint64_t now_ = 0;
  uint64_t window_from_ = 0, window_to_ = std::numeric_limits<uint64_t>::max();
  uint64_t min_duration_;
  uint32_t max_depth_;
  double overhead_;
};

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
  if (profile.info.is_main) {
    base = "main";
  } else if (symbols_) {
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
  result.overhead_ns_per_event = options_.overhead_ns_per_event;
  for (auto& thread : threads_) {
    if (!thread->selected || !thread->named) continue;
    thread->finish();
    result.total_events += thread->profile.events;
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

}  // namespace ombrel::profile
