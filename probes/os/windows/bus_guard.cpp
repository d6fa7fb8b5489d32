// The trace cut short, on Windows. No other process can cut it: the runtime
// holds the file open with no write or delete sharing, and a file with a
// mapped view cannot be shortened below the view (ERROR_USER_MAPPED_FILE),
// so there is no fault to take and no exception handler stands in front of
// the program's. What stays is the check the recorder makes where it adds a
// chunk (the header read back), which stops recording with the same line as
// on Linux.
#include <atomic>
#include <string>

#include "bus_guard.h"
#include "system.h"

namespace ombrel::runtime {

namespace {
std::string guarded_path;
std::atomic<bool> lost{false};
}  // namespace

void install_bus_guard(void*, std::size_t, const char* path) { guarded_path = path; }
void renew_bus_guard() {}
void set_incoming_chunk(void*, std::size_t) {}
void set_current_chunk(void*, std::size_t) {}

void declare_trace_lost() {
  if (lost.exchange(true)) return;
  system::write_error("ombrel: error: trace file '" + guarded_path +
                      "': cut short by another process or user while recording; recording is off\n");
}

bool trace_file_lost() { return lost.load(std::memory_order_relaxed); }

}  // namespace ombrel::runtime
