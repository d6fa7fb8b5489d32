// libFuzzer target: any bytes as an executable, through every reader of
// images: verify's (the whole image and the placement rules on it), the
// module search's build id, and the symbolizer that names addresses for
// every command (for a PE, its debug information presented to libdw as an
// ELF file). The
// readers' own refusals are the only acceptable failures; a crash, a
// sanitizer report or another exception is a finding.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image.h"
#include "pe_debug_elf.h"
#include "pe_image.h"
#include "placement_rules.h"
#include "symbols.h"

namespace image = ombrel::image;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder ? folder : "/tmp") + "/ombrel-image-fuzz-" + std::to_string(getpid()) + ".exe";
  }();
  // libFuzzer ends a bounded run with exit(): the file goes with it.
  static const int removed_at_exit = std::atexit([] { std::remove(path.c_str()); });
  (void)removed_at_exit;
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  } else {
    return 0;
  }
  // Addresses to name: the image's functions where it reads, else a few
  // where programs are linked.
  std::vector<std::uint64_t> addresses = {0x401000, 0x8049000, 0x1000};
  try {
    const auto image = image::open_image(path);
    (void)image::verify_placement(*image, {{"main", "wmain", "Thread_no_1"}});
    (void)image->build_id();
    for (const auto& function : image->function_symbols()) {
      if (addresses.size() < 64) addresses.push_back(function.address + function.size / 2);
    }
  } catch (const image::ImageError&) {
  }
  (void)image::read_build_id(path);
  if (size >= 2 && data[0] == 'M' && data[1] == 'Z') {
    try {
      const auto pe = image::PeImage::from_bytes({data, data + size}, "fuzz.exe", image::PeContents::Symbols);
      (void)image::debug_elf(*pe);
    } catch (const image::ImageError&) {
    }
  }
  ombrel::profile::ModuleInfo module;
  module.path = module.file = path;
  const ombrel::profile::ModuleSymbolizer symbols({module}, {});
  for (const auto address : addresses) (void)symbols.lookup(address);
  return 0;
}
