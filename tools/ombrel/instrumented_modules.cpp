/*
 * Turns a trace's module list into the probed functions of those modules, at run-time addresses.
 * Each module is located on disk, opened as an image and put through the placement check, whose
 * function facts are then shifted by the load bias. A module that drops out at one of these steps
 * is skipped without an error, so the result can be shorter than the input, or empty.
 */
#include "instrumented_modules.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "image.h"

namespace ombrel {

std::vector<InstrumentedModule> instrumented_modules(const std::vector<trace::Module>& modules,
                                                     const trace::ModuleSearch& search) {
  std::vector<InstrumentedModule> found;
  for (const auto& module : modules) {
    if (module.path.empty() || module.build_id.empty()) continue;
    if (std::filesystem::path(module.path).filename() == "libOmbrel110.so") continue;
    const trace::ModuleFile file = trace::locate_module(module, search);
    if (!file.found()) continue;
    std::unique_ptr<image::Image> opened;
    image::VerifyReport facts;
    try {
      opened = image::open_image(file.path);
      // Only an image the wrappers built lists its functions; the system's
      // libraries are not read any further.
      if (opened->built_functions() == nullptr) continue;
      facts = image::verify_placement(*opened);
    } catch (const image::ImageError&) {
      continue;  // unreadable: its events stay unknown, as a module not found
    }
    // begin starts at the largest value and end at 0, so the first function sets both. With a bias
    // of 0x1000, functions at 0x10-0x20 and 0x40-0x60 give 0x1010 and 0x1060.
    InstrumentedModule entry{file.path, module.build_id, module.load_bias, ~std::uint64_t{0}, 0, {}};
    for (auto function : facts.functions) {
      function.start += module.load_bias;
      function.end += module.load_bias;
      entry.begin = std::min(entry.begin, function.start);
      entry.end = std::max(entry.end, function.end);
      entry.functions.push_back(std::move(function));
    }
    if (!entry.functions.empty()) found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace ombrel
