// What a part of the tool throws to fail a command, and the exit statuses
// every command shares. main prints the message once as
// "ombrel: error: <message>" (made printable) and exits with the status the
// error carries.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace ombrel {

// One table for every command, so that a script tells the kinds apart
// whichever command it runs. A command that stops on an error exits with
// that error's status; one that did its work exits 1 when it found
// something, else 4 when the trace it read is incomplete, else 0.
enum ExitStatus : int {
  kSuccess = 0,
  kFindings = 1,
  kUsage = 2,
  kInputDamaged = 3,
  kIncomplete = 4,
  kFailed = 5,
};
inline constexpr ExitStatus kViolations = kFindings;

struct ExitStatusMeaning {
  ExitStatus status;
  std::string_view meaning;
};

// What each status means, for every command's --help and docs/report.md.
inline constexpr ExitStatusMeaning kExitStatusMeanings[] = {
    {kSuccess, "done"},
    {kFindings, "findings: violations (check, verify), functions whose calls differ (diff)"},
    {kUsage, "the command line is wrong, or asks for what the input does not hold"},
    {kInputDamaged, "an input cannot be read or is damaged: trace, archive, executable, source"},
    {kIncomplete, "the trace is incomplete (the runtime lost events); the output is whole"},
    {kFailed, "an output cannot be written, or the system refused (out of memory)"},
};

// "exit status:\n  0  done\n  1  ...", the footer of every command's help.
inline std::string exit_status_table() {
  std::string text = "exit status:\n";
  for (const auto& row : kExitStatusMeanings) {
    text += "  " + std::to_string(row.status) + "  " + std::string(row.meaning) + '\n';
  }
  text += "  interrupted (SIGINT, SIGTERM, SIGHUP): killed by that signal, with nothing half-written left\n";
  return text;
}

struct Failure : std::runtime_error {
  explicit Failure(const std::string& message, int exit_status = kFailed)
      : std::runtime_error(message), status(exit_status) {}
  int status;
};

// A usage error: printed with the command's usage line, exit status 2.
struct UsageError : Failure {
  explicit UsageError(const std::string& message) : Failure(message, kUsage) {}
};

}  // namespace ombrel
