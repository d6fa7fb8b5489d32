// The text report: per function and per call out, all threads and each
// thread, then each thread's call tree and what was open at its end.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "call_tree.h"
#include "symbols.h"

namespace ombrel::profile {

// What the function and call-out tables are sorted by, heaviest first.
enum class SortKey { Calls, Inclusive, Exclusive, Average, Maximum };
// "calls", "inclusive", ...: the names --sort takes; nothing for another text.
std::optional<SortKey> sort_key_named(std::string_view name);
std::string_view sort_key_name(SortKey key);
// Every key, in the order the terminal browser's 's' goes through them.
inline constexpr SortKey kSortKeys[] = {SortKey::Inclusive, SortKey::Exclusive, SortKey::Calls, SortKey::Average,
                                        SortKey::Maximum};
// A row's figure under `key`.
uint64_t sort_value(const Stats& s, SortKey key);

struct ReportOptions {
  SortKey sort = SortKey::Exclusive;
  size_t top = 20;                   // rows per table, 0: all
  uint32_t tree_depth = 12;          // levels of the call tree printed, 0: no tree
  double tree_cutoff_percent = 0.5;  // tree nodes below this share of their thread are left out
  bool all_threads = true;           // the all-threads tables
  std::string trace_path;            // for the heading
  std::string filters_text;          // what filters were applied, for the heading
  size_t width = 0;                  // table rows cut to this many columns, 0: never
  std::vector<std::string> callers;  // --callers: these functions' callers and callees instead of the tables
};

// Standard output's width in columns when it is a terminal, else 0.
size_t terminal_width();

// A table row cut to `width` columns with "...", whole when width is 0;
// the marks a frame's figures carry ("  [3 left by exception]").
void table_row(std::ostream& out, const std::string& line, size_t width);
std::string frame_marks(const Stats& stats);

void write_report(const Profile& profile, const Names& names, const ReportOptions& options, std::ostream& out);

}  // namespace ombrel::profile
