/*
 * Joins a problem's parts into one error line, which a caller can keep for later or have written
 * at once.
 */
#include "report.h"

#include "common/printable.h"
#include "system.h"

namespace ombrel::runtime {

std::string report_line(const std::string& what, const std::string& value, const std::string& cause,
                        const char* outcome) {
  // Only `value` goes through printable; the other parts go in as given, and `outcome` must not be
  // null.
  return "ombrel: error: " + what + " '" + printable(value) + "': " + cause + "; " + outcome + "\n";
}

void report(const std::string& what, const std::string& value, const std::string& cause, const char* outcome) {
  system::write_error(report_line(what, value, cause, outcome));
}

}  // namespace ombrel::runtime
