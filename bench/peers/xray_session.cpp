// Linked into the XRay build of threeworkers only, for `make bench`: starts
// the flight-data recorder before main and writes its log when the process
// exits normally. LLVM 14's XRAY_OPTIONS alone selects the mode but records
// nothing until the program initialises and patches it itself.
//
// Every event is kept, as our runtime keeps every event: no duration
// threshold (short calls are otherwise dropped at their exit), and enough
// buffers for a whole run (1 MiB each; a run needs about 1 MiB in all).
#include <xray/xray_interface.h>
#include <xray/xray_log_interface.h>

namespace {

struct FlightRecorderSession {
  FlightRecorderSession() {
    __xray_log_select_mode("xray-fdr");
    __xray_log_init_mode("xray-fdr", "func_duration_threshold_us=0:buffer_size=1048576:buffer_max=4096");
    __xray_patch();
  }
  ~FlightRecorderSession() {
    __xray_unpatch();
    __xray_log_finalize();
    __xray_log_flushLog();
  }
};

FlightRecorderSession session;

}  // namespace
