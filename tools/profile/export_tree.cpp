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

}  // namespace ombrel::profile
