// What the trace header says about the process image: the loaded objects and
// the program's import slots as the loader bound them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrel::runtime {

struct LoadedModule {
  std::string path;
  std::uint64_t load_bias = 0;
  std::string build_id;  // raw bytes; empty when the object has none
};

struct ImportSlot {
  std::uint64_t slot_address = 0;
  std::uint64_t value = 0;
  std::string name;
};

// The executable first, then every shared object loaded now.
std::vector<LoadedModule> loaded_modules();
// The executable's import slots that name a symbol.
std::vector<ImportSlot> executable_imports();

}  // namespace ombrel::runtime
