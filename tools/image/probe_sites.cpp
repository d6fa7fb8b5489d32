/*
 * Walks the decoded instructions once, front to back, and files each call that reaches a probe as
 * either a site or a malformed one with its cause. find_probe_sites asks probe_called about each
 * instruction, then looks back from the call over as many pushes as the probe takes arguments.
 * pushed_address turns those pushes into values where it can. Both result lists come out in
 * instruction order.
 */
#include "probe_sites.h"

namespace ombrel::image {

// through_slot may be null; it is written only once an import slot or stub is recognised, so its
// value means something only with a returned kind.
std::optional<probes::Kind> probe_called(const Image& image, const Instruction& instruction, bool* through_slot) {
  if (instruction.kind != InstructionKind::Call) return std::nullopt;
  const Operand& target = instruction.operand;
  if (target.kind == Operand::Kind::Memory && target.absolute && target.size == image.pointer_size()) {
    const auto slot = image.slot(*target.absolute);
    if (slot && slot->kind == SlotValue::Kind::ImportedFunction) {
      if (through_slot) *through_slot = true;
      return probes::kind_of_probe(slot->import);
    }
  }
  if (target.kind == Operand::Kind::Immediate) {
    if (const auto stub = image.import_stub(target.immediate)) {
      if (through_slot) *through_slot = false;
      return probes::kind_of_probe(*stub);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> pushed_address(const Image& image, const Instruction& push) {
  const Operand& operand = push.operand;
  if (operand.kind == Operand::Kind::Immediate) return operand.immediate;
  if (operand.kind == Operand::Kind::Memory && operand.absolute && operand.size == image.pointer_size()) {
    const auto slot = image.slot(*operand.absolute);
    if (slot && slot->kind == SlotValue::Kind::Address) return slot->address;
  }
  return std::nullopt;
}

SiteScan find_probe_sites(const Image& image, std::span<const Instruction> instructions) {
  SiteScan scan;
  // A push already claimed by a later site cannot begin an earlier one;
  // scanning forward, a site only ever reaches back over plain pushes.
  std::size_t claimed_until = 0;
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    bool through_slot = true;
    const auto kind = probe_called(image, instructions[i], &through_slot);
    if (!kind) continue;
    if (!through_slot) {
      scan.malformed.push_back({i, instructions[i].address,
                                std::string(probe_name(*kind)) + " is called through a stub, not its import slot"});
      claimed_until = i + 1;
      continue;
    }
    const unsigned arguments = probes::info(*kind).arguments;
    // Keeps i - a from wrapping below zero or reaching into claimed instructions: with
    // claimed_until 5 and two arguments, a call at 6 fails, one at 7 checks 6 and 5.
    bool pushes = i >= claimed_until + arguments;
    for (unsigned a = 1; pushes && a <= arguments; ++a) {
      pushes = instructions[i - a].kind == InstructionKind::Push;
    }
    if (!pushes) {
      scan.malformed.push_back({i, instructions[i].address,
                                std::string(probe_name(*kind)) + " is not preceded by its " +
                                    std::to_string(arguments) + " argument push" + (arguments > 1 ? "es" : "")});
      claimed_until = i + 1;
      continue;
    }
    ProbeSite site;
    site.kind = *kind;
    site.first = i - arguments;
    site.call = i;
    // A site carries the address of its first push, a malformed one that of the call.
    site.address = instructions[site.first].address;
    // Stays empty when the push is, say, of a register; the site is still recorded.
    site.function_address = pushed_address(image, instructions[i - 1]);
    if (arguments == 2) {
      site.destination = instructions[i - 2].operand;
      site.destination_value = pushed_address(image, instructions[i - 2]);
    }
    scan.sites.push_back(site);
    claimed_until = i + 1;
  }
  return scan;
}

}  // namespace ombrel::image
