// ombrel export TRACE --format F -o FILE: the profile in a format that a
// standard viewer opens. Every file is written whole or not at all.
#include <algorithm>
#include <iostream>

#include "command.h"
#include "command_options.h"
#include "exports.h"
#include "output.h"
#include "pipeline.h"

namespace ombrel {
namespace {

// Beyond this a browser's trace viewer slows to a crawl or gives up (about
// 125 MB of JSON; Perfetto's and speedscope's tabs ran out of memory on
// files three times that).
constexpr uint64_t kLargeChromeEvents = 1'000'000;

struct ExportArguments {
  std::string trace, format, output;
  profile::CommonOptions common;
  profile::StackShape shape;
  bool full_names = false;
  uint64_t max_events = kLargeChromeEvents;
};

struct ExportJob;

// One row per format. A format that folds stacks (folded, svg, pprof) takes
// the profile shaped by --merge-recursion and --max-depth and shortens its
// names unless --full-names; the others keep every activation, so for them
// --max-depth is --depth. A new format is a writer in tools/profile and a
// row here.
struct ExportFormat {
  std::string_view name;
  std::string_view opened_by;  // for --help: the file and the viewers that open it
  bool folds_stacks;
  void (*write)(ExportJob& job);
};

// What a format's writer is handed: the trace and the file, and what it
// reports back for the lines the command prints.
struct ExportJob {
  const ExportFormat& format;
  const ExportArguments& arguments;
  profile::ProfileSource& source;
  profile::OutputFile& file;
  profile::ProcessInfo process;
  std::string wrote;                  // after "wrote FILE" on standard output
  std::vector<std::string> beside;    // further files written beside FILE
  std::vector<std::string> notes;     // for standard error, each a whole sentence
};

// The profile for a format that writes it once it is whole.
profile::Profile whole_profile(ExportJob& job) {
  const auto& arguments = job.arguments;
  const bool folds_stacks = job.format.folds_stacks;
  profile::Profile result =
      profile::shaped_stacks(job.source.read(), folds_stacks ? arguments.shape : profile::StackShape{});
  if (folds_stacks && !arguments.full_names) job.source.names().use_short_names(result);
  return result;
}

// A first read that counts the slices by duration; the note on what a
// chrome export within `budget` slices leaves out, with the duration to keep
// from set in the source's filters (empty when everything fits).
std::string bound_chrome_slices(profile::ProfileSource& source, uint64_t budget) {
  profile::SliceCensus census;
  source.read(&census);
  uint64_t& min_ns = source.options().build.filters.min_duration_ns;
  const auto bound = census.bound(budget, min_ns);
  if (bound.min_duration_ns <= min_ns) return {};
  min_ns = bound.min_duration_ns;
  return "the " + profile::format_count(census.slices() - bound.kept) + " slices shorter than " +
         profile::format_duration(min_ns) + " (of " + profile::format_count(census.slices()) +
         "), to stay within " + profile::format_count(budget) +
         " slices, which browser viewers open; --max-events 0 writes every slice";
}

// Slices as the build finishes them, so memory stays flat however long the
// trace.
void write_chrome(ExportJob& job) {
  const auto& arguments = job.arguments;
  const std::string left_out =
      arguments.max_events == 0 ? std::string() : bound_chrome_slices(job.source, arguments.max_events);
  profile::ChromeTraceWriter writer(job.file, job.source.names(), job.process);
  const profile::Profile result = job.source.read(&writer);
  writer.set_left_out(left_out);
  writer.finish(result);
  job.wrote = ": " + profile::format_count(writer.events()) + " events, " +
              profile::format_count(job.file.bytes_written()) + " bytes";
  const std::string output = printable(arguments.output);
  if (!left_out.empty()) {
    job.notes.push_back(output + " leaves out " + left_out);
  } else if (writer.events() > kLargeChromeEvents) {
    job.notes.push_back(output + " holds " + profile::format_count(writer.events()) +
                        " events; browser viewers struggle beyond about a million. Narrow it with --thread, "
                        "--from/--to, --min-duration or --depth.");
  }
}

void write_folded(ExportJob& job) {
  profile::write_folded_stacks(whole_profile(job), job.source.names(), job.file);
}

// The whole, then one part per thread beside a file; a stream or device
// takes only the whole.
void write_callgrind(ExportJob& job) {
  const profile::Profile result = whole_profile(job);
  const profile::Names& names = job.source.names();
  profile::write_callgrind_profile(result, names, nullptr, job.process, job.file);
  for (const auto& thread : result.threads) {
    if (!job.file.is_regular()) break;
    const std::string part = profile::callgrind_part_path(job.arguments.output, thread);
    profile::OutputFile part_file(part, profile::OutputFile::Naming::Derived);
    profile::write_callgrind_profile(result, names, &thread, job.process, part_file);
    part_file.commit();
    job.beside.push_back(part);
  }
}

void write_svg(ExportJob& job) {
  const std::string& program = job.process.program;
  const std::string title = program.substr(program.rfind('/') + 1) + " (" + job.arguments.trace + ")";
  profile::write_flame_graph_svg(whole_profile(job), job.source.names(), title, job.file);
}

void write_pprof(ExportJob& job) {
  const profile::Profile result = whole_profile(job);
  // pprof takes the first mapping for the main binary.
  auto modules = job.source.symbols().modules();
  std::stable_partition(modules.begin(), modules.end(), [&](const auto& m) { return m.path == job.process.program; });
  profile::write_pprof_profile(result, job.source.names(), modules, job.file);
}

constexpr ExportFormat kFormats[] = {
    {"chrome", "trace-event JSON for Perfetto or speedscope", false, write_chrome},
    {"folded", "stacks for flame-graph tools", true, write_folded},
    {"callgrind", "KCachegrind, callgrind_annotate", false, write_callgrind},
    {"svg", "a flame graph for a browser", true, write_svg},
    {"pprof", "go tool pprof", true, write_pprof},
};

const ExportFormat& format_named(const std::string& name) {
  for (const auto& format : kFormats) {
    if (format.name == name) return format;
  }
  throw UsageError("--format '" + name + "': not a format");  // the option's choices keep it from coming here
}

// The formats' names, as a sentence lists them: "folded, svg and pprof"
// (`last` " and "), or as a help line's prefix does: "folded, svg, pprof".
std::string format_names(bool folds_stacks, std::string_view last) {
  std::vector<std::string_view> names;
  for (const auto& format : kFormats) {
    if (format.folds_stacks == folds_stacks) names.push_back(format.name);
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) text += i + 1 == names.size() ? last : ", ";
    text += names[i];
  }
  return text;
}

void export_options(CLI::App& table, ExportArguments& arguments) {
  std::string listed;
  std::vector<std::string> names;
  for (const auto& format : kFormats) {
    listed += (listed.empty() ? "" : ", ") + std::string(format.name) + " (" + std::string(format.opened_by) + ")";
    names.emplace_back(format.name);
  }
  const std::string folding = format_names(true, ", "), keeping = format_names(false, ", ");
  table.description("Writes the trace's profile in a format that a standard viewer opens: " + listed +
                    ". Every file is written whole or not at all.");
  options::positional(table, "TRACE", arguments.trace, "the trace to export");
  options::choice(table, "-f,--format", arguments.format, names, "the format to write")->required();
  options::text(table, "-o,--output", arguments.output, "FILE",
                "the file to write, '-' for standard output; a regular file is replaced whole or not at all, a "
                "device or FIFO written in place. callgrind also writes <thread>.<name of FILE> for each thread "
                "beside a regular FILE.")
      ->required();
  profile::add_common_options(table, arguments.common);
  options::flag(table, "--merge-recursion", arguments.shape.merge_recursion,
                folding + ": a function that calls itself directly is one frame, its inner calls' time "
                "that frame's own and their callees merged by path; calls count the outermost activations.")
      ->group("shape");
  options::converted(table, "--max-depth", "N",
                     folding + ": frames deeper than N levels are merged into their ancestor at level N, "
                     "their time its own (as --depth does to every figure, after a build that stays parallel). " +
                         keeping + ": --depth N. 1 to 1048576.",
                     [&arguments](const std::string& text) {
                       arguments.shape.max_depth =
                           static_cast<uint32_t>(options::whole_number("--max-depth", text, 1, 1u << 20));
                     })
      ->group("shape");
  options::flag(table, "--full-names", arguments.full_names,
                folding + ": every name whole. By default template arguments become <...> and parameter "
                "lists (...), except where that would give two functions one name; the SVG's tooltips and "
                "pprof's system names keep the whole name. (" + format_names(false, " and ") + " are always whole.)")
      ->group("shape");
  options::converted(table, "--max-events", "N",
                     "chrome: at most N slices (default 1000000, which browser viewers open), by leaving out "
                     "the shortest: the file's otherData.left_out and a note say from which duration on slices "
                     "were kept. 0 writes every slice.",
                     [&arguments](const std::string& text) {
                       arguments.max_events = options::whole_number("--max-events", text, 0, UINT64_MAX);
                     })
      ->group("shape");
}

int run_export(const ExportArguments& arguments) {
  const ExportFormat& format = format_named(arguments.format);
  auto source = profile::open_profile(arguments.trace, arguments.common);
  profile::OutputFile file(arguments.output);
  if (!format.folds_stacks && arguments.shape.merge_recursion) {
    throw UsageError("--merge-recursion: " + arguments.format + " keeps every activation; it folds " +
                     format_names(true, " and "));
  }
  if (!format.folds_stacks && arguments.shape.max_depth != 0) {
    uint32_t& max_depth = source.options().build.filters.max_depth;
    max_depth = std::min(max_depth, arguments.shape.max_depth);
  }
  ExportJob job{format, arguments, source, file, {source.summary().program, source.summary().pid, source.summary().filter, {}},
                {}, {}, {}};
  for (const auto& mark : source.summary().marks) job.process.marks.push_back({mark.time_ns, mark.tid, mark.text});
  // What the recording left out, on standard error: standard output may be the export itself.
  if (!job.process.filter.empty()) {
    std::cerr << "ombrel: note: " << printable(source.summary().path) << ": " << printable(job.process.filter) << '\n';
  }
  format.write(job);
  file.commit();
  // On standard output the export stands alone.
  profile::StandardOutput out;
  if (arguments.output != "-") {
    out << "wrote " << printable(arguments.output) << job.wrote << '\n';
    for (const auto& part : job.beside) out << "wrote " << printable(part) << '\n';
  }
  for (const auto& note : job.notes) std::cerr << "ombrel: note: " << note << '\n';
  out.finish();
  return source.finish();
}

}  // namespace

// The macro takes the addresses of both functions itself and deduces the argument struct from
// them, so the two must name the same type.
OMBREL_COMMAND_WITH_OPTIONS("export", "write a trace's profile for a standard viewer", export_options, run_export);

}  // namespace ombrel
