/*
 * Pairs the functions of two profiles and prints how they changed. diff_profiles folds each
 * profile into a map of rows keyed by label and returns them sorted by change. write_diff prints a
 * summary of both sides and then passes the same rows through table twice, once for functions and
 * once for calls out. Whether a side has a function is carried by its call count alone, so entries
 * without calls are dropped while collecting.
 */
#include "diff.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "common/printable.h"
#include "output.h"

namespace ombrel::profile {

namespace {

// Both ways of leaving instrumented code count, so a call and a tail jump to the same destination
// add up in one row.
bool is_call_out(FrameKind kind) { return kind == FrameKind::CallOut || kind == FrameKind::TailOut; }

std::string pad_left(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// INT64_MIN has no positive counterpart, so the magnitude is taken as -(ns + 1) and the missing
// one is added unsigned: -5 gives 4, then 5.
std::string signed_duration(int64_t ns) {
  if (ns == 0) return "0";
  const uint64_t magnitude = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  return (ns < 0 ? "-" : "+") + format_duration(magnitude);
}

std::string signed_count(int64_t n) {
  if (n == 0) return "0";
  const uint64_t magnitude = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  return (n < 0 ? "-" : "+") + format_count(magnitude);
}

// "+12.5%", "new", "gone": the change relative to the first profile.
std::string relative(uint64_t before, uint64_t after, bool before_seen, bool after_seen) {
  // Presence is tested before the values, since a function that was called but took 0 ns is not
  // new. Time that grew from zero has no ratio and prints "-"; 200 to 225 prints "+12.5%".
  if (!before_seen) return "new";
  if (!after_seen) return "gone";
  if (before == 0) return after == 0 ? "0%" : "-";
  // The largest possible ratio, about 1.8e21 percent, takes 26 characters and the terminator, so
  // it fits.
  char text[32];
  std::snprintf(text, sizeof text, "%+.1f%%",
                (static_cast<double>(after) - static_cast<double>(before)) * 100 / static_cast<double>(before));
  return text;
}

// The longest span of one thread, not a sum; 0 without threads. With the origin at 100, a thread
// from 150 to 400 counts 300, while one that began before the origin counts from its own start.
uint64_t span_of(const Profile& profile) {
  uint64_t span = 0;
  for (const auto& t : profile.threads) span = std::max(span, t.last_ns - std::min(t.first_ns, profile.origin_ns));
  return span;
}

void table(const std::vector<DiffRow>& rows, bool call_outs, size_t top, std::ostream& out) {
  std::vector<const DiffRow*> chosen;
  for (const auto& row : rows) {
    if (row.call_out == call_outs) chosen.push_back(&row);
  }
  if (chosen.empty()) {
    out << "  (none)\n";
    return;
  }
  const char* time = call_outs ? "inside" : "exclusive";
  out << pad_left("calls A", 12) << pad_left("calls B", 12) << pad_left("change", 12) << pad_left(std::string(time) + " A", 14)
      << pad_left(std::string(time) + " B", 14) << pad_left("change", 14) << pad_left("", 10)
      << pad_left("inclusive A", 14) << pad_left("inclusive B", 14) << "  " << (call_outs ? "destination" : "function")
      << '\n';
  size_t shown = 0;
  for (const DiffRow* row : chosen) {
    // A top of 0 stops the test early and lists every row. With top 20 and 25 rows, the 21st row
    // finds shown at 20 and prints "... 5 more"; exactly 20 rows print no such line.
    if (top && shown++ == top) {
      out << "  ... " << chosen.size() - top << " more\n";
      break;
    }
    const Stats& a = row->before;
    const Stats& b = row->after;
    out << pad_left(format_count(a.calls), 12) << pad_left(format_count(b.calls), 12)
        << pad_left(signed_count(static_cast<int64_t>(b.calls) - static_cast<int64_t>(a.calls)), 12)
        << pad_left(format_duration(a.exclusive_ns), 14) << pad_left(format_duration(b.exclusive_ns), 14)
        << pad_left(signed_duration(row->exclusive_change_ns()), 14)
        << pad_left(relative(a.exclusive_ns, b.exclusive_ns, a.calls != 0, b.calls != 0), 10)
        << pad_left(format_duration(a.inclusive_ns), 14) << pad_left(format_duration(b.inclusive_ns), 14) << "  "
        << printable(row->label) << '\n';
  }
}

}  // namespace

std::vector<DiffRow> diff_profiles(const Profile& before, const Names& before_names, const Profile& after,
                                   const Names& after_names) {
  // Keyed by label and by whether it is a call out: a function and a
  // destination of the same name are different rows.
  std::map<std::pair<bool, std::string>, DiffRow> rows;
  auto collect = [&](const Profile& profile, const Names& names, bool is_after) {
    for (const auto& f : merge_functions(profile)) {
      // Leaves a row only where at least one side has calls, which lets table read zero calls as
      // "new" or "gone".
      if (f.stats.calls == 0) continue;
      const bool call_out = is_call_out(f.kind);
      // Calls out are told apart by destination only, whichever way they left.
      std::string label = call_out ? names.name(f.address) : names.function_label(f.kind, f.address);
      DiffRow& row = rows[{call_out, label}];
      row.label = std::move(label);
      row.call_out = call_out;
      (is_after ? row.after : row.before).merge(f.stats);
    }
  };
  collect(before, before_names, false);
  collect(after, after_names, true);
  std::vector<DiffRow> result;
  result.reserve(rows.size());
  // The map yields the rows of each kind by label, and the stable sort below keeps that order
  // among equal changes.
  for (auto& [key, row] : rows) result.push_back(std::move(row));
  std::stable_sort(result.begin(), result.end(), [](const DiffRow& a, const DiffRow& b) {
    // The change is negated as a double because negating the smallest int64_t would overflow.
    const auto size = [](int64_t change) { return change < 0 ? -static_cast<double>(change) : static_cast<double>(change); };
    return size(a.exclusive_change_ns()) > size(b.exclusive_change_ns());
  });
  return result;
}

void write_diff(const std::vector<DiffRow>& rows, const Profile& before, const Profile& after,
                const DiffOptions& options, std::ostream& out) {
  out << "ombrel diff\n";
  out << "  A: " << printable(options.before_path) << ": " << before.threads.size() << " threads, "
      << format_count(before.total_events) << " events, " << format_duration(span_of(before)) << " traced\n";
  out << "  B: " << printable(options.after_path) << ": " << after.threads.size() << " threads, "
      << format_count(after.total_events) << " events, " << format_duration(span_of(after)) << " traced\n";
  if (!options.filters_text.empty()) out << "filters: " << printable(options.filters_text) << '\n';
  out << "\n== functions by change of exclusive time\n";
  table(rows, false, options.top, out);
  out << "\n== calls out of instrumented code by change of time inside\n";
  table(rows, true, options.top, out);
}

}  // namespace ombrel::profile
