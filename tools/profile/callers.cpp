/*
 * Builds, for one function, two merged trees from the threads' call trees: the paths that lead to
 * it, read outwards, and what it called, read inwards. find_callers picks the functions whose
 * names match and has callers_of make a view of each. callers_of seeds both trees with a root line
 * and then lets add_thread walk each thread the function ran on. The threads share one pair of
 * line indexes, so equal paths from different threads add up on one line. write_callers prints the
 * finished views, ordering siblings through children_by_time.
 */
#include "callers.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "common/printable.h"
#include "filters.h"
#include "output.h"
#include "report.h"

namespace ombrel::profile {

namespace {

// Merges lines by (parent, frame) or (parent, thread), so that one path is
// one line however many tree nodes or threads it came from.
class Lines {
 public:
  // The vector must already hold node 0, since add reads the parent's depth from it.
  explicit Lines(std::vector<CallersNode>& nodes) : nodes_(nodes) {}
  uint32_t frame(uint32_t parent, const FrameKey& key, bool recursion) {
    // tail_from is part of the key, so a frame entered by a call and the same frame entered by a
    // tail jump get separate lines. The 0 is a placeholder that the next line replaces with the
    // new index.
    const auto [it, added] = frames_.try_emplace({parent, key.kind, key.address, key.tail_from}, 0);
    if (added) it->second = add(parent, CallersNode{key, {}, parent, 0, recursion, {}});
    return it->second;
  }
  uint32_t thread(uint32_t parent, const std::string& name) {
    // Keyed by name, so under one parent two threads of the same name share a line.
    const auto [it, added] = threads_.try_emplace({parent, name}, 0);
    if (added) it->second = add(parent, CallersNode{{}, name, parent, 0, false, {}});
    return it->second;
  }

 private:
  // push_back may move the nodes, so callers keep indexes across calls, never references.
  uint32_t add(uint32_t parent, CallersNode node) {
    node.depth = nodes_[parent].depth + 1;
    nodes_.push_back(std::move(node));
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  std::vector<CallersNode>& nodes_;
  std::map<std::tuple<uint32_t, FrameKind, uint64_t, uint64_t>, uint32_t> frames_;
  std::map<std::pair<uint32_t, std::string>, uint32_t> threads_;
};

struct Children {
  std::vector<uint32_t> first, list;  // list[first[n] .. first[n + 1]) are n's children
};

// Each node's children in index order (parents come before their children);
// nodes that never ran (a time window can leave such) are left out.
Children children_of(const std::vector<TreeNode>& nodes) {
  Children c;
  // Counts go one slot to the right so that the running sum turns them into start offsets. With
  // nodes 1, 2, 3 having parents 0, 0, 1, the counts 0 2 1 0 0 become 0 2 3 3 3: node 0 owns
  // list[0..2), node 1 owns list[2..3), and the others own nothing.
  c.first.assign(nodes.size() + 1, 0);
  for (size_t n = 1; n < nodes.size(); ++n) {
    if (nodes[n].stats.calls) ++c.first[nodes[n].parent + 1];
  }
  for (size_t n = 1; n <= nodes.size(); ++n) c.first[n] += c.first[n - 1];
  c.list.resize(c.first.back());
  // The next free place in each node's range; a copy, because first must keep the starts.
  std::vector<uint32_t> fill(c.first.begin(), c.first.end() - 1);
  for (uint32_t n = 1; n < nodes.size(); ++n) {
    if (nodes[n].stats.calls) c.list[fill[nodes[n].parent]++] = n;
  }
  return c;
}

// Adds one thread's figures to both trees. The walk keeps its own stack instead of recursing, so a
// very deep call tree does not use up the native one.
void add_thread(const ThreadProfile& thread, FrameKind kind, uint64_t address, bool name_thread, Lines& from,
                std::vector<CallersNode>& called_from, Lines& below, std::vector<CallersNode>& callees) {
  const auto& nodes = thread.nodes;
  // Node 0 has no key, only default values, so it is ruled out explicitly rather than by
  // comparison.
  const auto is_it = [&](uint32_t n) { return n != 0 && nodes[n].key.kind == kind && nodes[n].key.address == address; };
  const Children children = children_of(nodes);
  // Depth first, so that what is open around a node is known: `open[line]`
  // counts the activations counted on that line that are open, `below_of[n]`
  // is where node n went in the callees tree (0 outside every activation).
  std::vector<uint32_t> open;
  std::vector<uint32_t> below_of(nodes.size(), 0);
  // True for a node that is an activation of the function or lies below one. Parents are visited
  // first, so the parent's entry is final when a child reads it.
  std::vector<bool> inside(nodes.size(), false);
  std::vector<std::vector<uint32_t>> lines_of;  // per open activation, the lines it counted on
  std::vector<std::pair<uint32_t, bool>> walk = {{0, false}};  // (node, leaving)
  while (!walk.empty()) {
    const auto [n, leaving] = walk.back();
    walk.pop_back();
    if (leaving) {
      // Everything below the activation has been walked by now, so its lines stop counting as
      // open. Activations nest, which makes the last entry the one being left.
      for (uint32_t line : lines_of.back()) --open[line];
      lines_of.pop_back();
      continue;
    }
    if (n != 0) {
      const TreeNode& node = nodes[n];
      const uint32_t parent = node.parent;
      if (is_it(n) && !inside[parent]) {
        below_of[n] = 0;
        callees[0].stats.merge(node.stats);
      } else if (inside[parent]) {
        below_of[n] = below.frame(below_of[parent], node.key, false);
        // Inclusive time needs no correction here: nodes sharing a line lie equally deep below
        // their outermost activations, so none contains another.
        callees[below_of[n]].stats.merge(node.stats);
      }
      inside[n] = inside[parent] || is_it(n);
      if (is_it(n)) {
        // Its path, from the function outwards, up to the thread's start or
        // to the nearest outer activation of the function.
        std::vector<uint32_t> counted = {0};
        for (uint32_t at = n;;) {
          const uint32_t up = nodes[at].parent;
          if (up == 0) {
            if (name_thread) counted.push_back(from.thread(counted.back(), thread.name));
            break;
          }
          counted.push_back(from.frame(counted.back(), nodes[up].key, is_it(up)));
          if (is_it(up)) break;
          at = up;
        }
        // The loop above may have added lines; they start with nothing open.
        if (open.size() < called_from.size()) open.resize(called_from.size(), 0);
        for (uint32_t line : counted) {
          Stats figures = node.stats;
          if (open[line]) figures.inclusive_ns = 0;
          called_from[line].stats.merge(figures);
          ++open[line];
        }
        lines_of.push_back(std::move(counted));
        // Pushed before the children, so it is popped only after their whole subtrees.
        walk.push_back({n, true});
      }
    }
    // Pushed last first, so that lines are made in the order of the calls.
    for (uint32_t c = children.first[n + 1]; c-- > children.first[n];) walk.push_back({children.list[c], false});
  }
}

// Text wider than the column is kept whole and pushes the rest of the row to the right.
std::string pad_left(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// The widths must match those of the headings in write_callers.
std::string figures(const Stats& s) {
  return pad_left(format_count(s.calls), 12) + pad_left(format_duration(s.inclusive_ns), 14) +
         pad_left(format_duration(s.exclusive_ns), 14) + "  ";
}

}  // namespace

Callers callers_of(std::span<const ThreadProfile* const> threads, FrameKind kind, uint64_t address) {
  Callers view;
  view.kind = kind;
  view.address = address;
  view.called_from.push_back(CallersNode{{kind, address, 0}, {}, 0, 0, false, {}});
  view.callees.push_back(view.called_from.front());
  Lines from(view.called_from), below(view.callees);
  for (const ThreadProfile* thread : threads) {
    bool ran = false;
    for (const auto& f : thread->functions) {
      if (f.kind != kind || f.address != address || f.stats.calls == 0) continue;
      // The totals come from the per-function figures, not from the walk.
      view.stats.merge(f.stats);
      ran = true;
    }
    if (!ran) continue;
    ++view.threads;
    // Thread lines depend on how many threads were passed in, not on how many ran the function.
    add_thread(*thread, kind, address, threads.size() > 1, from, view.called_from, below, view.callees);
  }
  // Paths are counted as lines without children: with a and b under the function and main under a,
  // the ends are main and b, so two paths. If no thread ran the function, the bare root does not
  // count.
  std::vector<bool> has_children(view.called_from.size(), false);
  for (size_t n = 1; n < view.called_from.size(); ++n) has_children[view.called_from[n].parent] = true;
  // A function no caller called (a thread's outermost) is one path of its own.
  for (size_t n = 0; n < view.called_from.size(); ++n) view.paths += has_children[n] || view.threads == 0 ? 0 : 1;
  return view;
}

std::vector<Callers> find_callers(const Profile& profile, const std::vector<std::string>& patterns,
                                  const Names& names) {
  std::vector<std::regex> compiled;
  for (const auto& pattern : patterns) compiled.push_back(compile_pattern("--callers", pattern));
  std::vector<const ThreadProfile*> threads;
  std::map<std::pair<FrameKind, uint64_t>, bool> functions;  // ordered, so that ties keep one order each run
  for (const auto& thread : profile.threads) {
    threads.push_back(&thread);
    for (const auto& f : thread.functions) {
      if (f.stats.calls) functions.try_emplace({f.kind, f.address}, false);
    }
  }
  std::vector<Callers> views;
  for (const auto& [function, unused] : functions) {
    const std::string& name = names.name(function.second);
    // One matching pattern is enough, and several still give a single view.
    if (std::none_of(compiled.begin(), compiled.end(), [&](const std::regex& r) { return std::regex_search(name, r); })) {
      continue;
    }
    views.push_back(callers_of(threads, function.first, function.second));
  }
  if (views.empty()) {
    std::string joined;
    for (const auto& pattern : patterns) joined += (joined.empty() ? "" : "|") + pattern;
    fail("--callers", joined,
         "matches no function of the trace (a regular expression searched in each demangled name; "
         "the report's function tables list them)",
         kUsage);
  }
  // Stable, so equal times stay in the map's order, by kind and then address.
  std::stable_sort(views.begin(), views.end(), [](const Callers& a, const Callers& b) {
    return a.stats.inclusive_ns > b.stats.inclusive_ns;
  });
  return views;
}

std::vector<std::vector<uint32_t>> children_by_time(const std::vector<CallersNode>& nodes) {
  std::vector<std::vector<uint32_t>> children(nodes.size());
  // Starts at 1 because node 0 names itself as parent; listed as its own child, it would keep the
  // printing walks from ending.
  for (uint32_t n = 1; n < nodes.size(); ++n) children[nodes[n].parent].push_back(n);
  for (auto& list : children) {
    std::stable_sort(list.begin(), list.end(), [&](uint32_t a, uint32_t b) {
      const Stats &x = nodes[a].stats, &y = nodes[b].stats;
      if (x.inclusive_ns != y.inclusive_ns) return x.inclusive_ns > y.inclusive_ns;
      return x.calls > y.calls;
    });
  }
  return children;
}

std::string callers_label(const CallersNode& node, const Names& names) {
  // Tested first, since a thread's line carries only a default key.
  if (!node.thread.empty()) return "[thread " + node.thread + "]";
  // The function's direct callers also have parent 0; the depth tells the root from them.
  if (node.parent == 0 && node.depth == 0) return names.function_label(node.key.kind, node.key.address);
  return names.label(node.key) + (node.recursion ? "  [recursion: its callers are on the other paths]" : "");
}

void write_callers(const std::vector<Callers>& views, const Names& names, const ReportOptions& options,
                   std::ostream& out) {
  for (const Callers& view : views) {
    const std::string name = printable(names.function_label(view.kind, view.address));
    out << "\n== callers of " << name << ": " << format_count(view.stats.calls) << " calls, "
        << format_duration(view.stats.inclusive_ns) << " inclusive, " << format_duration(view.stats.exclusive_ns)
        << " exclusive, " << format_count(view.paths) << (view.paths == 1 ? " path" : " paths") << " in "
        << view.threads << (view.threads == 1 ? " thread\n" : " threads\n");
    out << "-- called from: each caller indented under what it called, out to the thread; the figures are "
        << name << "'s on those paths\n";
    out << pad_left("calls", 12) << pad_left("inclusive", 14) << pad_left("exclusive", 14) << "  path\n";
    {
      const auto children = children_by_time(view.called_from);
      std::vector<uint32_t> walk = {0};
      while (!walk.empty()) {
        const uint32_t n = walk.back();
        walk.pop_back();
        const CallersNode& node = view.called_from[n];
        table_row(out,
                  figures(node.stats) + std::string(2 * node.depth, ' ') + printable(callers_label(node, names)) +
                      frame_marks(node.stats),
                  options.width);
        // Appended in reverse, so the heaviest child is popped and printed first, followed by its
        // whole subtree.
        walk.insert(walk.end(), children[n].rbegin(), children[n].rend());
      }
    }
    out << "-- calls: " << name << "'s outermost activations merged, with what they called\n";
    out << pad_left("calls", 12) << pad_left("inclusive", 14) << pad_left("exclusive", 14) << "  call path\n";
    const auto children = children_by_time(view.callees);
    // At 1 percent, a function with 200 ms inclusive hides callees under 2 ms. With no inclusive
    // time the cutoff is 0 and hides nothing.
    const double cutoff = static_cast<double>(view.callees[0].stats.inclusive_ns) * options.tree_cutoff_percent / 100;
    size_t hidden = 0;
    std::vector<uint32_t> walk = {0};
    while (!walk.empty()) {
      const uint32_t n = walk.back();
      walk.pop_back();
      const CallersNode& node = view.callees[n];
      // The root is printed whatever the limits. A hidden line's children are not pushed, so a cut
      // subtree counts once in the closing note.
      if (n != 0 && (static_cast<double>(node.stats.inclusive_ns) < cutoff || node.depth > options.tree_depth)) {
        ++hidden;
        continue;
      }
      table_row(out,
                figures(node.stats) + std::string(2 * node.depth, ' ') + printable(callers_label(node, names)) +
                    frame_marks(node.stats),
                options.width);
      walk.insert(walk.end(), children[n].rbegin(), children[n].rend());
    }
    if (hidden) {
      char text[112];
      std::snprintf(text, sizeof text, "  (%zu paths below %.2f%% of its time or deeper than %u levels not shown)\n",
                    hidden, options.tree_cutoff_percent, options.tree_depth);
      out << text;
    }
  }
}

}  // namespace ombrel::profile
