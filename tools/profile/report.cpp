/*
 * Writes a profile as text: a few lines about the whole trace, then either the callers asked for
 * or tables of functions, calls out and call paths. write_report drives it all and gives both
 * tables the same rows; each keeps its own kind, sorts its own copy and prints through row, which
 * fits lines to the terminal. The sort key picks the value compared and the heading together, so a
 * new key has to be added to each switch and to the name lookups.
 */
#include "report.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>

#include "callers.h"
#include "common/printable.h"
#include "output.h"

namespace ombrel::profile {

namespace {

// Splits the rows between the two tables: function_table drops what this accepts and
// call_out_table drops the rest, so a row lands in one of them only.
bool is_call_out(FrameKind kind) { return kind == FrameKind::CallOut || kind == FrameKind::TailOut; }

}  // namespace

// For a call out, inclusive and exclusive time are both its time inside.
uint64_t sort_value(const Stats& s, SortKey key) {
  switch (key) {
    case SortKey::Calls: return s.calls;
    case SortKey::Inclusive: return s.inclusive_ns;
    case SortKey::Exclusive: return s.exclusive_ns;
    case SortKey::Average: return s.average_ns();
    case SortKey::Maximum: return s.max_ns;
  }
  // Reached only by a value that is none of the enumerators.
  return 0;
}

namespace {

// The counterpart of sort_value for calls out. Inclusive and Exclusive both fall to the default,
// and the average is taken from exclusive time, as in the column call_out_table prints: 3 calls
// with 1000 ns inside give 333. Zero calls give 0 rather than a division by zero.
uint64_t call_out_value(const Stats& s, SortKey key) {
  switch (key) {
    case SortKey::Calls: return s.calls;
    case SortKey::Average: return s.calls ? s.exclusive_ns / s.calls : 0;
    case SortKey::Maximum: return s.max_ns;
    default: return s.exclusive_ns;
  }
}

// Heaviest first; ties by exclusive time, then in address order, so a report
// is the same each run.
void sort_rows(std::vector<FunctionStats>& rows, SortKey key, uint64_t (*value)(const Stats&, SortKey)) {
  // The value function comes from the caller so that the order agrees with the figures that table
  // shows. The comparison must stay strict, false for equal rows, as std::sort requires.
  std::sort(rows.begin(), rows.end(), [&](const FunctionStats& a, const FunctionStats& b) {
    const uint64_t x = value(a.stats, key), y = value(b.stats, key);
    if (x != y) return x > y;
    if (a.stats.exclusive_ns != b.stats.exclusive_ns) return a.stats.exclusive_ns > b.stats.exclusive_ns;
    return a.address < b.address;
  });
}

std::string function_heading(SortKey key) {
  switch (key) {
    case SortKey::Calls: return "functions by calls";
    case SortKey::Inclusive: return "functions by inclusive time";
    case SortKey::Exclusive: return "functions by exclusive time";
    case SortKey::Average: return "functions by average time";
    case SortKey::Maximum: return "functions by maximum time";
  }
  return {};
}

// Inclusive and exclusive share the default heading because call_out_value sorts both by the same
// figure.
std::string call_out_heading(SortKey key) {
  switch (key) {
    case SortKey::Calls: return "by calls";
    case SortKey::Average: return "by average time inside";
    case SortKey::Maximum: return "by maximum time inside";
    default: return "by time inside";
  }
}

// Never shortens: "42" at width 5 becomes three spaces and "42", while a text already as wide as
// the column is kept whole and pushes the rest of the row to the right.
std::string pad_left(const std::string& text, size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string where(const Names& names, const FunctionStats& f) {
  if (is_call_out(f.kind)) return {};
  const Symbol& symbol = names.symbol(f.address);
  std::string text;
  if (!symbol.file.empty()) {
    const auto slash = symbol.file.rfind('/');
    text = "  " + symbol.file.substr(slash == std::string::npos ? 0 : slash + 1) + ":" + std::to_string(symbol.line);
  }
  // With no file known, the address tells functions of the same name apart. A name that starts
  // with "0x" is already an address, and a second one would only repeat it.
  if (symbol.name.rfind("0x", 0) != 0 && symbol.file.empty()) text = "  " + hex_address(f.address);
  return text;
}

// A table row cut to the terminal's width, "..." at the cut; whole when the
// width is 0 (not a terminal) or too narrow to leave the figures anything.
void row(std::ostream& out, const std::string& line, size_t width) {
  if (width < 40 || line.size() <= width) {
    out << line << '\n';
    return;
  }
  // Never inside a UTF-8 character, which the terminal would show as garbage.
  size_t cut = width - 3;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) --cut;
  // `cut` is the first byte left out. At width 80 it starts at 77, leaving room for the three
  // dots; if byte 77 continues a character, it moves back to that character's first byte, and the
  // whole character is dropped.
  out << std::string_view(line).substr(0, cut) << "...\n";
}

// Counts of zero add nothing, so an ordinary row has no marks. The tables put this text last on
// the row, where a narrow terminal cuts it before the figures.
std::string marks(const Stats& s) {
  std::string text;
  if (s.left_by_exception) text += "  [" + format_count(s.left_by_exception) + " left by exception]";
  if (s.left_by_longjmp) text += "  [" + format_count(s.left_by_longjmp) + " left by longjmp]";
  if (s.open_at_end) text += "  [" + format_count(s.open_at_end) + " open at end]";
  return text;
}

// The time on the processor, beside wall time, where the trace knows the
// threads' times off it.
std::string on_cpu_cell(const Stats& s, bool on_cpu) {
  // Empty rather than blank-padded when the trace has no such times: the heading leaves its column
  // out on the same condition, and the two must agree in width or the later columns shift.
  return on_cpu ? pad_left(format_duration(s.on_cpu_ns), 12) : std::string();
}

// Takes the rows by value because it erases and sorts them, while the caller passes the same list
// on to call_out_table.
void function_table(std::vector<FunctionStats> functions, const Names& names, const ReportOptions& options,
                    std::ostream& out, bool on_cpu) {
  const size_t top = options.top;
  std::erase_if(functions, [](const auto& f) { return is_call_out(f.kind) || f.stats.calls == 0; });
  sort_rows(functions, options.sort, sort_value);
  out << pad_left("calls", 12) << pad_left("exclusive", 14) << pad_left("inclusive", 14)
      << (on_cpu ? pad_left("on CPU", 12) : "") << pad_left("average", 12) << pad_left("minimum", 12) << pad_left("maximum", 12) << "  function\n";
  size_t shown = 0;
  for (const auto& f : functions) {
    // A `top` of 0 means no limit. With top 2 and 5 rows, the first two see 0 and 1 and are
    // printed, and the third sees 2 and ends the table with "3 more". When the rows number exactly
    // `top`, the loop ends without that line.
    if (top && shown++ == top) {
      out << "  ... " << functions.size() - top << " more\n";
      break;
    }
    const Stats& s = f.stats;
    row(out,
        pad_left(format_count(s.calls), 12) + pad_left(format_duration(s.exclusive_ns), 14) +
            pad_left(format_duration(s.inclusive_ns), 14) + on_cpu_cell(s, on_cpu) +
            pad_left(format_duration(s.average_ns()), 12) +
            pad_left(format_duration(s.minimum_ns()), 12) + pad_left(format_duration(s.max_ns), 12) + "  " +
            printable(names.function_label(f.kind, f.address)) + printable(where(names, f)) + marks(s),
        options.width);
  }
}

void call_out_table(std::vector<FunctionStats> functions, const Names& names, const ReportOptions& options,
                    std::ostream& out, bool on_cpu) {
  const size_t top = options.top;
  std::erase_if(functions, [](const auto& f) { return !is_call_out(f.kind) || f.stats.calls == 0; });
  // Checked after the erase, since a thread may have rows but no calls out among them.
  if (functions.empty()) {
    out << "  (none)\n";
    return;
  }
  sort_rows(functions, options.sort, call_out_value);
  out << pad_left("calls", 12) << pad_left("time inside", 14) << (on_cpu ? pad_left("on CPU", 12) : "")
      << pad_left("average", 12) << pad_left("maximum", 12) << "  destination\n";
  size_t shown = 0;
  for (const auto& f : functions) {
    if (top && shown++ == top) {
      out << "  ... " << functions.size() - top << " more\n";
      break;
    }
    const Stats& s = f.stats;
    row(out,
        pad_left(format_count(s.calls), 12) + pad_left(format_duration(s.exclusive_ns), 14) +
            on_cpu_cell(s, on_cpu) + pad_left(format_duration(s.calls ? s.exclusive_ns / s.calls : 0), 12) +
            pad_left(format_duration(s.max_ns), 12) + "  " + printable(names.shown(f.address)) +
            (f.kind == FrameKind::TailOut ? "  (by tail jump)" : "") + marks(s),
        options.width);
  }
}

// Prints the paths below node 0, which stands for the thread itself and has no row. Nodes hold
// only their parent's index, so the child lists are built first. Node 0 must exist, even for a
// thread without calls.
void call_tree(const ThreadProfile& thread, const Names& names, const ReportOptions& options, std::ostream& out) {
  std::vector<std::vector<uint32_t>> children(thread.nodes.size());
  for (size_t i = 1; i < thread.nodes.size(); ++i) {
    // A node without calls gets into no list, so the walk neither prints it nor counts it as
    // hidden.
    if (thread.nodes[i].stats.calls) children[thread.nodes[i].parent].push_back(static_cast<uint32_t>(i));
  }
  uint64_t total = 0;
  // The outermost frames' inclusive times already contain everything below them, so their sum is
  // the whole. With 200 ms in total and a cutoff of 0.5 percent, paths under 1 ms are hidden, and
  // one of exactly 1 ms is shown.
  for (uint32_t root : children[0]) total += thread.nodes[root].stats.inclusive_ns;
  const double cutoff = static_cast<double>(total) * options.tree_cutoff_percent / 100;
  out << pad_left("calls", 12) << pad_left("inclusive", 14) << pad_left("exclusive", 14) << "  call path\n";
  size_t hidden = 0;
  // A std::function because the lambda has to call itself by name. Each node has one parent, so
  // each child list is sorted and walked at most once.
  std::function<void(uint32_t, uint32_t)> walk = [&](uint32_t parent, uint32_t level) {
    auto& kids = children[parent];
    std::sort(kids.begin(), kids.end(), [&](uint32_t a, uint32_t b) {
      return thread.nodes[a].stats.inclusive_ns > thread.nodes[b].stats.inclusive_ns;
    });
    for (uint32_t k : kids) {
      const auto& node = thread.nodes[k];
      // Levels count from 0, so a tree_depth of 3 prints levels 0, 1 and 2.
      if (static_cast<double>(node.stats.inclusive_ns) < cutoff || level >= options.tree_depth) {
        // Counts the path where the walk stops, not the paths below it, which are never visited.
        ++hidden;
        continue;
      }
      row(out,
          pad_left(format_count(node.stats.calls), 12) + pad_left(format_duration(node.stats.inclusive_ns), 14) +
              pad_left(format_duration(node.stats.exclusive_ns), 14) + "  " + std::string(2 * level, ' ') +
              printable(names.label(node.key)) + marks(node.stats),
          options.width);
      walk(k, level + 1);
    }
  };
  walk(0, 0);
  if (hidden) {
    char text[96];
    std::snprintf(text, sizeof text, "  (%zu paths below %.2f%% or deeper than %u levels not shown)\n", hidden,
                  options.tree_cutoff_percent, options.tree_depth);
    out << text;
  }
}

}  // namespace

size_t terminal_width() {
  // Asks about standard output, whatever stream the report is written to. The 0 makes row print
  // lines whole, so output sent to a file or pipe is not cut.
  if (isatty(STDOUT_FILENO) != 1) return 0;
  winsize size{};
  // A terminal may report zero columns when its size was never set; that, like a failed call,
  // falls back to 80.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) return size.ws_col;
  return 80;
}

std::string_view sort_key_name(SortKey key) {
  switch (key) {
    case SortKey::Calls: return "calls";
    case SortKey::Inclusive: return "inclusive";
    case SortKey::Exclusive: return "exclusive";
    case SortKey::Average: return "average";
    case SortKey::Maximum: return "maximum";
  }
  return {};
}

// The inverse of sort_key_name, and the two lists must stay in step. The match is exact, case
// included; anything else gives nullopt for the caller to handle.
std::optional<SortKey> sort_key_named(std::string_view name) {
  if (name == "calls") return SortKey::Calls;
  if (name == "inclusive") return SortKey::Inclusive;
  if (name == "exclusive") return SortKey::Exclusive;
  if (name == "average") return SortKey::Average;
  if (name == "maximum") return SortKey::Maximum;
  return std::nullopt;
}

// The helpers above are local to this file; these two give callers elsewhere the same cutting and
// the same marks.
void table_row(std::ostream& out, const std::string& line, size_t width) { row(out, line, width); }
std::string frame_marks(const Stats& stats) { return marks(stats); }

void write_report(const Profile& profile, const Names& names, const ReportOptions& options, std::ostream& out) {
  // Found before anything is written, so that a name that matches nothing
  // is an error alone.
  const auto callers = options.callers.empty() ? std::vector<Callers>{} : find_callers(profile, options.callers, names);
  uint64_t span = 0;
  // The longest reach of a single thread, measured from the origin or from its first event if that
  // is earlier. With the origin at 100, a thread running from 300 to 900 gives 800. Taking the
  // minimum also keeps the unsigned subtraction from wrapping for a thread that ended before the
  // origin.
  for (const auto& t : profile.threads) span = std::max(span, t.last_ns - std::min(t.first_ns, profile.origin_ns));
  out << "ombrel report";
  if (!options.trace_path.empty()) out << " of " << printable(options.trace_path);
  out << ": " << profile.threads.size() << " threads, " << format_count(profile.total_events) << " events, "
      << format_duration(span) << " traced\n";
  if (!options.filters_text.empty()) out << "filters: " << printable(options.filters_text) << '\n';
  if (compensates(profile.event_cost_ns)) {
    out << "overhead compensation: " << describe_compensation(profile.event_cost_ns)
        << " subtracted, never below zero\n";
  }
  bool incomplete = false;
  for (const auto& t : profile.threads) incomplete = incomplete || !t.open_at_end.empty();
  if (incomplete) out << "incomplete: some threads ended with frames open (listed per thread)\n";
  if (profile.off_cpu) out << "on CPU: inclusive time less the thread's times off the processor (context switches)\n";
  // The callers view replaces all the tables below; only the lines about the whole trace come
  // before it.
  if (!options.callers.empty()) return write_callers(callers, names, options, out);

  // With a single thread the merged tables would only repeat that thread's own.
  if (options.all_threads && profile.threads.size() > 1) {
    const auto merged = merge_functions(profile);
    out << "\n== all threads: " << function_heading(options.sort) << '\n';
    function_table(merged, names, options, out, profile.off_cpu);
    out << "\n== all threads: calls out of instrumented code " << call_out_heading(options.sort) << '\n';
    call_out_table(merged, names, options, out, profile.off_cpu);
  }
  // The main thread first, then the others by name, so that workers come in
  // their numbered order whatever order they started in.
  std::vector<const ThreadProfile*> threads;
  // Pointers, because the profile is const and its threads are large to copy; they stay valid as
  // nothing changes the vector meanwhile.
  for (const auto& t : profile.threads) threads.push_back(&t);
  // Stable, so threads that share a name keep the profile's order.
  std::stable_sort(threads.begin(), threads.end(), [](const ThreadProfile* a, const ThreadProfile* b) {
    if (a->info.is_main != b->info.is_main) return a->info.is_main;
    return a->name < b->name;
  });
  for (const ThreadProfile* thread_pointer : threads) {
    const ThreadProfile& thread = *thread_pointer;
    out << "\n== thread " << printable(thread.name) << " (id " << thread.info.id << "): " << format_count(thread.events)
        << " events, " << format_duration(thread.traced_ns());
    // Null for a thread without recorded times off the processor. This continues the heading line
    // begun above, which ends only after it.
    if (const OffCpuTimeline* off = thread.info.off_cpu.get()) {
      out << ", off the processor " << format_count(off->spans().size()) << " times, " << format_duration(off->total_ns());
    }
    out << "\n";
    if (thread.left_by_exception || thread.left_by_longjmp) {
      out << "  frames left without their exit probes: " << format_count(thread.left_by_exception)
          << " by exception, " << format_count(thread.left_by_longjmp) << " by longjmp\n";
    }
    if (thread.unmatched_events) {
      out << "  " << format_count(thread.unmatched_events)
          << " events fit no stack the probes can make (ombrel check names them)\n";
    }
    if (thread.dropped_too_deep) {
      out << "  " << format_count(thread.dropped_too_deep) << " frames beyond the stack limit were ignored\n";
    }
    out << "-- " << function_heading(options.sort) << '\n';
    function_table(thread.functions, names, options, out, profile.off_cpu);
    out << "-- calls out " << call_out_heading(options.sort) << '\n';
    call_out_table(thread.functions, names, options, out, profile.off_cpu);
    // A tree_depth of 0 turns the tree off; call_tree would otherwise print its heading and count
    // every outermost path as hidden.
    if (options.tree_depth) {
      out << "-- call tree\n";
      call_tree(thread, names, options, out);
    }
    if (!thread.open_at_end.empty()) {
      out << "-- open at the end of the thread (outermost first)\n";
      for (const auto& key : thread.open_at_end) row(out, "  " + printable(names.label(key)), options.width);
    }
  }
}

}  // namespace ombrel::profile
