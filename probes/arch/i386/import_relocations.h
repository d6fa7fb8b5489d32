// The dynamic relocations that bind an import slot of the program, i386.
#pragma once

#include <cstdint>

namespace ombrel::runtime::arch {
inline constexpr std::uint32_t kImportRelocations[] = {
    1,  // R_386_32: a data word holding a function's address
    6,  // R_386_GLOB_DAT: a GOT slot
    7,  // R_386_JMP_SLOT: a PLT slot, what a non-PIC call goes through
};
}  // namespace ombrel::runtime::arch
