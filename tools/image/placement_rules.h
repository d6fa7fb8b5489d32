// The probe placement rules, checked on a linked image: every function the
// program's build compiled carries its entry site first, an exit site before
// every return, a bracket around every call that leaves instrumented code, a
// back-stop after every direct call of a function that contains a tail jump,
// a tail-jump site before every jump out of the function, and a handler site
// at every landing pad; every site passes its own function's start.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image.h"
#include "probe_sites.h"
#include "symbol_names.h"

namespace ombrel::image {

enum class Rule {
  Undecodable,          // code the disassembler cannot read
  SiteShape,            // a probe call that is not the end of a well-formed site
  FunctionAddress,      // a site passes another address than its function's start
  EntryFirst,           // the first instruction does not begin the entry site
  EntryMisplaced,       // an entry site elsewhere (mid-function, in a cold part)
  ExitBeforeReturn,     // a return without an exit site right before it
  ExitWithoutReturn,    // an exit site not followed by a return
  BracketMissing,       // a call that leaves instrumented code without its start or end site
  BracketDestination,   // a bracket whose destination is not the call's own operand
  BracketNotNeeded,     // a bracket around a direct call of an instrumented function
  BracketWithoutCall,   // a start site not followed by a call, an end site not after one
  BackStopMissing,      // a direct call of a function with a tail jump, no back-stop after it
  BackStopUnexpected,   // a back-stop after a call whose callee has no tail jump, or after no call
  TailJumpMissing,      // a jump out of the function without a tail-jump site
  TailJumpDestination,  // a tail-jump site whose destination is not the jump's own operand
  TailJumpWithoutJump,  // a tail-jump site not followed by a jump out of the function
  ConditionalTailJump,  // a conditional jump out of the function (no site can stand before it)
  JumpIntoFunction,     // a jump into the middle of another function
  HandlerMissing,       // a landing pad that does not begin a handler site
  HandlerMisplaced,     // a handler site where the exception tables list no landing pad
  SiteEnteredMidway,    // a branch into a site, or onto the instruction a site announces
  ColdPartOrphan,       // a split-off part whose parent function is not in the image
  ProbeImportMissing,   // the image does not import one of the seven probes
  CodeOutsideFunctions, // instructions in .text that no function symbol covers, so nothing checks them
};

const char* rule_id(Rule rule);

struct Violation {
  std::uint64_t address = 0;
  std::string function;  // demangled; empty for image-wide rules
  Rule rule = Rule::Undecodable;
  std::string detail;
};

struct FunctionCounts {
  std::string name;     // as asked for
  bool found = false;
  std::uint64_t address = 0;
  unsigned entry = 0, exit = 0, brackets = 0, direct_calls = 0, back_stops = 0;
};

struct NotBuilt {
  std::string name;
  std::uint64_t address = 0;
  std::string reason;
};

// What the sequence check needs to know of each checked function.
struct FunctionFacts {
  std::string name;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // of its part at `start`
  bool tail_jump = false;
  // Its calls may carry a back-stop though this copy has no tail jump: an
  // inline function another file's copy of which has one.
  bool back_stop_optional = false;
};

// An indirect jump proven to stay inside its function (a jump table's or a
// computed goto's dispatch): no site belongs before it.
struct InsideJump {
  std::uint64_t address = 0;
  std::string function;
  std::string how;
};

struct VerifyOptions {
  // The functions whose counts the report tabulates, by unqualified name.
  std::vector<std::string> program_functions;
};

struct VerifyReport {
  std::string format;
  std::array<std::size_t, probes::kKindCount> sites{};  // by probes::Kind
  std::size_t instrumented_functions = 0;
  std::size_t functions_with_tail_jumps = 0;
  std::size_t landing_pads = 0;
  std::vector<FunctionCounts> program;
  std::vector<Violation> violations;  // by address
  std::vector<NotBuilt> not_built;
  std::vector<FunctionFacts> functions;  // by start
  std::vector<InsideJump> inside_jumps;  // by address
};

VerifyReport verify_placement(const Image& image, const VerifyOptions& options = {});

// The readable name of a symbol: demangled C++, or the symbol as it is.
using ombrel::readable_name;

}  // namespace ombrel::image
