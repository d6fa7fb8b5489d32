#include <algorithm>

#include "exports.h"

namespace ombrel::profile {

namespace {

// Folded-stack readers split frames at ';' and lines at newlines.
std::string frame_name(std::string name) {
  std::replace_if(name.begin(), name.end(), [](char c) { return c == ';' || c == '\n' || c == '\r'; }, '_');
  return name;
}

}  // namespace

void write_folded_stacks(const Profile& profile, const Names& names, Output& out) {
  // Depth first with one path string that grows and shrinks with the walk:
  // a path per node held at once would take the sum of all path lengths,
  // the square of the depth on a deep stack.
  std::string path;
  std::vector<std::pair<uint32_t, size_t>> todo;  // node, length of its parent's path
  for (const auto& thread : profile.threads) {
    const ChildLists tree(thread);
    path = frame_name(thread.name);
    for (uint32_t c = tree.first(0); c; c = tree.next(c)) todo.emplace_back(c, path.size());
    while (!todo.empty()) {
      const auto [n, length] = todo.back();
      todo.pop_back();
      const auto& node = thread.nodes[n];
      path.resize(length);
      path += ';';
      path += frame_name(names.label(node.key));
      if (node.stats.exclusive_ns != 0) {
        out.write(path);
        out.write(" " + std::to_string(node.stats.exclusive_ns) + "\n");
      }
      for (uint32_t c = tree.first(n); c; c = tree.next(c)) todo.emplace_back(c, path.size());
    }
  }
}

}  // namespace ombrel::profile
