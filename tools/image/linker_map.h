// The GNU linker's map file (-Wl,-Map): which input file each piece of an
// output section came from. A PE image's COFF symbols do not say which object
// a function was linked from (archive members have no file symbols), the map
// does: the verifier tells the program's own objects from the toolchain's
// start files and archives by it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::image {

struct MapContribution {
  std::string output_section;  // ".text"
  std::string input_section;   // ".text", ".text$_ZN...", ".text.startup"
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::string input;  // "dir/main.cpp.obj", "/usr/lib/.../libgcc.a(_chkstk_ms.o)"
};

class LinkerMap {
 public:
  // Reads the text of a map; lines it does not know are skipped, so a map of
  // another linker yields fewer contributions, never a failure.
  static LinkerMap parse(std::string_view text);

  // By address; empty ones left out.
  const std::vector<MapContribution>& contributions() const { return contributions_; }
  // The contribution that covers `address`, if any.
  const MapContribution* at(std::uint64_t address) const;
  // The symbols the map places, as "name" -> address (the linker's spelling,
  // decorated), in the order it lists them.
  const std::vector<std::pair<std::string, std::uint64_t>>& symbols() const { return symbols_; }

 private:
  std::vector<MapContribution> contributions_;
  std::vector<std::pair<std::string, std::uint64_t>> symbols_;
};

// Whether an input of the link is the toolchain's rather than the program's:
// a member of an archive ("lib.a(member.o)"; the C runtime, libgcc, import
// libraries) or one of the C runtime's start files (crt*.o, dllcrt*.o).
bool toolchain_input(std::string_view input);

// How a report names an input: the archive's file name and the member, or the
// object's file name ("libgcc.a(_chkstk_ms.o)", "crt2.o").
std::string input_name(std::string_view input);

}  // namespace ombrel::image
