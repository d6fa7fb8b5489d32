// ombrel dump TRACE: every recorded event, thread by thread, in order.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "command.h"
#include "common/hex.h"
#include "image.h"
#include "module_symbols.h"
#include "symbols.h"
#include "trace/module_files.h"
#include "trace_text.h"
#include "trace/reader.h"
#include "output.h"
#include "trace_archive.h"

namespace {

using namespace ombrel::trace;

// The file of the executable's symbols: the file given, else the one found
// by build id (recorded path, the trace's folder, --symbols folders);
// otherwise addresses stay hex and standard error says why.
std::optional<std::string> executable_symbols(const Trace& trace, const std::string& given,
                                              const ModuleSearch& search, bool from_archive, std::ostream& out) {
  const Module& executable = trace.header().executable;
  std::string path = given;
  if (path.empty()) {
    // With neither a path nor a build id recorded there is nothing to search by, so this returns
    // without a "symbols:" line or a warning, and addresses are left to the import slots.
    if (executable.path.empty() && executable.build_id.empty()) return std::nullopt;
    const ModuleFile file = locate_module(executable, search);
    // A failed search is told twice: in the dump itself through `out`, and at more length on
    // standard error. The dump still goes on without the executable's names.
    if (!file.found()) {
      out << "symbols: none, cannot read '" << ombrel::printable(executable.path) << "'\n";
      std::cerr << missing_module_warning(executable, file);  // its values already printable
      return std::nullopt;
    }
    path = file.path;
    // Inside an unpacked archive, the temporary folder means nothing to a reader.
    const std::string& folder = search.trace_folder;
    // The slash belongs to the prefix test: with the folder "/tmp/x", "/tmp/x/bin/app" is printed
    // as "bin/app", while "/tmp/xy/app" does not match. The extra 1 in substr drops that same
    // slash.
    if (from_archive && path.rfind(folder + "/", 0) == 0) {
      out << "symbols: the archive's " << ombrel::printable(path.substr(folder.size() + 1)) << '\n';
    } else if (path != executable.path) {
      // A file found at the recorded path gets no line, since the "executable" line above already
      // shows that path.
      out << "symbols: " << ombrel::printable(path) << '\n';
    }
  }
  // A trial opening: the object is dropped and just the path goes back to the caller. What counts
  // is whether ImageError is thrown.
  try {
    (void)ombrel::image::ModuleSymbols::open(path);
  } catch (const ombrel::image::ImageError& error) {
    // A file the user named has to be readable, so its failure ends the command; one that the
    // search turned up merely costs the dump its names.
    if (!given.empty()) throw ombrel::Failure("executable '" + given + "': " + error.what(), ombrel::kInputDamaged);
    out << "symbols: none, cannot read '" << ombrel::printable(path) << "'\n";
    return std::nullopt;
  }
  return path;
}

// What names the addresses: the executable's symbols and the import slots,
// as the reports name them.
ombrel::profile::ModuleSymbolizer symbolizer(const Trace& trace, const std::optional<std::string>& file) {
  const Module& executable = trace.header().executable;
  std::vector<ombrel::profile::ModuleInfo> modules;
  // The recorded path and load bias go in beside the file really read, which may lie elsewhere.
  // Without a file the list stays empty and the import slots are the one source of names.
  if (file) modules.push_back({executable.path, 0, 0, executable.load_bias, executable.build_id, *file});
  std::vector<ombrel::profile::ImportSlot> imports;
  for (const auto& slot : trace.header().imports) imports.push_back({slot.value, slot.name});
  return ombrel::profile::ModuleSymbolizer(std::move(modules), std::move(imports));
}

std::string time_column(const Trace& trace, std::uint64_t ticks, std::uint64_t first_ticks) {
  char text[40];
  if (const auto seconds = trace.seconds_since_start(ticks)) {
    std::snprintf(text, sizeof text, "%14.9f", *seconds);
  } else {
    std::snprintf(text, sizeof text, "%+14lld", static_cast<long long>(ticks - first_ticks));
  }
  return text;
}

// Filled by dump_options and read by run_dump. An empty `executable` means none was given, which
// is what sends executable_symbols to its search.
struct DumpArguments {
  std::string trace;
  std::string executable;
  std::vector<std::string> symbol_folders;
};

void dump_options(CLI::App& table, DumpArguments& arguments) {
  table.description(
      "Prints the header, then each thread's events in order: time, kind, function and, for start and tail, "
      "the destination. Names come from the executable's symbols (--executable FILE, or the file with the "
      "trace's build id: at the recorded path, beside the trace, in each --symbols DIR or DIR/.build-id/) and "
      "its import slots, demangled; an address nothing names stays hex. TRACE may be an archive from "
      "'ombrel archive'. Nothing is printed unless the whole trace can be read: it is read through once "
      "before printing, then printed as it is read again, in memory that does not grow with the trace; a "
      "trace cut short while it was recorded is printed up to the cut, and fails the command.");
  ombrel::options::positional(table, "TRACE", arguments.trace, "the trace (or archive) to print");
  ombrel::options::text(table, "--executable", arguments.executable, "FILE",
                        "take names from FILE instead of looking for the executable");
  ombrel::options::folders(table, "--symbols", arguments.symbol_folders, "DIR",
                           "also look for the executable in DIR and DIR/.build-id/, by build id");
}

// Event lines gather here and leave in blocks, so that memory holds one
// block of text however long the trace; a failed write ends the command.
class LineBuffer {
 public:
  // 1 MiB is a threshold, not a cap: the size is tested after a line is complete, so the text can
  // run past it by that line and by any thread headings added since the last test.
  static constexpr std::size_t kBlock = 1 << 20;
  LineBuffer() { text_.reserve(kBlock + 4096); }
  // Hands out the string itself, to be appended to in place. A reference to it stays good across
  // flushes, because flush() empties the same string and does not replace it.
  std::string& text() { return text_; }
  // Called after an event line, not after a thread heading. What is below the threshold stays in
  // the buffer, so the user of this class must call flush() once at the end.
  void line_done() {
    if (text_.size() >= kBlock) flush();
  }
  void flush() {
    ombrel::profile::write_standard_output(text_);
    text_.clear();
  }

 private:
  std::string text_;
};

// Each address's printed name, worked out once: a trace calls the same few
// thousand functions millions of times. Escaped, since symbol and import
// names come from files.
class NameCache {
 public:
  // Keeps a reference and no copy, so the symbolizer must outlive the cache; run_dump declares it
  // first for that reason.
  explicit NameCache(const ombrel::profile::Symbolizer& symbols) : symbols_(symbols) {}
  const std::string& operator()(std::uint64_t address) {
    // try_emplace looks up and inserts in one step, and `added` is true just for an address not
    // seen before. The returned reference survives later insertions, since an unordered_map does
    // not move its elements when it rehashes.
    auto [at, added] = names_.try_emplace(address);
    if (added) at->second = ombrel::printable(symbols_.name(address));
    return at->second;
  }

 private:
  const ombrel::profile::Symbolizer& symbols_;
  std::unordered_map<std::uint64_t, std::string> names_;
};

// Every event of every thread, decoded and thrown away: a damaged trace
// fails here, before anything is printed, and each thread's heading gets
// its count without holding its lines.
std::vector<std::uint64_t> count_events(const Trace& trace) {
  std::vector<std::uint64_t> counts;
  // One batch is reused for all threads, so memory does not depend on the number of events. A
  // return of 0 from next() ends a thread.
  std::vector<Event> batch(4096);
  for (const auto& thread : trace.threads()) {
    auto stream = trace.events(thread);
    std::uint64_t count = 0;
    while (const std::size_t n = stream.next(batch)) count += n;
    // Pushed for a thread without events too: run_dump finds a thread's count by its position in
    // trace.threads().
    counts.push_back(count);
  }
  return counts;
}

// Reads the trace twice: count_events first, then the printing loop. The header text and the
// symbol lines are built in between, and the result is decided last: a cut trace throws, lost
// events give kIncomplete, and otherwise it is kSuccess.
int run_dump(const DumpArguments& arguments) {
  const std::string& trace_path = arguments.trace;
  const std::string& executable = arguments.executable;
  ModuleSearch search;
  search.folders = arguments.symbol_folders;
  std::string cut_short;
  std::uint64_t lost = 0;
  try {
    const ombrel::profile::TraceFile file(trace_path);
    // Must be set before executable_symbols runs, which uses the folder both to search beside the
    // trace and to shorten an archive's paths.
    search.trace_folder = file.folder();
    const Trace trace = Trace::open(file.path());
    const std::vector<std::uint64_t> counts = count_events(trace);
    const auto& header = trace.header();
    // The heading lines gather here and not on standard output, because executable_symbols can
    // still throw after they are written.
    std::ostringstream out;
    out << "trace " << trace_path << ": format " << header.version << ", pid " << header.pid << ", "
        << header.pointer_size * 8 << "-bit, started " << ombrel::realtime_text(header.start_realtime_ns) << '\n';
    out << "executable " << ombrel::printable(header.executable.path) << ", load bias "
        << ombrel::hex(header.executable.load_bias) << ", build id "
        << ombrel::build_id_text(header.executable.build_id) << '\n';
    for (const auto& module : header.modules) {
      out << "module " << (module.path.empty() ? "(unnamed)" : ombrel::printable(module.path)) << ", load bias "
          << ombrel::hex(module.load_bias) << ", build id "
          << ombrel::build_id_text(module.build_id) << '\n';
    }
    out << "imports " << header.imports.size() << '\n';
    if (const auto filter = filter_note(trace); !filter.empty()) out << ombrel::printable(filter) << '\n';
    for (const auto& entry : header.control.entries) {
      // Both tables are indexed by the enumerators' numbers, so a new enumerator needs its word at
      // the matching position.
      static constexpr const char* kWhat[] = {"", "stop", "start", "mark"};
      static constexpr const char* kCause[] = {"", "by the program", "by the signal", "by the window"};
      out << "control " << kWhat[static_cast<int>(entry.what)] << ' ' << kCause[static_cast<int>(entry.cause)]
          << " at tick " << entry.ticks << ", tid " << entry.tid;
      if (entry.what == ombrel::trace::ControlWhat::Mark) out << ": " << ombrel::printable(entry.text);
      out << '\n';
    }
    const auto& calibration = trace.calibration();
    if (calibration.calibrated()) {
      char rate[64];
      std::snprintf(rate, sizeof rate, "%.6f", calibration.ticks_per_ns());
      out << "timing: " << rate << " ticks/ns from " << calibration.pairs().size()
          << " calibration pairs; times are seconds since start\n";
    } else {
      out << "timing: uncalibrated (" << calibration.pairs().size()
          << " calibration pair(s)); times are counter ticks since the first pair\n";
    }
    // executable_symbols writes its "symbols:" line into `out`, so this has to come after the
    // timing line and before out.str() is taken.
    const auto symbols = symbolizer(trace, executable_symbols(trace, executable, search, file.from_archive(), out));
    NameCache name(symbols);
    // With no calibration pair the base is 0, and the time column shows the raw counter values.
    const std::uint64_t first_ticks = calibration.pairs().empty() ? 0 : calibration.pairs().front().ticks;
    LineBuffer buffer;
    std::string& lines = buffer.text();
    lines = out.str();
    for (std::size_t i = 0; i < trace.threads().size(); ++i) {
      const auto& thread = trace.threads()[i];
      lines += "\nthread " + std::to_string(thread.index) + " (tid " + std::to_string(thread.tid) + ", " +
               ombrel::printable(thread.name) + "): " + std::to_string(counts[i]) + " events";
      if (thread.lost_events != 0) lines += ", " + std::to_string(thread.lost_events) + " lost";
      // Summed over the threads for the exit status; the events that were recorded are printed all
      // the same.
      lost += thread.lost_events;
      lines += '\n';
      // A fresh stream starts the thread again from its first event, this time taking one event
      // per call.
      auto stream = trace.events(thread);
      Event event;
      while (stream.next(event)) {
        lines += time_column(trace, event.ticks, first_ticks);
        lines += "  ";
        const std::string_view kind = ombrel::probes::event_word(event.kind);
        lines += kind;
        // Pads the word to nine columns, so five letters get four spaces. The subtraction is
        // unsigned: a word longer than nine would wrap to a huge count.
        lines.append(9 - kind.size(), ' ');
        lines += name(event.function);
        if (has_destination(event.kind)) {
          lines += " -> ";
          lines += name(event.destination);
        }
        if (event.nested) lines += "  (nested)";
        lines += '\n';
        buffer.line_done();
      }
    }
    // Sends what never reached the threshold, which for a short trace is the whole dump, headings
    // of threads without events included.
    buffer.flush();
    // Kept outside the try block and thrown after it, so the events up to the cut are already
    // printed when the command fails.
    cut_short = cut_short_note(trace);
  } catch (const TraceError& error) {
    throw ombrel::Failure("cannot read trace '" + trace_path + "': " + error.what(), ombrel::kInputDamaged);
  }
  if (!cut_short.empty()) {
    throw ombrel::Failure("cannot read trace '" + trace_path + "': " + cut_short, ombrel::kInputDamaged);
  }
  return lost ? ombrel::kIncomplete : ombrel::kSuccess;
}

}  // namespace

// A new option takes a field in DumpArguments, a line in dump_options and its use in run_dump.
OMBREL_COMMAND_WITH_OPTIONS("dump", "print a trace's events thread by thread", dump_options, run_dump);
