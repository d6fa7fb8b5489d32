// A profile as text, every field of it, for tests that compare two builds
// of the same events: a difference shows where it is.
#pragma once

#include <sstream>
#include <string>

#include "call_tree.h"

namespace profile_testing {

// Writes one line per thread, node, function and open frame, with the values in a fixed order, so
// that two dumps can be compared as plain strings.
inline std::string dump(const ombrel::profile::Profile& profile) {
  using namespace ombrel::profile;
  std::ostringstream out;
  const auto stats = [&](const Stats& s) {
    out << s.calls << ' ' << s.inclusive_ns << ' ' << s.exclusive_ns << ' ' << s.min_ns << ' ' << s.max_ns << ' '
        << s.left_by_exception << ' ' << s.left_by_longjmp << ' ' << s.open_at_end;
  };
  // Hex stays set on a stream until it is changed back, so without the std::dec the counts written
  // next would come out in hex too. Kind 0 at address 0x401000 with a tail_from of 0 reads
  // "0:401000:0".
  const auto key = [&](const FrameKey& k) {
    out << static_cast<int>(k.kind) << ':' << std::hex << k.address << ':' << k.tail_from << std::dec;
  };
  out << "origin " << profile.origin_ns << " events " << profile.total_events << '\n';
  for (const auto& t : profile.threads) {
    out << "thread " << t.info.id << ' ' << t.name << ' ' << t.first_function << ' ' << t.first_ns << ' ' << t.last_ns
        << ' ' << t.events << " exc " << t.left_by_exception << " lj " << t.left_by_longjmp << " unmatched "
        << t.unmatched_events << " deep " << t.dropped_too_deep << '\n';
    // The position in the vector is part of the text, so the same nodes built in another order
    // give a different dump.
    for (size_t i = 0; i < t.nodes.size(); ++i) {
      const TreeNode& n = t.nodes[i];
      out << " node " << i << " parent " << n.parent << " depth " << n.depth << " function " << n.function << ' ';
      key(n.key);
      out << ' ';
      stats(n.stats);
      out << '\n';
    }
    for (const auto& f : t.functions) {
      out << " function " << static_cast<int>(f.kind) << ' ' << std::hex << f.address << std::dec << ' ';
      stats(f.stats);
      out << '\n';
    }
    for (const auto& k : t.open_at_end) {
      out << " open ";
      key(k);
      out << '\n';
    }
  }
  return out.str();
}

}  // namespace profile_testing
