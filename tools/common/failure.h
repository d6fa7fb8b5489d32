// What a part of the tool throws to fail a command, and the exit statuses.
// main prints the message once as "ombrel: error: <message>" (made
// printable) and exits with the status.
#pragma once

#include <stdexcept>
#include <string>

namespace ombrel {

// check and verify use all four; the other commands 0, 1 and 2.
enum ExitStatus : int {
  kSuccess = 0,
  kFailed = 1,        // could not do the work
  kViolations = 1,    // check and verify: violations found
  kUsage = 2,         // the command line is wrong
  kInputDamaged = 3,  // check and verify: a trace or executable is unreadable or damaged
};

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
