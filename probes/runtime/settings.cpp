/*
 * Reads the recorder's environment variables in turn and stops at the first bad value, after
 * reporting it. Accepted values go straight into the caller's Settings, so a false return can
 * leave some fields already changed. Whether to record is settled near the end, because it depends
 * on two variables.
 */
#include "settings.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "control.h"
#include "probes/trace_format.h"
#include "report.h"
#include "system.h"
#include "trace_file.h"

namespace ombrel::runtime {

namespace format = trace_format;

bool parse_settings(Settings& settings) {
  const char* record = std::getenv("OMBREL_RECORD");
  // An empty value is refused too; only an unset variable leaves the choice to OMBREL_OUTPUT.
  if (record && std::strcmp(record, "0") != 0 && std::strcmp(record, "1") != 0) {
    report("OMBREL_RECORD", record, "expected 0 or 1");
    return false;
  }
  if (const char* value = std::getenv("OMBREL_CHUNK")) {
    std::uint64_t size = 0;
    const char* end = value + std::strlen(value);
    const auto parsed = std::from_chars(value, end, size);
    // from_chars stops at the first non-digit, so "64k" yields 64 with ptr short of `end` and is
    // refused; a number too big for 64 bits sets ec.
    if (parsed.ec != std::errc() || parsed.ptr != end || *value == '\0' || size < format::kMinChunkSize ||
        size > format::kMaxChunkSize || size % format::kChunkGranule != 0) {
      report("OMBREL_CHUNK", value,
             "expected a multiple of " + std::to_string(format::kChunkGranule) + " from " +
                 std::to_string(format::kMinChunkSize) + " to " + std::to_string(format::kMaxChunkSize) + " bytes");
      return false;
    }
    settings.largest_chunk = static_cast<std::uint32_t>(size);
  }
  if (const char* value = std::getenv("OMBREL_SWITCHES")) {
    // "1" passes both tests and leaves the field as the caller had it, true by default.
    if (std::strcmp(value, "0") == 0) {
      settings.switches = false;
    } else if (std::strcmp(value, "1") != 0) {
      report("OMBREL_SWITCHES", value, "expected 0 or 1");
      return false;
    }
  }
  if (const char* value = std::getenv("OMBREL_OUTPUT")) {
    if (*value == '\0') {
      report("OMBREL_OUTPUT", value, "expected a file path");
      return false;
    }
    settings.output_pattern = value;
  } else {
    settings.output_pattern = "ombrel-%p.trace";
  }
  settings.output = expand_output(settings.output_pattern, system::process_id());
  // OMBREL_RECORD=0 wins over an output, so that a script can switch a
  // recording off without unsetting its path.
  settings.record = record ? *record == '1' : std::getenv("OMBREL_OUTPUT") != nullptr;
  // What is recorded and when: read only for a recording.
  if (settings.record && !control::read_settings()) return false;
  return true;
}

}  // namespace ombrel::runtime
