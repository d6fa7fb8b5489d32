#include <unistd.h>

#include "platform/kernel.h"

// _exit is exit_group(2): every thread ends with the process at once, and no
// at-exit handler or stream flush runs, which is what ExitProcess promises the
// caller after a failed start.
PLATFORM_API void WINAPI ExitProcess(std::uint32_t exit_code) {
  ::_exit(static_cast<int>(exit_code));
}
