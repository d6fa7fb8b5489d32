// The control unit's Windows part. The runtime reads no PE symbol tables,
// so the name filter is refused here (one line, recording off); Windows has
// no signals to toggle with. Depth, minimum time and the time window work as
// on Linux; the control library is Linux only.
#include <windows.h>

#include "control.h"

namespace ombrel::runtime::control::platform {

bool new_probed_functions(std::uint64_t&, std::vector<FunctionName>&) { return false; }
bool reads_symbol_tables() { return false; }
int signal_number(const std::string&) { return 0; }
bool install_signal(int, void (*)(int)) { return false; }
bool glob_matches(const std::string&, const std::string&) { return false; }

void sleep_ns(std::uint64_t ns) {
  while (ns > 0) {
    const std::uint64_t ms = ns / 1000000u + 1;
    const DWORD step = ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(ms);
    Sleep(step);
    const std::uint64_t slept = std::uint64_t{step} * 1000000u;
    ns = slept >= ns ? 0 : ns - slept;
  }
}

}  // namespace ombrel::runtime::control::platform
