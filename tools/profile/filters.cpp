/*
 * Narrows a profile to the functions the user asked for, by regular expressions on their names.
 * Finished trees are rebuilt by apply_function_filters, while FilteringSliceObserver makes the
 * same choice for slices as they go by, before handing them to the next observer. Both ask a
 * FunctionMatcher and follow the same rules: hiding is tested before focus, a hidden frame's
 * callees pass to its caller, and a frame in focus brings along everything below it that is not
 * hidden.
 */
#include "filters.h"

#include <map>
#include <tuple>

#include "output.h"

namespace ombrel::profile {

// Focus "a" with hide "b" and "c" gives "function /a/, hiding /b/, hiding /c/"; no patterns give
// an empty string.
std::string FunctionFilters::describe() const {
  std::string text;
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  for (const auto& pattern : focus) add("function /" + pattern + "/");
  for (const auto& pattern : hide) add("hiding /" + pattern + "/");
  return text;
}

// The option's name is only there for the error message. No value is returned after fail, so fail
// must not return.
std::regex compile_pattern(const std::string& option, const std::string& pattern) {
  try {
    return std::regex(pattern, std::regex::ECMAScript | std::regex::optimize);
  } catch (const std::regex_error& error) {
    fail(option, pattern, std::string("not a valid regular expression: ") + error.what(), kUsage);
  }
}

// Compiles all patterns up front, so a malformed one is reported before any tree is touched.
FunctionMatcher::FunctionMatcher(const FunctionFilters& filters, const Names& names) : names_(names) {
  for (const auto& pattern : filters.focus) focus_.push_back(compile_pattern("--function", pattern));
  for (const auto& pattern : filters.hide) hide_.push_back(compile_pattern("--hide", pattern));
}

// A pattern may match anywhere in the name. The answer is remembered by address alone, so a cache
// must serve one pattern list only, and the regular expressions run once per address.
bool FunctionMatcher::matches(const std::vector<std::regex>& patterns, const FrameKey& key,
                              std::unordered_map<uint64_t, bool>& cache) const {
  if (patterns.empty()) return false;
  const auto [it, added] = cache.try_emplace(key.address, false);
  if (added) {
    const std::string& name = names_.name(key.address);
    for (const auto& pattern : patterns) {
      if (std::regex_search(name, pattern)) {
        it->second = true;
        break;
      }
    }
  }
  return it->second;
}

namespace {

constexpr uint32_t kNowhere = ~uint32_t{0};  // outside every re-rooted tree

// Rebuilds one thread's tree. Parents precede their children in the node
// table, so one pass in index order knows where each node's parent went.
void filter_thread(ThreadProfile& thread, const FunctionMatcher& matcher) {
  // With main > work > helper, focusing on work leaves main out and puts work under the root with
  // helper below it. Hiding work instead puts helper under main.
  const std::vector<TreeNode> old = std::move(thread.nodes);
  thread.nodes.assign(1, TreeNode{});
  // Where the callees of each old node attach in the new tree.
  std::vector<uint32_t> target(old.size(), kNowhere);
  // With a focus, nothing has a place until a focused frame opens a tree; otherwise the old root
  // maps to the new one.
  target[0] = matcher.focusing() ? kNowhere : 0;
  // Finds a new node by its parent and key. When two hidden callees of main both call helper, the
  // two helpers become one node with merged figures.
  std::map<std::tuple<uint32_t, FrameKind, uint64_t, uint64_t>, uint32_t> children;
  for (uint32_t n = 1; n < old.size(); ++n) {
    const TreeNode& node = old[n];
    const uint32_t parent = target[node.parent];
    if (matcher.hidden(node.key)) {
      target[n] = parent;
      // Its own time is its caller's; a thread's outermost frame has none.
      if (parent != kNowhere && parent != 0) thread.nodes[parent].stats.exclusive_ns += node.stats.exclusive_ns;
      continue;
    }
    uint32_t attach = parent;
    // Only a frame outside the kept trees can start one. A focused frame already inside stays
    // nested, so its time is not counted again at the root.
    if (attach == kNowhere) {
      if (!matcher.focused(node.key)) continue;
      attach = 0;
    }
    const auto [it, added] = children.try_emplace(
        std::make_tuple(attach, node.key.kind, node.key.address, node.key.tail_from), 0);
    if (added) {
      TreeNode fresh;
      fresh.key = node.key;
      fresh.parent = attach;
      fresh.depth = thread.nodes[attach].depth + 1;
      // The index the node is about to get. Its parent is already in the table, so parents still
      // precede their children.
      it->second = static_cast<uint32_t>(thread.nodes.size());
      thread.nodes.push_back(fresh);
    }
    thread.nodes[it->second].stats.merge(node.stats);
    target[n] = it->second;
  }

  // Per function from the new tree, as the builder counts it.
  std::map<std::pair<FrameKind, uint64_t>, uint32_t> ids;
  // The old function indices no longer fit. The key leaves out tail_from, so nodes differing only
  // in that share an entry.
  thread.functions.clear();
  for (uint32_t n = 1; n < thread.nodes.size(); ++n) {
    TreeNode& node = thread.nodes[n];
    const auto [it, added] = ids.try_emplace({node.key.kind, node.key.address}, 0);
    if (added) {
      it->second = static_cast<uint32_t>(thread.functions.size());
      thread.functions.push_back(FunctionStats{node.key.kind, node.key.address, {}});
    }
    node.function = it->second;
  }
  functions_from_tree(thread);
}

}  // namespace

Profile apply_function_filters(Profile profile, const FunctionFilters& filters, const Names& names) {
  if (filters.empty()) return profile;
  const FunctionMatcher matcher(filters, names);
  std::vector<ThreadProfile> threads = std::move(profile.threads);
  profile.threads.clear();
  for (auto& thread : threads) {
    filter_thread(thread, matcher);
    // Only the root is left, so nothing in this thread was in focus. With hiding alone, even an
    // emptied thread stays.
    if (matcher.focusing() && thread.nodes.size() == 1) continue;
    profile.threads.push_back(std::move(thread));
  }
  if (matcher.focusing() && profile.threads.empty()) {
    std::string patterns;
    for (const auto& pattern : filters.focus) patterns += (patterns.empty() ? "" : "|") + pattern;
    fail("--function", patterns, "matches no frame of the trace", kUsage);
  }
  return profile;
}

FilteringSliceObserver::FilteringSliceObserver(const FunctionFilters& filters, const Names& names,
                                               SliceObserver& next)
    : matcher_(filters, names), next_(next) {}

// Threads are told apart by address, so a ThreadProfile must stay in place while it is observed.
// The returned reference holds only until a later call grows the table.
const FilteringSliceObserver::NodeState& FilteringSliceObserver::state(const ThreadProfile& thread, uint32_t node) {
  if (thread_ != &thread) {
    thread_ = &thread;
    states_ = nullptr;
    for (auto& [owner, states] : by_thread_) {
      if (owner == &thread) states_ = &states;
    }
    if (!states_) states_ = &by_thread_.emplace_back(&thread, std::vector<NodeState>{}).second;
  }
  std::vector<NodeState>& states = *states_;
  // The tree may have grown since the last call.
  if (states.size() < thread.nodes.size()) states.resize(thread.nodes.size());
  // Judging the root first guarantees that the climb below ends.
  if (states[0].known == false) states[0] = NodeState{true, false, !matcher_.focusing()};
  // Up to the nearest node already judged, then down again: no recursion,
  // however deep the stack.
  std::vector<uint32_t> path;
  // If node 1 of the chain 0 > 1 > 2 > 3 is known and 3 is asked for, path holds 3, 2 and is
  // judged as 2, then 3.
  for (uint32_t n = node; !states[n].known; n = thread.nodes[n].parent) path.push_back(n);
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    const TreeNode& current = thread.nodes[*it];
    const NodeState& parent = states[current.parent];
    NodeState& s = states[*it];
    s.known = true;
    if (matcher_.hidden(current.key)) {
      // A hidden frame hands on its caller's focus but opens none itself, even when it matches a
      // focus pattern.
      s.in_focus = parent.in_focus;
      s.kept = false;
    } else {
      s.in_focus = parent.in_focus || matcher_.focused(current.key);
      s.kept = s.in_focus;
    }
  }
  return states[node];
}

void FilteringSliceObserver::opened(const ThreadProfile& thread, uint32_t node, uint32_t depth, uint64_t start_ns) {
  // A node's verdict does not change once known, so opened and slice agree on which frames go
  // through.
  if (state(thread, node).kept) next_.opened(thread, node, depth, start_ns);
}

void FilteringSliceObserver::slice(const Slice& slice) {
  if (state(*slice.thread, slice.node).kept) next_.slice(slice);
}

}  // namespace ombrel::profile
