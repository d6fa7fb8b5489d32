/*
 * Checks that a linked image carries probe sites where its control flow needs them, and gathers
 * what breaks that into one report. Symbols become functions with one or more parts, each part is
 * decoded and folded into a sequence of items in which a probe site counts as one element, and the
 * rules then compare an item with its neighbours. The passes share the function table, its address
 * index and the set of protected addresses, and each relies on what earlier ones stored, so their
 * order matters. A rule that fails is recorded and checking goes on, so one run reports problems
 * from the whole image.
 */
#include "placement_rules.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include "disassembly.h"
#include "indirect_jumps.h"

namespace ombrel::image {

// Maps a rule to its textual identifier. The switch has no default, so a compiler that warns about
// unhandled enumerators can point out a rule added without an identifier.
const char* rule_id(Rule rule) {
  switch (rule) {
    case Rule::Undecodable: return "undecodable";
    case Rule::SiteShape: return "site-shape";
    case Rule::FunctionAddress: return "function-address";
    case Rule::EntryFirst: return "entry-first";
    case Rule::EntryMisplaced: return "entry-misplaced";
    case Rule::ExitBeforeReturn: return "exit-before-return";
    case Rule::ExitWithoutReturn: return "exit-without-return";
    case Rule::BracketMissing: return "bracket-missing";
    case Rule::BracketDestination: return "bracket-destination";
    case Rule::BracketNotNeeded: return "bracket-not-needed";
    case Rule::BracketWithoutCall: return "bracket-without-call";
    case Rule::BackStopMissing: return "back-stop-missing";
    case Rule::BackStopUnexpected: return "back-stop-unexpected";
    case Rule::TailJumpMissing: return "tail-jump-missing";
    case Rule::TailJumpDestination: return "tail-jump-destination";
    case Rule::TailJumpWithoutJump: return "tail-jump-without-jump";
    case Rule::ConditionalTailJump: return "conditional-tail-jump";
    case Rule::JumpIntoFunction: return "jump-into-function";
    case Rule::HandlerMissing: return "handler-missing";
    case Rule::HandlerMisplaced: return "handler-misplaced";
    case Rule::SiteEnteredMidway: return "site-entered-midway";
    case Rule::ColdPartOrphan: return "cold-part-orphan";
    case Rule::ProbeImportMissing: return "probe-import-missing";
    case Rule::CodeOutsideFunctions: return "code-outside-functions";
  }
  // Reached only for a value that is none of the enumerators above.
  return "?";
}

namespace {

using ombrel::cold_parent;

// Strips the parameter list and whatever stands before the last space, but keeps namespaces and
// classes: "void a::b(int, char)" is cut at the parenthesis to "void a::b" and then to "a::b". The
// cut at the parenthesis comes first, since otherwise the space inside the parameters would be the
// last one. Names in the options' program_functions must be spelled in this form to match.
std::string unqualified(const std::string& readable) {
  std::string base = readable.substr(0, readable.find('('));
  if (const auto space = base.rfind(' '); space != std::string::npos) base = base.substr(space + 1);
  return base;
}

// The assembler's alignment fill: nops of every length (on i386 also the
// `lea` forms that change nothing), int3, and zero bytes.
bool is_padding(const std::string& text) {
  static const char* const kForms[] = {
      "int3", "xchg ax, ax", "add byte ptr [eax], al", "add byte ptr [rax], al",
      "lea esi, [esi]", "lea esi, [esi + eiz]", "lea esi, [esi + eiz*1]", "lea edi, [edi]",
      "lea edi, [edi + eiz]", "lea edi, [edi + eiz*1]"};
  // Only the prefix counts, so a long nop with a size and a memory operand passes too; the other
  // forms must match the whole text.
  if (text.rfind("nop", 0) == 0) return true;
  return std::find(std::begin(kForms), std::end(kForms), text) != std::end(kForms);
}

// One step of a part as the rules see it. A whole site is a single item, so "directly before" and
// "directly after" an instruction are simply the items at k - 1 and k + 1, however many
// instructions the site takes. For a malformed site the index goes into the scan's malformed list.
struct Item {
  enum class Kind { Instruction, Site, Malformed };
  Kind kind = Kind::Instruction;
  std::size_t index = 0;  // into the part's instructions or sites
};

// A contiguous piece of a function, covering start up to but not including end. The items refer to
// code and scan by index, so neither may be changed once decode() has built them.
struct Part {
  std::uint64_t start = 0, end = 0;
  Decoded code;
  SiteScan scan;
  std::vector<Item> items;
};

// A function of the program with its split-off parts. The fields fill up pass by pass: landing
// pads before the jump proofs, jump proofs before tail_jump, and tail_jump for every function
// before check() looks at any callee.
struct Function {
  std::string symbol, name;
  std::uint64_t start = 0;
  std::vector<Part> parts;  // parts[0] is the one at `start`
  bool tail_jump = false;
  bool weak = false;  // its symbol is weak: other copies may have been linked away
  std::set<std::uint64_t> landing_pads;
  JumpFindings jumps;  // indirect jumps proven to stay inside, and what was seen at the others
  FunctionCounts counts;
};

// Holds the state of one verification. It keeps references to the image and the options, so both
// must outlive it, and run() hands its report away, so an instance serves for one run.
class Checker {
 public:
  Checker(const Image& image, const VerifyOptions& options)
      : image_(image), options_(options), disassembler_(image.architecture()) {}

  // Runs the passes in the order of their dependencies. Moving one ahead of a pass it depends on
  // would not fail visibly; it would check against empty tables and give wrong findings.
  VerifyReport run() {
    report_.format = image_.format_name();
    check_imports();
    collect_functions();
    check_coverage();
    for (auto& function : functions_) {
      // Every function is decoded before any jump is examined, because written_by() follows direct
      // calls into other functions and needs their instructions.
      for (auto& part : function.parts) decode(function, part);
    }
    // Landing pads are entries into a function that no branch shows, so the jump proofs must know
    // them first.
    assign_landing_pads();
    for (auto& function : functions_) prove_jumps(function);
    // Needs the proofs of the pass before it: without them leaves() would take every indirect
    // jump, including one through a switch table, for a tail jump.
    for (auto& function : functions_) find_tail_jumps(function);
    // A separate loop, since a call is judged by whether its callee contains a tail jump, and the
    // callee may come later in the table.
    for (auto& function : functions_) check(function);
    // Comes after check() has gone through all functions, because a branch may land in a site of
    // another function and the protected addresses are collected there.
    check_branches_into_sites();
    tabulate();
    // The stable sort keeps violations at the same address in the order in which the passes found
    // them, so the output does not vary between runs.
    std::stable_sort(report_.violations.begin(), report_.violations.end(),
                     [](const auto& a, const auto& b) { return a.address < b.address; });
    std::sort(report_.inside_jumps.begin(), report_.inside_jumps.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    // The report is a member, which a plain return would copy; the move leaves the member in an
    // unspecified state.
    return std::move(report_);
  }

 private:
  // A null function stands for a finding that belongs to no function and gives an empty name. The
  // name is copied, so the caller may pass a temporary Function.
  void violation(std::uint64_t address, const Function* function, Rule rule, std::string detail) {
    report_.violations.push_back({address, function ? function->name : std::string(), rule, std::move(detail)});
  }

  void check_imports() {
    const auto imports = image_.imported_names();
    // Every kind of probe must be imported, even one that no site in this image uses. The
    // violations carry address 0 because they concern the image as a whole, which also sorts them
    // to the front.
    for (const auto kind : probes::kAllKinds) {
      if (std::find(imports.begin(), imports.end(), probe_name(kind)) == imports.end()) {
        violation(0, nullptr, Rule::ProbeImportMissing, std::string(probe_name(kind)) + " is not imported");
      }
    }
  }

  // An inline function (a COMDAT) may have a copy in each file that uses
  // it, built with other options: the instrumenter gives its calls the
  // back-stop that any copy needs, and the copy the linker kept need not
  // be the one with the tail jump. Weak symbols, or names that several
  // instrumented files define, are such functions.
  bool has_copies(const Function& function) const {
    // The built-functions table is looked up by the raw symbol, not the readable name. A count of
    // 2 means that two instrumented files define it and makes the answer true; a count of 1, a
    // missing entry or a missing table makes it false.
    if (function.weak) return true;
    const auto* built = image_.built_functions();
    if (built == nullptr) return false;
    const auto found = built->find(function.symbol);
    return found != built->end() && found->second > 1;
  }

  // Why the program did not build this function, or nothing when it did.
  // The debug information's compile units say where code came from; a
  // function that begins with an entry site went through the instrumenter
  // whatever they say, so it is checked. Without debug information, the
  // instrumented files' function lists say it, and without those only the
  // C runtime's start-up names are known.
  std::optional<std::string> not_built(const FunctionSymbol& symbol, std::uint64_t size) const {
    // The answer decides between checking and skipping: a returned reason puts the symbol on the
    // not-built list and exempts it from the placement rules, while nullopt leads to a full check.
    const CodeOrigin origin = image_.code_origin(symbol.address);
    if (origin.kind == CodeOrigin::Kind::Unknown) {
      // With an unknown origin the start-up names are asked first, so a start-up function is
      // skipped even if it begins with an entry site.
      if (auto startup = image_.startup_code(symbol)) return startup;
      const auto* built = image_.built_functions();
      // Without a list of built functions there is nothing to tell library code by, so the symbol
      // counts as the program's and is checked. With a list, a symbol that is missing from it is
      // still checked if it begins with an entry site.
      if (built == nullptr || built->count(symbol.name) || begins_with_entry_site(symbol.address, size)) {
        return std::nullopt;
      }
      return "library code: no instrumented file defines it";
    }
    // Here the origin is known, and belonging to a compile unit settles it before the start-up
    // names are consulted, unlike in the branch above.
    if (origin.kind == CodeOrigin::Kind::CompileUnit || begins_with_entry_site(symbol.address, size)) {
      return std::nullopt;
    }
    if (const auto startup = image_.startup_code(symbol)) return startup;
    std::string reason = "library code: no compile unit of the program covers it";
    if (!symbol.unit_name.empty()) reason += " (from " + symbol.unit_name + ")";
    return reason;
  }

  bool begins_with_entry_site(std::uint64_t address, std::uint64_t size) const {
    // Decoding a short prefix is enough to see one site and keeps the test cheap for large
    // functions: a function of 400 bytes has 32 decoded, one of 12 bytes just its 12, so bytes of
    // the next function are not read. The cut may split an instruction at the end, which does not
    // matter as only a complete site starting at instruction 0 counts.
    constexpr std::uint64_t kLongestSite = 32;
    const auto bytes = image_.bytes_at(address, std::min(size, kLongestSite));
    const auto decoded = disassembler_.decode(bytes, address);
    const auto scan = find_probe_sites(image_, decoded.instructions);
    return !scan.sites.empty() && scan.sites.front().first == 0 && scan.sites.front().kind == probes::Kind::Enter;
  }

  // Turns the symbol table into functions_, starts_, intervals_ and covered_. Nothing adds to
  // functions_ or to a function's parts after this, so the pointers that later passes take into
  // them stay valid.
  void collect_functions() {
    const auto& symbols = image_.function_symbols();
    // A cold part's parent is the function of the same name in its own
    // translation unit (two files may each have a static `helper` with a
    // `helper.cold`), else the global function of that name, else the one
    // local function of that name that a unit without a name holds: a
    // linker that makes hidden symbols local lists them after an empty file
    // symbol of its own, apart from their cold parts' unit, and hidden names
    // are unique in the image.
    std::map<std::pair<int, std::string>, std::uint64_t> address_of;
    std::map<std::string, std::vector<std::uint64_t>> made_local;
    for (const auto& symbol : symbols) {
      // emplace keeps the first address when a unit lists the same name twice. Global symbols are
      // found again below under unit -1.
      address_of.emplace(std::pair(symbol.unit, symbol.name), symbol.address);
      if (symbol.unit >= 0 && symbol.unit_name.empty()) made_local[symbol.name].push_back(symbol.address);
    }
    const auto parent_of = [&](const FunctionSymbol& part, const std::string& parent) -> std::optional<std::uint64_t> {
      if (const auto found = address_of.find({part.unit, parent}); found != address_of.end()) return found->second;
      if (const auto found = address_of.find({-1, parent}); found != address_of.end()) return found->second;
      // Two or more candidates are ambiguous and yield no parent, so the cold part is reported as
      // an orphan and not attached to a guess.
      if (const auto found = made_local.find(parent); found != made_local.end() && found->second.size() == 1)
        return found->second.front();
      return std::nullopt;
    };

    // One function per address: aliases (constructor variants, .set) share
    // their target's code and probes. A global name reads best.
    std::map<std::uint64_t, const FunctionSymbol*> chosen;
    for (const auto& symbol : symbols) {
      // A later symbol at the same address takes over if it is global and the present choice is
      // local, or if it has a size and the present choice has none; otherwise the first one stays.
      // The stored pointers refer to elements of the image's symbol vector.
      auto& slot = chosen[symbol.address];
      if (slot == nullptr || (symbol.global && !slot->global) || (slot->size == 0 && symbol.size != 0)) {
        slot = &symbol;
      }
    }
    // Cold parts wait here until every parent is registered, since a part may lie at a lower
    // address than its parent and this loop goes by address.
    std::vector<std::tuple<const FunctionSymbol*, std::uint64_t, std::uint64_t>> cold;
    for (const auto& [address, symbol] : chosen) {
      const std::uint64_t size = symbol->size != 0 ? symbol->size : extent_without_size(*symbol, chosen);
      // Recorded before the symbol is sorted into built or not built, because check_coverage()
      // asks only whether some symbol covers the code. Library functions would otherwise be
      // reported as code outside functions.
      covered_.push_back({address, address + size});
      if (const auto reason = not_built(*symbol, size)) {
        report_.not_built.push_back({readable_name(symbol->name), address, *reason});
        continue;
      }
      if (const auto parent = cold_parent(symbol->name)) {
        const auto parent_address = parent_of(*symbol, *parent);
        if (!parent_address) {
          // A throwaway Function that only lends its name to the violation. The cold part gets no
          // interval, so function_at() does not find it.
          Function orphan;
          orphan.name = readable_name(symbol->name);
          violation(address, &orphan, Rule::ColdPartOrphan, "no function '" + *parent + "' in the image");
          continue;
        }
        cold.push_back({symbol, size, *parent_address});
        continue;
      }
      Function function;
      function.symbol = symbol->name;
      function.weak = symbol->weak;
      function.name = readable_name(symbol->name);
      function.start = address;
      function.parts.push_back(Part{address, address + size, {}, {}, {}});
      // An index and not a pointer, because functions_ is still growing and may move its elements.
      starts_[address] = functions_.size();
      functions_.push_back(std::move(function));
    }
    for (const auto& [symbol, size, parent_address] : cold) {
      const auto owner = starts_.find(parent_address);
      // The parent address is known from the symbols but has no entry, for instance because the
      // parent was put on the not-built list; its cold part is then left out as well.
      if (owner == starts_.end()) continue;  // the parent is not the program's
      functions_[owner->second].parts.push_back(Part{symbol->address, symbol->address + size, {}, {}, {}});
    }
    // Done only after the cold parts are attached, so that an address in a split-off part also
    // leads to its owner.
    for (std::size_t f = 0; f < functions_.size(); ++f) {
      for (std::size_t p = 0; p < functions_[f].parts.size(); ++p) {
        intervals_.push_back({functions_[f].parts[p].start, functions_[f].parts[p].end, f});
      }
    }
    // function_at() does a binary search by start and depends on this order.
    std::sort(intervals_.begin(), intervals_.end(), [](const auto& a, const auto& b) { return a.start < b.start; });

    // Executable sections with no function in them (lazy-binding stubs).
    for (const auto& section : image_.sections()) {
      // Code in .text is left to check_coverage(). Any other executable section without a function
      // symbol is listed as not built, so the report still mentions it.
      if (!section.executable || section.name == ".text") continue;
      const bool named = std::any_of(symbols.begin(), symbols.end(),
                                     [&](const auto& s) { return s.section == section.name; });
      if (!named) report_.not_built.push_back({section.name, section.address, "toolchain section, no function symbols"});
    }
  }

  // Code that no symbol covers would escape every rule; only the assembler's
  // alignment padding may stand between functions.
  void check_coverage() {
    // Sweeps each .text section with a cursor that stands at the first address not yet covered.
    // With a section from 0x1000 to 0x1100 and symbols covering 0x1000 to 0x1040 and 0x1050 to
    // 0x1100, the one gap examined is 0x1040 to 0x1050.
    auto covered = covered_;
    std::sort(covered.begin(), covered.end());
    for (const auto& section : image_.sections()) {
      if (!section.executable || section.name != ".text") continue;
      std::uint64_t at = section.address;
      const std::uint64_t end = section.address + section.size;
      const auto check_gap = [&](std::uint64_t from, std::uint64_t to) {
        if (from >= to) return;
        const auto bytes = image_.bytes_at(from, to - from);
        const auto decoded = disassembler_.decode(bytes, from);
        for (const auto& insn : decoded.instructions) {
          const bool padding = is_padding(insn.text);
          if (!padding) {
            // The first instruction that is not padding speaks for the whole gap; going on would
            // report one stray routine once per instruction.
            violation(insn.address, nullptr, Rule::CodeOutsideFunctions,
                      "'" + insn.text + "' lies outside every function symbol");
            return;
          }
        }
        // Reached when everything decoded so far was padding, so a gap yields one violation at
        // most.
        if (decoded.undecodable) {
          violation(*decoded.undecodable, nullptr, Rule::CodeOutsideFunctions,
                    "undecodable bytes lie outside every function symbol");
        }
      };
      for (const auto& [from, to] : covered) {
        // Ranges that end at or before the cursor, or start beyond this section, say nothing about
        // the rest of it. The list covers all sections, so such ranges are normal.
        if (to <= at || from >= end) continue;
        check_gap(at, std::min(from, end));
        // The maximum keeps the cursor from moving back when a range lies inside one already
        // passed.
        at = std::max(at, to);
      }
      // What remains after the last symbol; if that one reaches the section's end, the range is
      // empty and the check returns at once.
      check_gap(at, end);
    }
  }

  // Hand-written code may leave a symbol's size out: it then runs to the next
  // symbol or the end of its section.
  std::uint64_t extent_without_size(const FunctionSymbol& symbol,
                                    const std::map<std::uint64_t, const FunctionSymbol*>& chosen) const {
    // An address in no section gives an extent of 0. Otherwise the nearer limit wins: for a symbol
    // at 0x2000 with the next one at 0x2030 and a section ending at 0x3000, the size is 0x30.
    // upper_bound skips the symbol's own address.
    const Section* section = image_.section_at(symbol.address);
    std::uint64_t end = section ? section->address + section->size : symbol.address;
    const auto next = chosen.upper_bound(symbol.address);
    if (next != chosen.end()) end = std::min(end, next->first);
    return end - symbol.address;
  }

  // Fills the part's code, scan and items. Instructions decoded ahead of an undecodable spot are
  // still scanned and checked, so a single bad byte does not hide other findings.
  void decode(Function& function, Part& part) {
    const auto bytes = image_.bytes_at(part.start, part.end - part.start);
    // The part keeps an empty item list, and check() therefore does not also complain about a
    // missing entry site.
    if (bytes.empty() && part.end > part.start) {
      violation(part.start, &function, Rule::Undecodable, "the function's bytes are not in the file");
      return;
    }
    part.code = disassembler_.decode(bytes, part.start);
    if (part.code.undecodable) {
      violation(*part.code.undecodable, &function, Rule::Undecodable, "the disassembler cannot decode this");
    }
    part.scan = find_probe_sites(image_, part.code.instructions);
    const std::size_t n = part.code.instructions.size();
    // Lookup tables from instruction index to site or malformed entry, with -1 for neither, so
    // that the loop below can build the items in one pass.
    std::vector<int> site_at(n, -1), malformed_at(n, -1);
    for (std::size_t s = 0; s < part.scan.sites.size(); ++s) site_at[part.scan.sites[s].first] = static_cast<int>(s);
    for (std::size_t m = 0; m < part.scan.malformed.size(); ++m) {
      // A malformed site is marked at its call alone; the instructions leading up to it remain
      // ordinary items.
      malformed_at[part.scan.malformed[m].call] = static_cast<int>(m);
      violation(part.scan.malformed[m].address, &function, Rule::SiteShape, part.scan.malformed[m].cause);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (site_at[i] >= 0) {
        const auto& site = part.scan.sites[static_cast<std::size_t>(site_at[i])];
        part.items.push_back({Item::Kind::Site, static_cast<std::size_t>(site_at[i])});
        // Jumps to the site's last instruction, and the loop's increment then steps past it: a
        // site from instruction 4 to 9 becomes one item, and the next item starts at 10.
        i = site.call;
      } else if (malformed_at[i] >= 0) {
        part.items.push_back({Item::Kind::Malformed, static_cast<std::size_t>(malformed_at[i])});
      } else {
        part.items.push_back({Item::Kind::Instruction, i});
      }
    }
  }

  const Function* function_at(std::uint64_t address) const {
    // The last interval that starts at or before the address decides. With intervals 0x10 to 0x20
    // and 0x30 to 0x40, address 0x35 belongs to the second, while 0x25 finds the first already
    // ended and gives null.
    auto it = std::upper_bound(intervals_.begin(), intervals_.end(), address,
                               [](std::uint64_t a, const Interval& i) { return a < i.start; });
    while (it != intervals_.begin()) {
      --it;
      if (address >= it->start && address < it->end) return &functions_[it->function];
      if (it->end <= address) break;
    }
    return nullptr;
  }

  // Counts split-off parts as inside, so a jump between a function and its cold part is an
  // ordinary internal jump. The end address itself is outside.
  static bool inside(const Function& function, std::uint64_t address) {
    return std::any_of(function.parts.begin(), function.parts.end(),
                       [&](const Part& p) { return address >= p.start && address < p.end; });
  }

  // The registers a function's code (and what it calls directly) may
  // change: every instruction's writes but the probe sites', which preserve
  // everything; a call or jump to anything but a function of the image, all
  // of them.
  std::uint32_t written_by(std::uint64_t start) {
    // Results are remembered per start address. Doubt is resolved toward more registers, because
    // the jump proofs use this mask to decide which values survive a call, and a register missing
    // from it could make a false proof.
    if (const auto found = written_.find(start); found != written_.end()) return found->second;
    // A recursive call reads this value back and so counts as changing every register, which also
    // ends the recursion. The same value stays in place when the address turns out not to be a
    // function's start.
    written_[start] = ~0u;  // while it is worked out (a recursion)
    const Function* function = function_at(start);
    if (function == nullptr || function->start != start) return ~0u;
    std::uint32_t mask = 0;
    for (const auto& part : function->parts) {
      std::set<std::size_t> in_sites;
      for (const auto& site : part.scan.sites)
        for (std::size_t i = site.first; i <= site.call; ++i) in_sites.insert(i);
      for (std::size_t i = 0; i < part.code.instructions.size(); ++i) {
        // A probe site contains a call, which would otherwise turn the mask into all registers for
        // any instrumented function.
        if (in_sites.count(i)) continue;
        const Instruction& insn = part.code.instructions[i];
        mask |= insn.written;
        const bool transfer = insn.kind == InstructionKind::Call || insn.kind == InstructionKind::Jump ||
                              insn.kind == InstructionKind::ConditionalJump;
        if (!transfer) continue;
        // A direct jump within the function leads to instructions that this loop visits anyway.
        // Calls are excluded from the shortcut, so a function calling itself goes through the
        // recursion entry.
        if (insn.direct() && inside(*function, insn.operand.immediate) && insn.kind != InstructionKind::Call) continue;
        if (insn.kind == InstructionKind::Call && insn.direct()) {
          mask |= written_by(call_target(insn.operand.immediate));
        } else if (!(insn.kind == InstructionKind::Jump && !insn.direct() && function->jumps.inside.count(insn.address))) {
          // Covers indirect calls, direct jumps out of the function, and indirect jumps with no
          // proof. A function whose jumps have not been examined yet has no proofs, so its
          // indirect jumps end here too.
          mask = ~0u;
        }
      }
    }
    written_[start] = mask;
    return mask;
  }

  // Collects what the proof needs from all parts of the function: its instructions, its hidden
  // entries, the addresses of its probe calls, and a callback for what other calls may change. The
  // proofs are stored by jump address, which is how leaves() and written_by() look them up.
  void prove_jumps(Function& function) {
    FunctionCode code;
    code.start = function.start;
    code.entries = function.landing_pads;
    code.call_clobbers = [this](std::uint64_t target) { return written_by(target); };
    for (const auto& part : function.parts) {
      code.parts.emplace_back(part.code.instructions);
      for (const auto& site : part.scan.sites) code.probe_calls.insert(part.code.instructions[site.call].address);
    }
    function.jumps = prove_inside_jumps(image_, code);
    for (const auto& [address, how] : function.jumps.inside) report_.inside_jumps.push_back({address, function.name, how});
  }

  // A jump leaves the function when it goes through a register or memory
  // (unless it is proven to read a table of addresses inside it), to code
  // outside all its parts, or back to its own first instruction (which would
  // run the entry site again: a tail call of itself).
  static bool leaves(const Function& function, const Instruction& jump) {
    // Valid only after prove_jumps() has handled the function. For a function from 0x1000 to
    // 0x1080, a direct jump to 0x1040 stays, while jumps to 0x1080 and to 0x1000 leave.
    if (!jump.direct()) return function.jumps.inside.count(jump.address) == 0;
    const std::uint64_t target = jump.operand.immediate;
    return target == function.start || !inside(function, target);
  }

  // Conditional jumps count as well: check() reports them as a violation, yet the callers of such
  // a function still need their back-stop. The report counts functions, not jumps, hence the
  // increment after the loops.
  void find_tail_jumps(Function& function) {
    for (const auto& part : function.parts) {
      for (const auto& item : part.items) {
        if (item.kind != Item::Kind::Instruction) continue;
        const auto& insn = part.code.instructions[item.index];
        if ((insn.kind == InstructionKind::Jump || insn.kind == InstructionKind::ConditionalJump) &&
            leaves(function, insn)) {
          function.tail_jump = true;
        }
      }
    }
    if (function.tail_jump) ++report_.functions_with_tail_jumps;
  }

  void assign_landing_pads() {
    // Files each landing pad under the function that contains it. The report counts every table
    // entry, while the function's set keeps one copy of a pad that several ranges share.
    for (const auto& entry : image_.handler_entries()) {
      ++report_.landing_pads;
      const Function* owner = function_at(entry.address);
      if (owner == nullptr) {
        // The pad is in no checked function. It is a violation when the range it protects starts
        // in one, since that function's handler then lies where no rule would look at it.
        const Function* table_owner = function_at(entry.range_start);
        if (table_owner != nullptr) {
          violation(entry.address, table_owner, Rule::HandlerMissing, "the landing pad lies outside the function");
        }
        continue;  // a landing pad of start-up code
      }
      // function_at() returns a pointer to const, so the index is worked out from it to reach the
      // element that may be changed.
      functions_[static_cast<std::size_t>(owner - functions_.data())].landing_pads.insert(entry.address);
    }
  }

  // Through a library's own lazy-binding stub too: the call reaches the
  // function unless another object interposes one, and an interposed one
  // records its own entry.
  const Function* direct_callee(const Instruction& call) const {
    // Returns a function only when the call lands exactly on its start. A null result means that
    // the call needs a start and an end site: it is indirect, goes to code outside the checked
    // functions, or enters one elsewhere than at its start.
    if (!call.direct()) return nullptr;
    const auto found = starts_.find(call_target(call.operand.immediate));
    return found == starts_.end() ? nullptr : &functions_[found->second];
  }

  // Replaces the address of a forwarding stub by the address it forwards to and leaves any other
  // address as it is.
  std::uint64_t call_target(std::uint64_t address) const {
    return image_.forwarding_stub(address).value_or(address);
  }

  // Whether a pushed destination is the operand of the transfer that follows.
  // A transfer through a library's own stub names the function it forwards
  // to. A jump through the word just below the stack pointer reads what the site
  // pushed as its destination: the instrumenter writes it so where the
  // jump's own slot lay below the stack pointer, which the site's pushes
  // overwrite (clang's i386 `jmp *-8(%esp)`).
  bool destination_matches(const ProbeSite& site, const Instruction& transfer) const {
    // A site that names the stub and one that names the function behind it are both accepted. An
    // empty destination_value equals neither.
    if (transfer.direct())
      return site.destination_value == transfer.operand.immediate ||
             site.destination_value == call_target(transfer.operand.immediate);
    const Operand& read = transfer.operand;
    const unsigned stack_pointer = image_.architecture() == Architecture::i386 ? X86_REG_ESP : X86_REG_RSP;
    // The displacement must be exactly one word below the stack pointer, -4 with 4-byte pointers
    // and -8 with 8-byte ones, without index or segment. The site's own operand must also be a
    // slot below the stack pointer, so that no unrelated destination passes for this case.
    if (transfer.kind == InstructionKind::Jump && read.kind == Operand::Kind::Memory && read.base == stack_pointer &&
        read.index == X86_REG_INVALID && read.segment == X86_REG_INVALID &&
        read.displacement == -static_cast<std::int64_t>(image_.pointer_size()) &&
        site.destination.kind == Operand::Kind::Memory && site.destination.base == stack_pointer &&
        site.destination.displacement < 0)
      return true;
    return site.destination.same_target(transfer.operand);
  }

  std::string describe_destination(const ProbeSite& site) const {
    if (site.destination_value) return hex(*site.destination_value);
    if (site.destination.kind == Operand::Kind::Register) return disassembler_.register_name(site.destination.reg);
    return site.destination.text();
  }

  std::string describe_target(const Instruction& transfer) const {
    if (transfer.operand.kind == Operand::Kind::Register) return disassembler_.register_name(transfer.operand.reg);
    return transfer.operand.text() + " (" + transfer.text + ")";
  }

  // Applies the placement rules to each item in turn, looking at its direct neighbours.
  // Requirements that start from an instruction are checked here and those that start from a site
  // in check_site(), so a missing site and a superfluous one are both noticed.
  void check(Function& function) {
    for (std::size_t p = 0; p < function.parts.size(); ++p) {
      Part& part = function.parts[p];
      const auto& insns = part.code.instructions;
      // Gives the site at item k if there is one of the wanted kind, and null otherwise, also for
      // a k past the end. Callers can thus ask about neighbours without testing bounds.
      const auto site_of = [&](std::size_t k, probes::Kind kind) -> const ProbeSite* {
        if (k >= part.items.size() || part.items[k].kind != Item::Kind::Site) return nullptr;
        const ProbeSite& site = part.scan.sites[part.items[k].index];
        return site.kind == kind ? &site : nullptr;
      };
      // One past the last item, used as the position before the first one, where the lookups find
      // nothing.
      const std::size_t none = part.items.size();

      // Split-off parts are exempt: they are reached by jumps from within the function, and an
      // entry site there is itself a violation.
      if (p == 0 && site_of(0, probes::Kind::Enter) == nullptr && !part.items.empty()) {
        violation(part.start, &function, Rule::EntryFirst, "the first instruction does not begin an entry site");
      }

      for (std::size_t k = 0; k < part.items.size(); ++k) {
        const std::size_t before = k == 0 ? none : k - 1;
        const Item& item = part.items[k];
        if (item.kind == Item::Kind::Site) {
          check_site(function, part, p, k, before);
          continue;
        }
        // A malformed site was already reported by decode(). It remains in the sequence, so the
        // instructions on either side of it do not count as neighbours.
        if (item.kind != Item::Kind::Instruction) continue;
        const Instruction& insn = insns[item.index];
        switch (insn.kind) {
          case InstructionKind::Return:
            if (site_of(before, probes::Kind::Exit) == nullptr) {
              violation(insn.address, &function, Rule::ExitBeforeReturn, "'" + insn.text + "' has no exit site before it");
            }
            break;
          case InstructionKind::Call: {
            // An instrumented callee records its own entry and exit, so a bracket around the call
            // is refused. The one site that may be required here is the back-stop, when the callee
            // can leave through a tail jump.
            if (const Function* callee = direct_callee(insn)) {
              ++function.counts.direct_calls;
              if (const auto* start = site_of(before, probes::Kind::Start)) {
                violation(start->address, &function, Rule::BracketNotNeeded,
                          "a bracket around the direct call of instrumented " + callee->name);
              }
              if (const auto* end = site_of(k + 1, probes::Kind::End)) {
                violation(end->address, &function, Rule::BracketNotNeeded,
                          "a bracket around the direct call of instrumented " + callee->name);
              }
              if (callee->tail_jump && site_of(k + 1, probes::Kind::BackStop) == nullptr) {
                violation(insn.address, &function, Rule::BackStopMissing,
                          "no back-stop after the call of " + callee->name + ", which contains a tail jump");
              }
              break;
            }
            // Any other callee needs both halves of the bracket, and each missing half is reported
            // separately. The pushed destination must also agree with the call's operand.
            if (const auto* start = site_of(before, probes::Kind::Start)) {
              if (!destination_matches(*start, insn)) {
                violation(start->address, &function, Rule::BracketDestination,
                          "pushes " + describe_destination(*start) + ", the call goes to " + describe_target(insn));
              }
            } else {
              violation(insn.address, &function, Rule::BracketMissing, "no start site before '" + insn.text + "'");
            }
            if (site_of(k + 1, probes::Kind::End) == nullptr) {
              violation(insn.address, &function, Rule::BracketMissing, "no end site after '" + insn.text + "'");
            }
            break;
          }
          case InstructionKind::Jump:
            if (!leaves(function, insn)) {
              // The site's own check reports a site before any jump that
              // stays; this adds how an indirect one was proven to stay.
              const auto proof = function.jumps.inside.find(insn.address);
              const auto* tail = site_of(before, probes::Kind::TailMerge);
              if (tail != nullptr && proof != function.jumps.inside.end()) {
                violation(tail->address, &function, Rule::TailJumpWithoutJump,
                          "the jump after the tail-jump site stays in the function: " + proof->second);
              }
              break;
            }
            if (insn.direct()) {
              const Function* other = function_at(insn.operand.immediate);
              // A jump to the other function's first instruction is a normal tail jump. Everything
              // else inside it is refused, including the start of its cold part, since the
              // comparison is with the function's own start.
              if (other != nullptr && other != &function && insn.operand.immediate != other->start) {
                violation(insn.address, &function, Rule::JumpIntoFunction,
                          "jumps into the middle of " + other->name);
              }
            }
            if (const auto* tail = site_of(before, probes::Kind::TailMerge)) {
              if (!destination_matches(*tail, insn)) {
                violation(tail->address, &function, Rule::TailJumpDestination,
                          "pushes " + describe_destination(*tail) + ", the jump goes to " + describe_target(insn));
              }
            } else {
              std::string detail = "'" + insn.text + "' leaves the function without a tail-jump site";
              // Adds what the proof attempt saw, so that a reader can tell a real tail jump from a
              // switch whose table was not recognised.
              if (const auto seen = function.jumps.unproven.find(insn.address); seen != function.jumps.unproven.end())
                detail += " (not proven to stay in it: " + seen->second + ")";
              violation(insn.address, &function, Rule::TailJumpMissing, detail);
            }
            break;
          case InstructionKind::ConditionalJump:
            if (insn.direct() && leaves(function, insn)) {
              violation(insn.address, &function, Rule::ConditionalTailJump,
                        "'" + insn.text + "' leaves the function conditionally");
            }
            break;
          default:
            break;
        }
      }
    }
  }

  // Checks one site against its neighbours, counts it, and records the addresses that no branch
  // may hit. check_branches_into_sites() relies on those records.
  void check_site(Function& function, const Part& part, std::size_t part_index, std::size_t k, std::size_t before) {
    const ProbeSite& site = part.scan.sites[part.items[k].index];
    const auto& insns = part.code.instructions;
    // Gives the neighbour only if it is a plain instruction; a site or a malformed one next to
    // this site gives null and fails the rules that expect a call, return or jump.
    const auto insn_of = [&](std::size_t at) -> const Instruction* {
      if (at >= part.items.size() || part.items[at].kind != Item::Kind::Instruction) return nullptr;
      return &insns[part.items[at].index];
    };
    ++report_.sites[probes::index(site.kind)];
    const char* name = probes::probe_name(site.kind).data();  // the table's names are NUL-terminated literals
    if (!site.function_address) {
      // Sites in a cold part must also pass the start of the whole function, not of their part, so
      // that probes from both parts name the same function.
      violation(site.address, &function, Rule::FunctionAddress,
                std::string(name) + " is passed no address that the image fixes");
    } else if (*site.function_address != function.start) {
      violation(site.address, &function, Rule::FunctionAddress,
                std::string(name) + " is passed " + hex(*site.function_address) + ", the function starts at " +
                    hex(function.start));
    }
    const Instruction* next = insn_of(k + 1);
    const Instruction* previous = insn_of(before);
    switch (site.kind) {
      case probes::Kind::Enter:
        ++function.counts.entry;
        // The entry site is allowed only as the first item of the first part; anywhere else it
        // would record a second entry.
        if (part_index != 0 || k != 0) {
          violation(site.address, &function, Rule::EntryMisplaced,
                    part_index != 0 ? "an entry site in a split-off part" : "an entry site after the first instruction");
        }
        break;
      case probes::Kind::Exit:
        ++function.counts.exit;
        if (next == nullptr || next->kind != InstructionKind::Return) {
          violation(site.address, &function, Rule::ExitWithoutReturn, "the exit site is not followed by a return");
        }
        break;
      case probes::Kind::Start:
        ++function.counts.brackets;
        if (next == nullptr || next->kind != InstructionKind::Call) {
          violation(site.address, &function, Rule::BracketWithoutCall, "the start site is not followed by a call");
        }
        break;
      case probes::Kind::End:
        if (previous == nullptr || previous->kind != InstructionKind::Call) {
          violation(site.address, &function, Rule::BracketWithoutCall, "the end site does not follow a call");
        }
        break;
      case probes::Kind::TailMerge:
        // A jump that stays inside fails here as well, because the site announces a departure that
        // does not take place.
        if (next == nullptr || next->kind != InstructionKind::Jump || !leaves(function, *next)) {
          violation(site.address, &function, Rule::TailJumpWithoutJump,
                    "the tail-jump site is not followed by a jump out of the function");
        }
        break;
      case probes::Kind::BackStop: {
        ++function.counts.back_stops;
        // A back-stop is justified by the call directly before it. If the callee has no tail jump
        // it is still accepted when has_copies() holds, as another copy may contain one.
        const Function* callee = previous && previous->kind == InstructionKind::Call ? direct_callee(*previous) : nullptr;
        if (callee == nullptr) {
          violation(site.address, &function, Rule::BackStopUnexpected,
                    "the back-stop does not follow a direct call of an instrumented function");
        } else if (!callee->tail_jump && !has_copies(*callee)) {
          violation(site.address, &function, Rule::BackStopUnexpected,
                    "a back-stop after the call of " + callee->name + ", which contains no tail jump");
        }
        break;
      }
      case probes::Kind::CatchOrFinally:
        // The reverse, a landing pad without a handler site, is found later in
        // check_branches_into_sites().
        if (function.landing_pads.count(site.address) == 0) {
          violation(site.address, &function, Rule::HandlerMisplaced,
                    "the exception tables list no landing pad here");
        }
        break;
    }
    // What a branch must not land on: the site's own instructions after its
    // first push, and the instruction the site announces.
    for (std::size_t i = site.first + 1; i <= site.call; ++i) protected_[insns[i].address] = &function;
    // These three kinds describe the instruction after them, so a branch straight to it would skip
    // the record. The site's first instruction stays open, as a branch there runs the whole site:
    // for an exit site at instructions 4 to 9, 5 to 10 are protected and 4 is not.
    if ((site.kind == probes::Kind::Exit || site.kind == probes::Kind::Start || site.kind == probes::Kind::TailMerge) &&
        next != nullptr) {
      protected_[next->address] = &function;
    }
  }

  void check_branches_into_sites() {
    for (const auto& function : functions_) {
      for (const auto& pad : function.landing_pads) {
        // The pad must be the very first instruction of a handler site; a site further on does not
        // count, because code would run before the handler is recorded.
        bool begins_site = false;
        for (const auto& part : function.parts) {
          for (const auto& site : part.scan.sites) {
            if (site.address == pad && site.kind == probes::Kind::CatchOrFinally) begins_site = true;
          }
        }
        if (!begins_site) {
          violation(pad, &function, Rule::HandlerMissing, "the landing pad does not begin a handler site");
        }
      }
      for (const auto& part : function.parts) {
        for (const auto& item : part.items) {
          if (item.kind != Item::Kind::Instruction) continue;
          const auto& insn = part.code.instructions[item.index];
          const bool branch = insn.kind == InstructionKind::Jump || insn.kind == InstructionKind::ConditionalJump ||
                              insn.kind == InstructionKind::Call;
          // An indirect branch has no fixed destination in its operand to look up here.
          if (!branch || !insn.direct()) continue;
          if (protected_.count(insn.operand.immediate)) {
            violation(insn.address, &function, Rule::SiteEnteredMidway,
                      "'" + insn.text + "' lands inside a probe site or on the instruction it announces");
          }
        }
      }
    }
  }

  void tabulate() {
    report_.instrumented_functions = functions_.size();
    for (const auto& function : functions_) {
      // The end recorded is that of the first part, without split-off parts. The last value marks
      // a function that has no tail jump itself but may have copies with one, the same condition
      // under which check_site() accepts a back-stop.
      report_.functions.push_back({function.name, function.start, function.parts[0].end, function.tail_jump,
                                   !function.tail_jump && has_copies(function)});
    }
    std::sort(report_.functions.begin(), report_.functions.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    for (const auto& wanted : options_.program_functions) {
      FunctionCounts counts;
      for (const auto& function : functions_) {
        // The first match wins, which is the one at the lowest address, since functions_ was
        // filled in address order.
        if (unqualified(function.name) != wanted) continue;
        counts = function.counts;
        counts.found = true;
        counts.address = function.start;
        break;
      }
      // Set after the search, because a match overwrites the whole structure with the function's
      // counts. A name without a match is still listed, with its counts as they were initialised.
      counts.name = wanted;
      report_.program.push_back(counts);
    }
  }

  // The address range of one part, end excluded, with the index of its owner in functions_. A
  // function with a cold part has two or more of these.
  struct Interval {
    std::uint64_t start, end;
    std::size_t function;
  };

  const Image& image_;
  const VerifyOptions& options_;
  Disassembler disassembler_;
  VerifyReport report_;
  std::vector<Function> functions_;
  // From a function's start address to its index in functions_; cold parts have no entry of their
  // own.
  std::map<std::uint64_t, std::size_t> starts_;
  std::vector<Interval> intervals_;
  std::map<std::uint64_t, std::uint32_t> written_;  // written_by(), by function start
  // Addresses that no direct branch may hit, with the function whose site protects them.
  std::map<std::uint64_t, const Function*> protected_;
  // Ranges of all chosen symbols, including library code and cold parts, for check_coverage().
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered_;
};

}  // namespace

// Builds a new Checker for each call, so no state carries over from one image to the next.
VerifyReport verify_placement(const Image& image, const VerifyOptions& options) {
  return Checker(image, options).run();
}

}  // namespace ombrel::image
