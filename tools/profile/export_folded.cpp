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

std::string folded_stacks(const Profile& profile, const Names& names) {
  std::string out;
  for (const auto& thread : profile.threads) {
    std::vector<std::string> paths(thread.nodes.size());
    paths[0] = frame_name(thread.name);
    // Parents precede their children in the node table.
    for (size_t i = 1; i < thread.nodes.size(); ++i) {
      const auto& node = thread.nodes[i];
      paths[i] = paths[node.parent] + ";" + frame_name(names.label(node.key));
      if (node.stats.exclusive_ns == 0) continue;
      out += paths[i];
      out += ' ';
      out += std::to_string(node.stats.exclusive_ns);
      out += '\n';
    }
  }
  return out;
}

}  // namespace ombrel::profile
