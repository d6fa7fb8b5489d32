// Probe sites in decoded code. A site is the probe's argument pushes (the
// destination first for the two-argument probes, then the function address)
// followed at once by a call through the probe's import slot. Where a site
// stands and what it must pass is the placement rules' business; this only
// finds the sites and reads the values they push.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "disassembly.h"
#include "image.h"
#include "probes/probe_kinds.h"

namespace ombrel::image {


struct ProbeSite {
  probes::Kind kind = probes::Kind::Enter;
  std::size_t first = 0;  // index of its first push in the instruction list
  std::size_t call = 0;   // index of the probe call
  std::uint64_t address = 0;
  std::optional<std::uint64_t> function_address;  // when the pushed value is fixed by the image
  Operand destination;                            // two-argument probes: the pushed operand
  std::optional<std::uint64_t> destination_value;  // when the image fixes it
};

// A call into a probe that is not the end of a well-formed site.
struct MalformedSite {
  std::size_t call = 0;
  std::uint64_t address = 0;
  std::string cause;
};

struct SiteScan {
  std::vector<ProbeSite> sites;
  std::vector<MalformedSite> malformed;
};

// The probe a call instruction goes to, through its import slot or a stub.
std::optional<probes::Kind> probe_called(const Image& image, const Instruction& instruction, bool* through_slot);

// The value a push instruction puts on the stack, when the image fixes it:
// an immediate, or a slot whose run-time content is an address of the image.
std::optional<std::uint64_t> pushed_address(const Image& image, const Instruction& push);

SiteScan find_probe_sites(const Image& image, std::span<const Instruction> instructions);

}  // namespace ombrel::image
