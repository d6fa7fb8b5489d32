/*
 * Decodes the filter, control and dropped-calls sections of a trace into its Header, then derives
 * from them the intervals recording was off and the one line that says what was left out. Each
 * call of parse_control_section takes one section and checks its sizes before it reads the bytes
 * behind them. It leaves the control entries sorted by ticks, which stopped() relies on to pair
 * stops with starts. filter_note runs on a finished Trace, since it needs the parsed header and
 * also the trace's conversion of ticks to seconds.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "control_sections.h"
#include "probes/control_format.h"
#include "trace/reader.h"

namespace ombrel::trace {
namespace {

namespace format = trace_format;

// Copies the bytes out instead of casting the pointer, because a record may start at any alignment
// in the payload. It checks no bounds: the caller must have made sure that sizeof(T) bytes are
// there.
template <typename T>
T load(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// Picks the largest unit that divides the time exactly, so nothing is rounded: 2000000000 gives
// "2s", 1500000000 gives "1500ms", and 1500 stays "1500ns".
std::string time_text(std::uint64_t ns) {
  char text[32];
  if (ns % 1000000000u == 0) std::snprintf(text, sizeof text, "%llus", static_cast<unsigned long long>(ns / 1000000000u));
  else if (ns % 1000000u == 0) std::snprintf(text, sizeof text, "%llums", static_cast<unsigned long long>(ns / 1000000u));
  else if (ns % 1000u == 0) std::snprintf(text, sizeof text, "%lluus", static_cast<unsigned long long>(ns / 1000u));
  else std::snprintf(text, sizeof text, "%lluns", static_cast<unsigned long long>(ns));
  return text;
}

}  // namespace

void parse_control_section(std::uint32_t tag, const unsigned char* payload, std::uint32_t size, std::uint64_t where,
                           Header& header) {
  switch (tag) {
    case format::kSectionFilter: {
      if (header.filter) throw TraceError(where, "a second filter section");
      if (size < sizeof(format::FilterRecord)) throw TraceError(where, "filter record too short");
      const auto record = load<format::FilterRecord>(payload);
      // The sum is taken in 64 bits, so two large sizes cannot wrap round to a small one. The
      // subtraction cannot go below zero because the size check above has passed.
      if (std::uint64_t{record.include_size} + record.exclude_size > size - sizeof record) {
        throw TraceError(where, "filter record's patterns run past the record");
      }
      RecordingFilter filter;
      // The two patterns follow the record back to back, include first; only their sizes tell
      // where one ends.
      const char* text = reinterpret_cast<const char*>(payload + sizeof record);
      filter.include.assign(text, record.include_size);
      filter.exclude.assign(text + record.include_size, record.exclude_size);
      filter.max_depth = record.max_depth;
      filter.min_time_ns = record.min_time_ns;
      filter.min_ticks = record.min_ticks;
      filter.delay_ns = record.delay_ns;
      filter.duration_ns = record.duration_ns;
      filter.toggle_signal = record.toggle_signal;
      filter.functions_kept = record.functions_kept;
      filter.functions_dropped = record.functions_dropped;
      header.filter = std::move(filter);
      return;
    }
    case format::kSectionControl: {
      if (size < sizeof(format::ControlLog)) throw TraceError(where, "control log too short");
      const auto log = load<format::ControlLog>(payload);
      // Checking the capacity covers each slot the loop below can reach, as it stops at the
      // capacity at the latest.
      if (std::uint64_t{log.capacity} * sizeof(format::ControlEntry) > size - sizeof log) {
        throw TraceError(where, "control log's entries run past the section");
      }
      RecordingControl& control = header.control;
      if (!control.entries.empty() || control.lost != 0) throw TraceError(where, "a second control section");
      control.lost = log.lost;
      // The log's count may exceed its slots: with capacity 4 and taken 6, four entries are read.
      const std::uint32_t taken = std::min(log.taken, log.capacity);
      for (std::uint32_t i = 0; i < taken; ++i) {
        const auto entry = load<format::ControlEntry>(payload + sizeof log + i * sizeof(format::ControlEntry));
        // An entry whose thread was stopped before it wrote `valid` last.
        if (entry.valid != format::kControlValid) continue;
        // The low byte holds the kind and another byte the cause; the shift binds tighter than the
        // mask.
        const std::uint32_t what = entry.what & 0xFF, cause = entry.what >> format::kControlCauseShift & 0xFF;
        // These ranges must hold before the casts to the enums and before the text is copied, as
        // text_size bounds the read from entry.text. Unlike an unfinished entry, which is skipped,
        // a corrupt one fails the section.
        if (what < format::kControlStop || what > format::kControlMark || cause > format::kCauseWindow ||
            entry.text_size > format::kControlTextSize) {
          throw TraceError(where, "control entry " + std::to_string(i) + " is corrupt");
        }
        control.entries.push_back({entry.ticks, static_cast<ControlWhat>(what), static_cast<ControlCause>(cause), entry.tid,
                                   std::string(entry.text, entry.text_size)});
      }
      // Stable, so that entries with equal ticks keep their order in the log: a Stop and a Start
      // on the same tick must not change places.
      std::stable_sort(control.entries.begin(), control.entries.end(),
                       [](const auto& a, const auto& b) { return a.ticks < b.ticks; });
      return;
    }
    case format::kSectionDropped: {
      if (header.dropped) throw TraceError(where, "a second dropped-calls section");
      if (size < sizeof(format::DroppedLog)) throw TraceError(where, "dropped-calls table too short");
      const auto log = load<format::DroppedLog>(payload);
      if (std::uint64_t{log.capacity} * sizeof(format::DroppedEntry) > size - sizeof log) {
        throw TraceError(where, "dropped-calls table runs past the section");
      }
      DroppedTable table;
      table.other_calls = log.other_calls;
      // Goes through the whole capacity, since used slots may lie anywhere; one with no function
      // or no calls is empty.
      for (std::uint32_t i = 0; i < log.capacity; ++i) {
        const auto entry = load<format::DroppedEntry>(payload + sizeof log + i * sizeof(format::DroppedEntry));
        if (entry.function != 0 && entry.calls != 0) table.functions.push_back({entry.function, entry.calls});
      }
      // Equal counts are ordered by address, which makes the result the same on each run although
      // std::sort is not stable.
      std::sort(table.functions.begin(), table.functions.end(), [](const auto& a, const auto& b) {
        return a.calls != b.calls ? a.calls > b.calls : a.function < b.function;
      });
      header.dropped = std::move(table);
      return;
    }
    // A tag that is none of these three leaves the header as it was.
    default: return;
  }
}

// Tracks whether recording is on, starting with on, so repeated stops or starts change nothing and
// marks are passed over. Stop 100, Stop 150, Start 200, Start 250, Stop 300 gives [100, 200) and
// [300, ~0).
std::vector<StoppedInterval> RecordingControl::stopped() const {
  std::vector<StoppedInterval> intervals;
  bool on = true;
  for (const auto& entry : entries) {
    if (entry.what == ControlWhat::Stop && on) {
      intervals.push_back({entry.ticks, ~std::uint64_t{0}});
      on = false;
    } else if (entry.what == ControlWhat::Start && !on) {
      intervals.back().start = entry.ticks;
      on = true;
    }
  }
  return intervals;
}

// Agrees with stopped() not being empty, because the first Stop opens an interval whatever came
// before it.
bool RecordingControl::any_stop() const {
  return std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.what == ControlWhat::Stop; });
}

std::uint64_t DroppedTable::total() const {
  std::uint64_t calls = other_calls;
  for (const auto& function : functions) calls += function.calls;
  return calls;
}

std::string filter_note(const Trace& trace) {
  const Header& header = trace.header();
  std::vector<std::string> parts;
  if (const auto& filter = header.filter) {
    if (!filter->include.empty()) parts.push_back("include '" + filter->include + "'");
    if (!filter->exclude.empty()) parts.push_back("exclude '" + filter->exclude + "'");
    // The counts describe the name patterns, so they are left out when neither pattern is set.
    if (!filter->include.empty() || !filter->exclude.empty()) {
      parts.push_back(std::to_string(filter->functions_kept) + " functions kept, " +
                      std::to_string(filter->functions_dropped) + " left out by name");
    }
    if (filter->max_depth != 0) parts.push_back("depth " + std::to_string(filter->max_depth));
    if (filter->min_time_ns != 0) {
      std::string part = "min time " + time_text(filter->min_time_ns);
      if (header.dropped) part += " (" + std::to_string(header.dropped->total()) + " shorter calls taken back)";
      parts.push_back(part);
    }
    if (filter->delay_ns != 0) parts.push_back("delay " + time_text(filter->delay_ns));
    if (filter->duration_ns != 0) parts.push_back("duration " + time_text(filter->duration_ns));
    if (filter->toggle_signal != 0) parts.push_back("toggle signal " + std::to_string(filter->toggle_signal));
  }
  const auto stops = header.control.stopped();
  if (!stops.empty()) {
    double seconds = 0;
    bool timed = true;
    for (const auto& interval : stops) {
      const auto from = trace.seconds_since_start(interval.stop);
      const auto to = interval.start == ~std::uint64_t{0} ? std::optional<double>() : trace.seconds_since_start(interval.start);
      // An interval without an end adds nothing to the sum and does not spoil it, while a finished
      // one that cannot be converted to seconds drops the total altogether. Stops of [1 s, 3 s)
      // and [5 s, ~0) read "stopped 2 times for 2.000 s, not counted, off at the end".
      if (from && to) seconds += *to - *from;
      else if (interval.start != ~std::uint64_t{0}) timed = false;
    }
    char text[96];
    std::snprintf(text, sizeof text, "stopped %zu time%s", stops.size(), stops.size() == 1 ? "" : "s");
    std::string part = text;
    if (timed && seconds > 0) {
      if (seconds >= 1) std::snprintf(text, sizeof text, " for %.3f s, not counted", seconds);
      else if (seconds >= 1e-3) std::snprintf(text, sizeof text, " for %.3f ms, not counted", seconds * 1e3);
      else std::snprintf(text, sizeof text, " for %.3f us, not counted", seconds * 1e6);
      part += text;
    }
    // Only the last interval can be open, as stopped() begins another one only after a Start.
    if (stops.back().start == ~std::uint64_t{0}) part += ", off at the end";
    parts.push_back(part);
  }
  std::size_t marks = 0;
  for (const auto& entry : header.control.entries) marks += entry.what == ControlWhat::Mark;
  if (marks != 0) parts.push_back(std::to_string(marks) + (marks == 1 ? " mark" : " marks"));
  if (header.control.lost != 0) parts.push_back(std::to_string(header.control.lost) + " control entries lost (log full)");
  // A filter whose fields are all unset adds no part, so it too gives an empty note.
  if (parts.empty()) return "";
  std::string line = "filter: ";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
  return line;
}

}  // namespace ombrel::trace
