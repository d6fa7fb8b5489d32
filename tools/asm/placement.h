// Where the probe sites go: the placement rules applied to a program's parsed
// instructions. Nothing here knows what a site looks like in text; emit.h does.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "program.h"
#include "probes/probe_kinds.h"

namespace ombrel::assembly {

// What a destination is pushed from: the very operand of the call or jump.
struct Destination {
  enum class Form { None, Register, Memory, Direct } form = Form::None;
  std::string text;  // "%rax", "8(%rax)", "puts@GOTPCREL(%rip)", or a symbol
};

enum class Anchor {
  Before,  // immediately before the statement
  After,   // immediately after the statement
};

struct Site {
  size_t file = 0;
  size_t statement = 0;    // where the site goes
  size_t instruction = 0;  // the instruction it stands for (before or after)
  Anchor anchor = Anchor::Before;
  probes::Kind kind = probes::Kind::Enter;
  size_t function = 0;  // whose address the site passes
  Destination destination;
  FrameRule frame = FrameRule::None;
};

// An instruction written differently: a GOT call or jump to a function of the
// program made direct, or a conditional tail jump made unconditional behind
// a branch on the inverted condition (`guard`) that skips the site.
struct Rewrite {
  size_t file = 0;
  size_t statement = 0;
  std::string instruction;  // replacement text, e.g. "call\tfoo"
  std::string guard;        // inverted condition jump mnemonic ("jne"), or empty
};

// An indirect jump proven to stay inside its function: no site.
struct InsideJump {
  size_t file = 0;
  size_t statement = 0;
  size_t function = 0;
  std::string how;  // the table it reads and how
  std::string table;  // the data label of that table, or empty
};

struct Placement {
  std::vector<InsideJump> inside_jumps;
  std::vector<Site> sites;  // in file and statement order; at one anchor, in execution order
  std::vector<Rewrite> rewrites;
  std::vector<bool> has_tail_jump;  // per function
  std::array<size_t, probes::kKindCount> counts{};
};

// Throws AssemblyError naming file and line for a control transfer it
// cannot classify.
Placement place_sites(const Program& program);

// "exit main before 'ret'": one line per site, for tests and --list.
std::string describe(const Program& program, const Site& site);
// "inside f 'jmp *%rax': relative table .L4 (7 entries, ...)".
std::string describe(const Program& program, const InsideJump& jump);

}  // namespace ombrel::assembly
