// The probe sequences of one thread, checked against what the placement
// rules imply at run time: activations nest, an exit closes the innermost
// activation, a bracket closes in the function that opened it, a tail jump
// ends its activation, a back-stop follows exactly the calls into functions
// with a tail jump, and a handler block names an open function. What is
// allowed to stay unbalanced stays open: a bracket whose call never returns,
// activations an exception leaves (a handler block closes everything above
// its function, including the bracket around the unwinder's resume call
// that ended the previous landing pad).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "placement_rules.h"
#include "probe_sites.h"

namespace image {

struct SequenceEvent {
  ProbeKind kind = ProbeKind::Enter;
  std::uint64_t function = 0;     // link-time address in the image
  std::uint64_t destination = 0;  // link-time when it lies in the image
};

struct SequenceViolation {
  std::size_t event = 0;  // 0-based position in the thread's events
  std::string rule;
  std::string detail;
};

struct SequenceResult {
  std::vector<SequenceViolation> violations;
  std::size_t open_at_end = 0;  // activations and brackets never closed
};

class SequenceChecker {
 public:
  explicit SequenceChecker(const std::vector<FunctionFacts>& functions);
  SequenceResult check(const std::vector<SequenceEvent>& events) const;
  std::string name(std::uint64_t address) const;

 private:
  const FunctionFacts* function_at(std::uint64_t start) const;
  std::vector<FunctionFacts> functions_;
};

}  // namespace image
