// One function's callers and callees, from the call trees: every call path
// that reaches it, merged from the function outwards (its callers, their
// callers, ... out to each thread's outermost frame), and everything its
// activations called, merged by path below it. `report --callers` prints it
// and the terminal browser shows it.
//
// The figures on a caller's line are the function's own, over the paths
// through that caller: how often it was reached that way and how long it
// took. Where a path reaches an outer activation of the function itself
// (recursion) it stops there, marked: that activation's callers are on the
// function's other paths. So each path is walked only up to the nearest
// outer activation, and a recursion thousands of levels deep costs as many
// lines, not their square. Inclusive time on a line counts an activation
// only when no activation of the function counted on the same line is open
// around it, so it is never counted twice.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "call_tree.h"
#include "symbols.h"

namespace ombrel::profile {

struct ReportOptions;

struct CallersNode {
  FrameKey key;            // the caller (or callee) this line names
  std::string thread;      // non-empty on a line that names the thread a path starts in
  uint32_t parent = 0;     // node 0 is the function itself
  uint32_t depth = 0;
  bool recursion = false;  // an outer activation of the function: its callers are elsewhere
  Stats stats;
};

struct Callers {
  FrameKind kind = FrameKind::Function;
  uint64_t address = 0;
  Stats stats;             // every activation; inclusive counts recursion once
  size_t threads = 0;      // threads it ran on
  size_t paths = 0;        // distinct paths that reach it
  // [0] is the function; a node's children are the callers of the frame it
  // names, outermost last, then (with several threads) the thread.
  std::vector<CallersNode> called_from;
  // [0] is the function, its outermost activations merged; below, what
  // they called, merged by path (inner activations of the function too).
  std::vector<CallersNode> callees;
};

// The view of the function (kind, address) over `threads`; a line naming
// the thread ends each path when there are several.
Callers callers_of(std::span<const ThreadProfile* const> threads, FrameKind kind, uint64_t address);

// Every function (or call out, or handler) of `profile` whose whole name
// matches one of `patterns` the way --function matches (ECMAScript, searched
// in the demangled name), heaviest inclusive time first. Throws Error
// "--callers '<patterns>': matches no function ...", status 2, when none does.
std::vector<Callers> find_callers(const Profile& profile, const std::vector<std::string>& patterns,
                                  const Names& names);

// The nodes' children, heaviest inclusive time first (ties: more calls, then
// the order of the nodes), for printing and browsing.
std::vector<std::vector<uint32_t>> children_by_time(const std::vector<CallersNode>& nodes);

// A line's label: the frame's, the thread's, or the recursion mark.
std::string callers_label(const CallersNode& node, const Names& names);

// For each view: a heading with its totals, the paths that reach it (every
// one), and what it called (cut like the report's call tree, by
// --tree-depth and --tree-cutoff, the cutoff a share of the function's time).
void write_callers(const std::vector<Callers>& views, const Names& names, const ReportOptions& options,
                   std::ostream& out);

}  // namespace ombrel::profile
