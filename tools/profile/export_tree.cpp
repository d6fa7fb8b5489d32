#include <unordered_map>
#include <vector>

#include "exports.h"

namespace ombrel::profile {

ChildLists::ChildLists(const ThreadProfile& thread) : first_(thread.nodes.size(), 0), next_(thread.nodes.size(), 0) {
  // Backwards, so that each list comes out in node order.
  for (size_t i = thread.nodes.size(); i-- > 1;) {
    const uint32_t parent = thread.nodes[i].parent;
    next_[i] = first_[parent];
    first_[parent] = static_cast<uint32_t>(i);
  }
}

namespace {

// A frame of the folded tree by what identifies it: its parent there and its key.
struct Child {
  uint32_t parent;
  FrameKey key;
  bool operator==(const Child&) const = default;
};
struct ChildHash {
  size_t operator()(const Child& c) const {
    uint64_t h = c.key.address * 0x9e3779b97f4a7c15ull;
    h ^= (c.key.tail_from + (uint64_t{c.parent} << 2 | static_cast<uint64_t>(c.key.kind))) * 0xc2b2ae3d27d4eb4full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

void shape_thread(ThreadProfile& thread, const StackShape& shape) {
  if (thread.nodes.empty()) return;
  const std::vector<TreeNode> old = std::move(thread.nodes);
  std::vector<TreeNode>& nodes = thread.nodes;
  nodes.assign(1, old[0]);
  // A node's parent always comes before it (the builder adds a node under
  // one it already has), so one pass in index order maps every node.
  std::vector<uint32_t> to(old.size(), 0);
  std::unordered_map<Child, uint32_t, ChildHash> folded;
  for (uint32_t n = 1; n < old.size(); ++n) {
    const TreeNode& node = old[n];
    const uint32_t parent = to[node.parent];
    const bool joins_parent = (shape.merge_recursion && parent != 0 && nodes[parent].key == node.key) ||
                              (shape.max_depth != 0 && nodes[parent].depth >= shape.max_depth);
    uint32_t target = parent;
    if (!joins_parent) {
      // Frames that become one path (the callees of every level of a
      // recursion) become one frame.
      const auto [at, added] = folded.try_emplace(Child{parent, node.key}, static_cast<uint32_t>(nodes.size()));
      target = at->second;
      if (added) {
        TreeNode frame;
        frame.key = node.key;
        frame.parent = parent;
        frame.depth = nodes[parent].depth + 1;
        frame.function = node.function;
        nodes.push_back(frame);
      }
    }
    to[n] = target;
    Stats& stats = nodes[target].stats;
    if (joins_parent) {
      // Its time lies inside the frame it joins, whose inclusive time holds
      // it already: it only becomes that frame's own.
      stats.exclusive_ns += node.stats.exclusive_ns;
    } else {
      stats.merge(node.stats);
    }
  }
}

}  // namespace

Profile shaped_stacks(Profile profile, const StackShape& shape) {
  if (shape.folds()) {
    for (auto& thread : profile.threads) shape_thread(thread, shape);
  }
  return profile;
}

}  // namespace ombrel::profile
