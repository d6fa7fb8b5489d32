// Two profiles side by side: per function and per call out, matched by name
// (addresses differ between builds and runs), with the change from the
// first to the second.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "call_tree.h"
#include "symbols.h"

namespace ombrel::profile {

// One function, handler or destination as both profiles show it; a side
// that lacks it has zero calls.
struct DiffRow {
  std::string label;  // what matches the two sides: the report's label
  bool call_out = false;
  Stats before, after;
  int64_t exclusive_change_ns() const {
    return static_cast<int64_t>(after.exclusive_ns) - static_cast<int64_t>(before.exclusive_ns);
  }
};

// Merges each profile's functions over all its threads and pairs them by
// label; rows by the size of the change in exclusive time (time inside for
// calls out), largest first, ties by label.
std::vector<DiffRow> diff_profiles(const Profile& before, const Names& before_names, const Profile& after,
                                   const Names& after_names);

struct DiffOptions {
  size_t top = 20;  // rows per table, 0: all
  std::string before_path, after_path;
  std::string filters_text;
};

void write_diff(const std::vector<DiffRow>& rows, const Profile& before, const Profile& after,
                const DiffOptions& options, std::ostream& out);

}  // namespace ombrel::profile
