// Which indirect jumps of a function stay inside it, proven on the machine
// code: the jump reads its target from a table in read-only data (absolute
// addresses, or offsets added to the table's own address), the table's
// length is fixed by the bound check before the read or by the data symbol
// that names it, and every entry is an address inside the function. The
// table's address may be loaded anywhere before, provided it is in the base
// register on every path (a forward must-analysis over the function's
// control flow, landing pads entered with nothing known).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "disassembly.h"
#include "image.h"

namespace ombrel::image {

struct FunctionCode {
  std::uint64_t start = 0;
  std::vector<std::span<const Instruction>> parts;  // parts[0] begins at start
  std::set<std::uint64_t> entries;      // where the exception machinery enters (landing pads)
  std::set<std::uint64_t> probe_calls;  // calls that preserve every register
  // The registers (one bit per register_family()) a direct call to an
  // address may change, when the callee's code is known; unset: the
  // caller-saved ones.
  std::function<std::uint32_t(std::uint64_t)> call_clobbers;
};

struct JumpFindings {
  std::map<std::uint64_t, std::string> inside;    // jump address → how it was proven
  std::map<std::uint64_t, std::string> unproven;  // jump address → what was seen
};

JumpFindings prove_inside_jumps(const Image& image, const FunctionCode& code);

}  // namespace ombrel::image
