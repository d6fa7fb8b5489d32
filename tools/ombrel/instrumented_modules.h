// The shared objects of a trace whose own code carries probes (instrumented
// shared libraries loaded at start), for the reading commands that check
// events against the code that recorded them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "placement_rules.h"
#include "trace/module_files.h"
#include "trace/reader.h"

namespace ombrel {

struct InstrumentedModule {
  std::string path;
  std::string build_id;
  std::uint64_t load_bias = 0;
  std::uint64_t begin = 0, end = 0;  // its functions' run-time extent
  // Its functions at their run-time addresses: they share one address space
  // with the executable's link-time ones, which lie below every module's.
  std::vector<image::FunctionFacts> functions;
};

// Every module found by build id that was built with probe sites (its image
// keeps the instrumenter's function list); the runtime, the kernel's
// virtual object and modules not found are left out.
std::vector<InstrumentedModule> instrumented_modules(const std::vector<trace::Module>& modules,
                                                     const trace::ModuleSearch& search);

}  // namespace ombrel
