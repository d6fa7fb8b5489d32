// ombrel record [options] [--] PROGRAM ARG...: runs a probed program with
// recording on and says where its trace is and what it holds. Each option
// sets one of the runtime's settings (docs/recording.md); the program's
// standard streams, exit status and signals are its own, as if it ran
// without us.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cleanup.h"
#include "command.h"
#include "output.h"
#include "probes/trace_format.h"
#include "trace/reader.h"

extern char** environ;

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// Statuses of our own, before the program runs, as env, nice and the shells
// give them: the program cannot be run, or is not found.
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

constexpr const char* kDefaultTrace = "ombrel.trace";

struct RecordArguments {
  std::string output = kDefaultTrace;
  std::vector<std::string> program;
  std::map<std::string, std::string> settings;  // variable -> value
  int toggle_signal = 0;
};

// A setting's value as the runtime reads it, from the option's text; throws
// OptionError (options::bad_value) when the text is no such value.
using Check = std::string (*)(const std::string& option, const std::string& text, RecordArguments& arguments);

std::string patterns(const std::string& option, const std::string& text, RecordArguments&) {
  std::stringstream list(text);
  for (std::string pattern; std::getline(list, pattern, ',');) {
    if (pattern.empty()) options::bad_value(option, text, "expected function-name patterns separated by ','");
    if (pattern.rfind("re:", 0) == 0) {
      try {
        std::regex(pattern.substr(3), std::regex::ECMAScript);
      } catch (const std::regex_error& error) {
        options::bad_value(option, pattern, std::string("not a regular expression: ") + error.what());
      }
    }
  }
  return text;
}

std::string depth(const std::string& option, const std::string& text, RecordArguments&) {
  options::whole_number(option, text, 1, 65535);
  return text;
}

// "10us", "2ms", "1.5s", "250ns".
std::string duration(const std::string& option, const std::string& text, RecordArguments&) {
  static const std::regex time(R"([0-9]+(\.[0-9]+)?(ns|us|ms|s))");
  if (!std::regex_match(text, time)) options::bad_value(option, text, "expected a time such as 250ns, 10us, 2ms or 1.5s");
  return text;
}

// A name (USR2, SIGUSR2, RTMIN+3) or a number; one the program can take
// without being stopped or killed by a fault, and given to the runtime as
// its number.
std::string toggle_signal(const std::string& option, const std::string& text, RecordArguments& arguments) {
  int number = 0;
  const std::string name = text.rfind("SIG", 0) == 0 ? text.substr(3) : text;
  if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
    number = static_cast<int>(options::whole_number(option, text, 1, static_cast<std::uint64_t>(SIGRTMAX)));
  } else if (name.rfind("RTMIN", 0) == 0 || name.rfind("RTMAX", 0) == 0) {
    const bool from_min = name[3] == 'M' && name[4] == 'I';
    const std::string offset = name.substr(5);
    int steps = 0;
    if (!offset.empty()) {
      if (offset[0] != (from_min ? '+' : '-')) options::bad_value(option, text, "not a signal name");
      steps = static_cast<int>(options::whole_number(option, offset.substr(1), 0, SIGRTMAX - SIGRTMIN));
    }
    number = from_min ? SIGRTMIN + steps : SIGRTMAX - steps;
  } else {
    for (int signal = 1; signal < SIGRTMIN && number == 0; ++signal) {
      if (const char* abbreviation = sigabbrev_np(signal); abbreviation && name == abbreviation) number = signal;
    }
    if (number == 0) options::bad_value(option, text, "not a signal name or number");
  }
  for (const int refused : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS}) {
    if (number == refused) options::bad_value(option, text, "a signal the program cannot take as a toggle");
  }
  arguments.toggle_signal = number;
  return std::to_string(number);
}

std::string chunk_size(const std::string& option, const std::string& text, RecordArguments&) {
  const auto size = options::whole_number(option, text, trace_format::kMinChunkSize, trace_format::kMaxChunkSize);
  if (size % trace_format::kChunkGranule != 0) {
    options::bad_value(option, text, "expected a multiple of " + std::to_string(trace_format::kChunkGranule));
  }
  return text;
}

// Each option of record and the setting it makes; the same table words the
// help's list of settings, so that the two cannot differ.
struct Setting {
  const char* names;
  const char* variable;
  const char* meta;
  const char* help;
  Check check;
  bool repeats = false;  // occurrences joined with ','
};

const Setting kSettings[] = {
    {"-F,--include", "OMBREL_INCLUDE", "PATTERN",
     "Records only the functions whose demangled names match PATTERN: a glob ('Worker::*'), or an ECMAScript "
     "regular expression after 're:' ('re:^parse_'); several separated by ','.",
     patterns, true},
    {"-N,--exclude", "OMBREL_EXCLUDE", "PATTERN",
     "Records none of the functions whose names match PATTERN (as --include), even those --include keeps.", patterns,
     true},
    {"-D,--depth", "OMBREL_DEPTH", "N", "Records calls down to depth N (1: the outermost functions) of each thread.",
     depth},
    {"-t,--min-time", "OMBREL_MIN_TIME", "TIME",
     "Leaves out calls shorter than TIME (250ns, 10us, 2ms, 1.5s); their time stays with their caller's.", duration},
    {"--delay", "OMBREL_DELAY", "TIME", "Starts recording TIME after the program starts.", duration},
    {"--duration", "OMBREL_DURATION", "TIME", "Stops recording TIME after it started.", duration},
    {"--toggle-signal", "OMBREL_TOGGLE_SIGNAL", "SIG",
     "Each SIG the program gets (a name such as USR2 or RTMIN+1, or a number) stops recording, or starts it "
     "again. Sent to 'ombrel record', it is passed on.",
     toggle_signal},
    {"--chunk-size", "OMBREL_CHUNK", "BYTES",
     "The largest chunk of the trace a thread writes into: a multiple of 4096 from 65536 to 268435456 (default "
     "8 MiB).",
     chunk_size},
};

std::string settings_footer() {
  std::string text = "settings (docs/recording.md):\n  -o,--output       OMBREL_OUTPUT, with OMBREL_RECORD=1\n";
  for (const auto& setting : kSettings) {
    const std::string names = setting.names;
    text += "  " + names + std::string(names.size() < 18 ? 18 - names.size() : 1, ' ') + setting.variable + '\n';
  }
  text +=
      "  An option overrides the same setting in the environment;\n"
      "  the environment's other settings reach the program as they are.\n"
      "\nexit status:\n"
      "  the program's exit status, or ombrel record ends by the signal that ended the program;\n"
      "  before the program runs:\n"
      "  2    the command line is wrong, or -o names what cannot take a trace\n"
      "  126  the program cannot be run\n"
      "  127  the program is not found\n";
  return text;
}

void record_options(CLI::App& table, RecordArguments& arguments) {
  table.description(
      "Runs PROGRAM with its arguments and records it: PROGRAM must have been built with the probes (ombrel-cc, "
      "ombrel-c++ or the CMake package). The program's standard streams, exit status and signals are its own: "
      "ombrel record ends with its status, and by the signal that killed it. A signal sent to ombrel record is "
      "passed to the program; one the terminal sends (Ctrl-C, Ctrl-\\) reaches the program directly. Then it "
      "prints where the trace is and what it holds (threads, events, lost events, time) on standard error.\n\n"
      "The trace goes to ombrel.trace in the working folder unless -o names another; a trace already there is "
      "kept as <name>.old, which replaces an older one. A file there that is not a trace is left alone, and "
      "nothing runs. A '%p' in the name stands for the program's process id, and then no trace is moved. "
      "Processes the program starts that are probed too record beside it, as <name>.<pid>.trace; the summary "
      "counts the program's own trace and lists theirs.");
  options::program_and_arguments(table, "PROGRAM", arguments.program, "the probed program to run, and its arguments");
  options::text(table, "-o,--output", arguments.output, "FILE", "The trace to write (default ombrel.trace).");
  for (const auto& setting : kSettings) {
    const std::string names = setting.names;
    const std::string name = names.substr(names.rfind(',') + 1);
    auto* option = options::converted(
        table, names, setting.meta, setting.help, [&arguments, &setting, name](const std::string& text) {
          std::string value = setting.check(name, text, arguments);
          auto& held = arguments.settings[setting.variable];
          held = setting.repeats && !held.empty() ? held + "," + value : value;
        });
    option->group("filters and settings");
    if (setting.repeats) option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  }
  table.footer(settings_footer());
}

// --- the trace's place ---------------------------------------------------

std::string expand_pid(const std::string& path, pid_t pid) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 1 < path.size() && (path[i + 1] == 'p' || path[i + 1] == '%')) {
      out += path[i + 1] == 'p' ? std::to_string(pid) : "%";
      ++i;
    } else {
      out += path[i];
    }
  }
  return out;
}

bool names_the_pid(const std::string& path) {
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (path[i] == '%') {
      if (path[i + 1] == 'p') return true;
      ++i;
    }
  }
  return false;
}

bool is_null_device(const std::string& path) {
  struct stat at {}, null {};
  return ::stat(path.c_str(), &at) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(at.st_mode) &&
         at.st_rdev == null.st_rdev;
}

[[noreturn]] void refuse_output(const std::string& path, const std::string& cause) {
  throw Failure("trace file '" + path + "': " + cause, kUsage);
}

// What is at `path` already, and what to do with it: nothing there; a
// finished trace, to keep as .old; the null device, which keeps nothing.
enum class AtOutput { Nothing, Trace, NullDevice };

AtOutput look_at_output(const std::string& path) {
  if (path.empty()) refuse_output(path, "expected a file path");
  const fs::path parent = fs::path(path).parent_path();
  std::error_code error;
  if (!parent.empty() && !fs::is_directory(parent, error)) refuse_output(path, "no folder '" + parent.string() + "'");
  struct stat at {};
  if (::lstat(path.c_str(), &at) != 0) {
    if (errno == ENOENT) return AtOutput::Nothing;
    refuse_output(path, std::strerror(errno));
  }
  if (is_null_device(path)) return AtOutput::NullDevice;
  if (S_ISLNK(at.st_mode)) refuse_output(path, "a symbolic link; name the file itself");
  if (S_ISDIR(at.st_mode)) refuse_output(path, "a folder, not a file");
  if (!S_ISREG(at.st_mode)) refuse_output(path, "not a file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) refuse_output(path, std::strerror(errno));
  char magic[sizeof trace_format::kMagic] = {};
  const bool trace = ::pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
                     std::memcmp(magic, trace_format::kMagic, sizeof magic) == 0;
  // The lock every live recording holds on its trace (docs/trace-format.md).
  const bool live = trace && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  if (!trace) refuse_output(path, "not a trace, left as it is; remove it or name another with -o");
  if (live) refuse_output(path, "a live recording writes it; name another with -o");
  return AtOutput::Trace;
}

// --- the program ---------------------------------------------------------

// PROGRAM as execvp finds it: a name with a '/' as it is, else the first
// executable file of that name along PATH.
std::optional<std::string> find_program(const std::string& name, int& error) {
  const auto runnable = [&error](const std::string& path) {
    struct stat at {};
    if (::stat(path.c_str(), &at) != 0) {
      error = errno;
      return false;
    }
    if (S_ISDIR(at.st_mode) || ::access(path.c_str(), X_OK) != 0) {
      error = S_ISDIR(at.st_mode) ? EISDIR : errno;
      return false;
    }
    return true;
  };
  error = ENOENT;
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return runnable(name) ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
  int first_error = ENOENT;
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (runnable(candidate)) return candidate;
    if (error != ENOENT && first_error == ENOENT) first_error = error;
  }
  error = first_error;
  return std::nullopt;
}

std::vector<std::string> program_environment(const RecordArguments& arguments) {
  std::map<std::string, std::string> set = arguments.settings;
  set["OMBREL_RECORD"] = "1";
  set["OMBREL_OUTPUT"] = arguments.output;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!set.count(text.substr(0, text.find('=')))) environment.push_back(text);
  }
  for (const auto& [name, value] : set) environment.push_back(name + "=" + value);
  return environment;
}

// Signals sent to us by a process (kill, a supervisor) go on to the
// program; those the kernel sends, which the terminal sends to its whole
// foreground group, the program has had already.
std::atomic<pid_t> g_program{0};

void pass_on(int signal, siginfo_t* info, void*) {
  const pid_t program = g_program.load();
  if (program > 0 && info != nullptr && info->si_code <= 0) ::kill(program, signal);
}

struct PassedOn {
  std::vector<std::pair<int, struct sigaction>> saved;
  sigset_t set;

  explicit PassedOn(int toggle) {
    sigemptyset(&set);
    std::vector<int> signals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH};
    if (toggle != 0) signals.push_back(toggle);
    for (const int signal : signals) {
      struct sigaction before {};
      // One ignored by whoever started us stays ignored, in the program too.
      if (sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN || sigismember(&set, signal)) {
        continue;
      }
      sigaddset(&set, signal);
      saved.emplace_back(signal, before);
    }
  }
  void install() const {
    struct sigaction action {};
    action.sa_sigaction = pass_on;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const auto& [signal, before] : saved) sigaction(signal, &action, nullptr);
  }
  void restore() const {
    for (const auto& [signal, before] : saved) sigaction(signal, &before, nullptr);
  }
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& text : strings) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// --- the summary ---------------------------------------------------------

struct TraceFacts {
  std::uint64_t threads = 0, events = 0, lost = 0, bytes = 0;
  std::optional<std::uint64_t> span_ns;
  std::string note;  // incomplete, stopped early
};

TraceFacts facts_of(const std::string& path) {
  TraceFacts facts;
  const trace::Trace trace = trace::Trace::open(path);
  std::error_code error;
  facts.bytes = fs::file_size(path, error);
  facts.threads = trace.threads().size();
  std::uint64_t first = UINT64_MAX, last = 0;
  std::vector<trace::Event> batch(4096);
  for (const auto& thread : trace.threads()) {
    facts.lost += thread.lost_events;
    auto stream = trace.events(thread);
    while (const std::size_t n = stream.next(batch)) {
      first = std::min(first, batch[0].ticks);
      last = std::max(last, batch[n - 1].ticks);
      facts.events += n;
    }
  }
  if (facts.events != 0 && trace.calibration().calibrated()) {
    facts.span_ns = static_cast<std::uint64_t>(static_cast<double>(last - first) / trace.calibration().ticks_per_ns());
  }
  facts.note = trace::cut_short_note(trace);
  if (facts.note.empty()) facts.note = trace::recording_stop_note(trace);
  return facts;
}

std::string size_text(std::uint64_t bytes) {
  char text[32];
  if (bytes >= (1u << 20)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1u << 20));
  } else {
    std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
  }
  return text;
}

std::string regex_quoted(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The traces of programs the program started, begun while it ran: named
// after `output` with another pid for its %p, or "<stem>.<pid>[-<n>]<ext>"
// beside a name without one (where the runtime puts a second recording).
std::vector<std::string> traces_beside(const std::string& output, const std::string& own, std::uint64_t since_ns) {
  const fs::path wanted(output);
  std::string pattern;
  if (names_the_pid(output)) {
    const auto with_pids = [](const std::string& text) {
      std::string out;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 'p' || text[i + 1] == '%')) {
          out += text[++i] == 'p' ? "[0-9]+" : "%";
        } else {
          out += regex_quoted(std::string(1, text[i]));
        }
      }
      return out;
    };
    // A name taken already (an exec'd image's, whose pid named its
    // pre-exec trace) sends the runtime beside it: <stem>.<pid>[-N]<ext>.
    pattern = with_pids(wanted.stem().string()) + R"((\.[0-9]+(-[0-9]+)?)?)" + with_pids(wanted.extension().string());
  } else {
    pattern = regex_quoted(wanted.stem().string()) + R"(\.[0-9]+(-[0-9]+)?)" + regex_quoted(wanted.extension().string());
  }
  const std::regex name(pattern);
  std::vector<std::string> found;
  std::error_code error;
  const fs::path folder = wanted.parent_path().empty() ? fs::path(".") : wanted.parent_path();
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string file = entry.path().filename().string();
    const std::string path = (wanted.parent_path() / file).string();
    if (path == own || !std::regex_match(file, name)) continue;
    try {
      if (trace::Trace::open(entry.path().string()).header().start_realtime_ns >= since_ns) found.push_back(path);
    } catch (const std::exception&) {
      // Not a trace of ours: not listed.
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string ending_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  const int signal = WTERMSIG(status);
  const char* name = sigabbrev_np(signal);
  return "killed by signal " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : std::string());
}

void print_summary(const RecordArguments& arguments, const std::string& trace, AtOutput before, pid_t pid,
                   int status, double seconds, std::uint64_t start_ns) {
  std::ostringstream out;
  const std::string kept = trace + ".old";
  const std::string shown = printable(trace);
  char ran[32];
  std::snprintf(ran, sizeof ran, "%.3f s", seconds);
  const std::string program_line = "  program  " + printable(arguments.program[0]) + ", pid " + std::to_string(pid) +
                                   ", " + ending_text(status) + ", ran " + ran + '\n';
  std::error_code error;
  if (before == AtOutput::NullDevice) {
    out << "ombrel: recorded nothing: the trace went to the null device '" << shown << "'\n" << program_line;
  } else if (!fs::is_regular_file(trace, error)) {
    out << "ombrel: warning: no trace at '" << shown
        << "': the program has no probes (build it with ombrel-cc or ombrel-c++), or the runtime said why above\n"
        << program_line;
    if (before == AtOutput::Trace) out << "  the previous trace is kept as '" << printable(kept) << "'\n";
  } else {
    try {
      const TraceFacts facts = facts_of(trace);
      out << "ombrel: trace '" << shown << "' (" << size_text(facts.bytes) << ")";
      if (before == AtOutput::Trace) out << "; the previous one is now '" << printable(kept) << "'";
      out << '\n' << program_line;
      out << "  threads  " << facts.threads << '\n';
      out << "  events   " << profile::format_count(facts.events) << ", "
          << (facts.lost ? profile::format_count(facts.lost) + " lost (the runtime gave them up)" : "none lost")
          << '\n';
      out << "  time     "
          << (facts.span_ns ? profile::format_duration(*facts.span_ns) + " from the first event to the last"
                            : std::string("not calibrated (the run did not end normally)"))
          << '\n';
      if (!facts.note.empty()) out << "  note     " << printable(facts.note) << '\n';
    } catch (const std::exception& failure) {
      out << "ombrel: warning: trace '" << shown << "' cannot be read: " << printable(failure.what()) << '\n'
          << program_line;
    }
  }
  if (before != AtOutput::NullDevice) {
    const auto others = traces_beside(arguments.output, trace, start_ns);
    if (!others.empty()) {
      out << "  also     " << others.size() << (others.size() == 1 ? " trace" : " traces")
          << " of programs it started, not counted above:";
      for (const auto& other : others) out << ' ' << printable(other);
      out << '\n';
    }
  }
  if (fs::is_regular_file(trace, error)) out << "  read it  ombrel report " << shown << '\n';
  const std::string text = out.str();
  // A standard error that is gone (a pipe whose reader left) must not end
  // us by SIGPIPE before we end as the program did.
  std::signal(SIGPIPE, SIG_IGN);
  [[maybe_unused]] const auto written = ::write(2, text.data(), text.size());
}

// Ends this process as the program ended: by the same signal (without a
// core file of our own), or with its status.
[[noreturn]] void end_like(int status) {
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(signal, &plain, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);  // a signal whose default is not to end
  }
  std::_Exit(WEXITSTATUS(status));
}

int run_record(const RecordArguments& arguments) {
  int error = 0;
  const auto program = find_program(arguments.program[0], error);
  if (!program) {
    throw Failure("program '" + arguments.program[0] + "': " + std::strerror(error),
                  error == ENOENT ? kNotFound : kCannotRun);
  }
  // With %p in the name each process has its own trace: nothing to keep.
  const bool per_process = names_the_pid(arguments.output);
  const AtOutput before = per_process ? AtOutput::Nothing : look_at_output(arguments.output);
  const std::string kept = arguments.output + ".old";
  if (before == AtOutput::Trace && ::rename(arguments.output.c_str(), kept.c_str()) != 0) {
    refuse_output(arguments.output, "cannot keep it as '" + kept + "': " + std::strerror(errno));
  }

  auto environment = program_environment(arguments);
  auto argv_strings = arguments.program;
  auto argv = pointers(argv_strings);
  auto envp = pointers(environment);

  PassedOn passed(arguments.toggle_signal);
  sigset_t original;
  sigprocmask(SIG_BLOCK, &passed.set, &original);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults = cleanup::ignored_here();
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &original);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const auto start_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program->c_str(), nullptr, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    sigprocmask(SIG_SETMASK, &original, nullptr);
    // Nothing ran: the previous trace goes back to its name.
    if (before == AtOutput::Trace) ::rename(kept.c_str(), arguments.output.c_str());
    throw Failure("program '" + arguments.program[0] + "': " + std::strerror(spawned),
                  spawned == ENOENT ? kNotFound : kCannotRun);
  }
  g_program.store(pid);
  passed.install();
  sigprocmask(SIG_SETMASK, &original, nullptr);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  g_program.store(0);
  passed.restore();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  print_summary(arguments, per_process ? expand_pid(arguments.output, pid) : arguments.output, before, pid, status,
                seconds, start_ns);
  end_like(status);
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("record", "run a probed program with recording on and summarize its trace",
                            record_options, run_record);

}  // namespace ombrel
