// The dynamic relocations that bind an import slot of the program, x86-64.
#pragma once

#include <cstdint>

namespace ombrel::runtime::arch {
inline constexpr std::uint32_t kImportRelocations[] = {
    1,  // R_X86_64_64: a data word holding a function's address
    6,  // R_X86_64_GLOB_DAT: a GOT slot, what -fno-plt calls go through
    7,  // R_X86_64_JUMP_SLOT: a PLT slot
};
}  // namespace ombrel::runtime::arch
