// Reads the program's standard output back into one report per worker.
//
// Each worker writes its line as six separate insertions, and no lock spans a
// line, so the pieces of two workers' lines may interleave. The parser finds
// an attribution of every byte to the workers' pieces, in each worker's own
// order, or says that none exists: a legitimate interleaving always parses,
// and a corrupt piece never does.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace testing_support {

struct WorkerReport {
  bool present = false;  // the whole line is there
  int pieces = 0;        // complete pieces of the line, in its order (6: whole)
  long long sum = 0;
  std::string time;  // as printed, e.g. "0.000002"
  double seconds = 0;
};

struct ParsedOutput {
  std::array<WorkerReport, 3> workers;  // index 0 is worker 1
  bool interleaved = false;             // some line was not written contiguously
};

// `expected_workers` has a bit per worker (bit 0: worker 1) whose line must be
// complete; the others must be absent. Pieces can be ambiguous (a newline may
// belong to any worker, "9990000" may be two sums), so the search goes on
// until `accept` takes an attribution; contiguous lines are tried first.
// Returns nothing if no attribution is such a shuffle of complete lines that
// `accept` takes.
using AcceptReport = std::function<bool(const ParsedOutput&)>;
std::optional<ParsedOutput> parse_report_output(const std::string& text, unsigned expected_workers = 7,
                                                const AcceptReport& accept = nullptr);

// The output of a process that ended while its workers ran: each worker in
// `allowed_workers` wrote the first pieces of its line, from none to all six,
// the text may end inside a piece, and the other workers wrote nothing. A
// worker's sum is filled in once its sum piece is complete, its time once its
// time piece is.
std::optional<ParsedOutput> parse_partial_report_output(const std::string& text, unsigned allowed_workers,
                                                        const AcceptReport& accept = nullptr);

}  // namespace testing_support
