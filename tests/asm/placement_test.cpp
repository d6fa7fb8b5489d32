// The instrumenter on one small fixture per placement rule and hazard. A
// failure names its stage: instrument (the tool refused), compare (other
// sites than expected, or other site text), assemble (the output is not
// valid assembly for its architecture).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assembly_error.h"
#include "instrument.h"

namespace {

using ombrel::assembly::Architecture;
using ombrel::assembly::InputFile;
using ombrel::assembly::InstrumentResult;

// Yields an empty string for a file that cannot be opened; fixtures() relies on that to notice a
// missing one. Binary mode keeps line ends as they are, which matters because the output is later
// compared line by line.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A fixture folder names its target: i386 and x86_64 are ELF, pe is mingw's
// i386 assembly for a PE image.
ombrel::assembly::Target target_of(const std::string& folder) {
  using ombrel::assembly::ObjectFormat;
  if (folder == "pe") return {Architecture::i386, ObjectFormat::Pe};
  // Whatever is neither pe nor i386 is taken as x86_64, so a misspelt folder is not noticed here
  // but in fixtures(), by the file that is not there.
  return {folder == "i386" ? Architecture::i386 : Architecture::x86_64, ObjectFormat::Elf};
}

// Loads the files of one run in the order named. Callers pair names[i] with outputs[i], so a file
// that is missing still takes its place in the vector and the later ones do not shift.
std::vector<InputFile> fixtures(const std::string& arch, const std::vector<std::string>& names) {
  std::vector<InputFile> files;
  for (const auto& name : names) {
    const std::string path = std::string(FIXTURES) + "/" + arch + "/" + name;
    files.push_back({path, read(path)});
    // A non-fatal check: gtest's fatal assertions return without a value and so cannot be used in
    // a function that returns one. The loop goes on, so one run reports each missing fixture. An
    // empty fixture counts as missing.
    EXPECT_FALSE(files.back().text.empty()) << "fixture " << path << " missing";
  }
  return files;
}

// Runs the instrumenter; a refusal fails the test as stage "instrument".
InstrumentResult instrument_or_fail(const std::string& arch, const std::vector<InputFile>& files, bool& ok) {
  // Cleared first and set only once instrument() has returned, so that an exception leaves it
  // false. Callers have to look at it before they touch the result: after a refusal that is a
  // default one, with no outputs to index.
  ok = false;
  try {
    InstrumentResult result = ombrel::assembly::instrument(target_of(arch), files);
    ok = true;
    return result;
  } catch (const ombrel::assembly::AssemblyError& error) {
    ADD_FAILURE() << "stage instrument: " << error.what();
  }
  return {};
}

// mingw's assembler, or empty where the mingw toolchain is not installed.
const std::string kMingwAssembler = MINGW_AS;

// Writes one output under WORK_FOLDER, in a folder per architecture, and runs the real assembler
// on it. The site and block checks compare strings; this is what shows that the text is also
// accepted as assembly. The file is named after the fixture, so a later test that uses the same
// fixture replaces the output of an earlier one, and what is left on disk belongs to the last run.
void expect_assembles(const std::string& arch, const std::string& name, const std::string& text) {
  // PE output is assembled where mingw is installed; MingwAssembly says so
  // when it is not.
  if (arch == "pe" && kMingwAssembler.empty()) return;
  const std::filesystem::path folder = std::filesystem::path(WORK_FOLDER) / arch;
  std::filesystem::create_directories(folder);
  const auto source = folder / name;
  // The stream is a temporary, destroyed at the end of this statement: the text is flushed and the
  // file closed before the assembler opens it. A named stream would need an explicit close here.
  std::ofstream(source, std::ios::binary) << text;
  // For i386 the command is the compiler with -m32 -c, then calls.s and -o calls.s.o, both under
  // the work folder. mingw's assembler is called directly and so takes neither -c nor a width
  // option. Keeping the whole source name in the object's name leaves the two files side by side.
  const std::string command =
      (arch == "pe" ? kMingwAssembler : std::string(COMPILER) + (arch == "i386" ? " -m32 -c" : " -m64 -c")) + " " +
      source.string() + " -o " + source.string() + ".o";
  // std::system gives 0 when the command ran and succeeded. The command is part of the message, so
  // a failure can be repeated by hand on the file left in the folder.
  EXPECT_EQ(std::system(command.c_str()), 0) << "stage assemble: " << command;
}

// One run of the instrumenter and the sites it should report. The files are given together since
// they count as one program: what a call in one file gets depends on whether another file defines
// its callee.
struct PlacementCase {
  const char* label;
  // Both the fixture folder and, through target_of(), the target.
  const char* arch;
  std::vector<std::string> files;
  // One list for the whole run, file after file: in the cross-file cases main's sites come before
  // those of other_file, which the second file holds.
  std::vector<std::string> sites;  // describe() of each site, in order
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlacementCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const PlacementCase& c, std::ostream* out) { *out << c.label; }

class Placement : public testing::TestWithParam<PlacementCase> {};

// The comparison covers the complete list, so an extra site fails as surely as a missing one or a
// changed order. The outputs are then assembled one by one.
TEST_P(Placement, PlacesExactlyTheseSitesAndTheOutputAssembles) {
  const PlacementCase& c = GetParam();
  bool ok = false;
  const InstrumentResult result = instrument_or_fail(c.arch, fixtures(c.arch, c.files), ok);
  // The failure is already recorded; going on would index the outputs of a default result.
  if (!ok) return;
  // Not fatal, so that a wrong site list does not hide whether the output still assembles.
  EXPECT_EQ(result.sites, c.sites) << "stage compare";
  for (size_t i = 0; i < c.files.size(); ++i) expect_assembles(c.arch, c.files[i], result.outputs[i]);
}

// How the entries read: a site is its kind, the function it is charged to, the destination if the
// kind has one, and the instruction it stands at. A call out of the program has a start and an end
// around it. A call of the program's own function has no such pair, since the callee's probes
// stand for it, but gets a backstop after it when that callee leaves by a tail jump, as `call
// to_leaf` does. A function like through_slot, which leaves only by a tail jump, has a tailmerge
// and no exit.
const PlacementCase kPlacements[] = {
    {"x86_64_calls_by_operand_form", "x86_64", {"calls.s"},
     {"enter calls",
      "start calls *puts@GOTPCREL(%rip) before 'call *puts@GOTPCREL(%rip)'",
      "end calls after 'call *puts@GOTPCREL(%rip)'",
      "start calls *%rax before 'call *%rax'",
      "end calls after 'call *%rax'",
      "start calls *8(%rax) before 'call *8(%rax)'",
      "end calls after 'call *8(%rax)'",
      "start calls *16(%rsp) before 'call *16(%rsp)'",
      "end calls after 'call *16(%rsp)'",
      // Built without -fno-plt: the call is made through its slot.
      "start calls *abort@GOTPCREL(%rip) before 'call abort@PLT'",
      "end calls after 'call abort@PLT'",
      "exit calls before 'ret'"}},
    {"x86_64_tail_jumps_and_back_stops", "x86_64", {"tail_jumps.s"},
     {"enter leaf",
      "exit leaf before 'ret'",
      "enter through_slot",
      "tailmerge through_slot *free@GOTPCREL(%rip) before 'jmp *free@GOTPCREL(%rip)'",
      "enter to_leaf",
      "tailmerge to_leaf leaf before 'jne leaf'",
      "exit to_leaf before 'ret'",
      "enter through_register",
      "tailmerge through_register *%rax before 'jmp *%rax'",
      "enter caller",
      "backstop caller after 'call through_slot'",
      "backstop caller after 'call to_leaf'",
      "backstop caller after 'call through_register'",
      "tailmerge caller leaf before 'jmp leaf'"}},
    {"x86_64_plt_tail_jumps_go_through_the_slot", "x86_64", {"plt_tail.s"},
     {"enter release",
      "tailmerge release *free@GOTPCREL(%rip) before 'jne free@PLT'",
      "tailmerge release *free@GOTPCREL(%rip) before 'jmp free@PLT'"}},
    {"x86_64_calls_into_another_file_are_direct", "x86_64", {"cross_a.s", "cross_b.s"},
     {"enter main",
      "backstop main after 'call *other_file@GOTPCREL(%rip)'",
      "start main *puts@GOTPCREL(%rip) before 'call *puts@GOTPCREL(%rip)'",
      "end main after 'call *puts@GOTPCREL(%rip)'",
      "tailmerge main plain_other before 'jmp *plain_other@GOTPCREL(%rip)'",
      "enter other_file",
      "tailmerge other_file *puts@GOTPCREL(%rip) before 'jmp *puts@GOTPCREL(%rip)'",
      "enter plain_other",
      "exit plain_other before 'ret'"}},
    {"x86_64_cold_part_belongs_to_its_parent", "x86_64", {"cold_part.s"},
     {"enter hot",
      "exit hot before 'ret'",
      "start hot *abort@GOTPCREL(%rip) before 'call *abort@GOTPCREL(%rip)'",
      "end hot after 'call *abort@GOTPCREL(%rip)'"}},
    {"x86_64_landing_pad", "x86_64", {"landing_pad.s"},
     {"enter guarded",
      "start guarded *may_throw@GOTPCREL(%rip) before 'call *may_throw@GOTPCREL(%rip)'",
      "end guarded after 'call *may_throw@GOTPCREL(%rip)'",
      "exit guarded before 'ret'",
      "catch guarded before 'movq %rax, %rdi'",
      "start guarded *_Unwind_Resume@GOTPCREL(%rip) before 'call *_Unwind_Resume@GOTPCREL(%rip)'",
      "end guarded after 'call *_Unwind_Resume@GOTPCREL(%rip)'"}},
    {"x86_64_clang_landing_pad", "x86_64", {"clang_landing_pad.s"},
     {"enter guarded",
      "start guarded *may_throw@GOTPCREL(%rip) before 'callq *may_throw@GOTPCREL(%rip)'",
      "end guarded after 'callq *may_throw@GOTPCREL(%rip)'",
      "exit guarded before 'retq'",
      "start guarded *__cxa_throw@GOTPCREL(%rip) before 'callq *__cxa_throw@GOTPCREL(%rip)'",
      "end guarded after 'callq *__cxa_throw@GOTPCREL(%rip)'",
      "catch guarded before 'movq %rax, %rdi'",
      "start guarded *_Unwind_Resume@GOTPCREL(%rip) before 'callq *_Unwind_Resume@GOTPCREL(%rip)'",
      "end guarded after 'callq *_Unwind_Resume@GOTPCREL(%rip)'"}},
    {"x86_64_endbr", "x86_64", {"endbr.s"}, {"enter marked", "exit marked before 'ret'"}},
    {"x86_64_constructor_alias", "x86_64", {"aliases.s"},
     {"enter _ZN1AC2Ev",
      "tailmerge _ZN1AC2Ev *_ZN4BaseC2Ev@GOTPCREL(%rip) before 'jmp *_ZN4BaseC2Ev@GOTPCREL(%rip)'",
      "enter make",
      "backstop make after 'call _ZN1AC1Ev'",
      "exit make before 'ret'"}},
    {"x86_64_frame_pointer", "x86_64", {"frame_pointer.s"},
     {"enter framed",
      "start framed *puts@GOTPCREL(%rip) before 'call *puts@GOTPCREL(%rip)'",
      "end framed after 'call *puts@GOTPCREL(%rip)'",
      "exit framed before 'ret'"}},
    {"i386_calls_by_operand_form", "i386", {"calls.s"},
     {"enter calls",
      "start calls *puts@GOT before 'call *puts@GOT'",
      "end calls after 'call *puts@GOT'",
      "start calls *%eax before 'call *%eax'",
      "end calls after 'call *%eax'",
      "start calls *8(%eax) before 'call *8(%eax)'",
      "end calls after 'call *8(%eax)'",
      "start calls *4(%esp) before 'call *4(%esp)'",
      "end calls after 'call *4(%esp)'",
      "start calls abort before 'call abort'",
      "end calls after 'call abort'",
      "exit calls before 'ret $4'"}},
    {"i386_tail_jumps_and_back_stops", "i386", {"tail_jumps.s"},
     {"enter leaf",
      "exit leaf before 'ret'",
      "enter to_leaf",
      "tailmerge to_leaf leaf before 'jle leaf'",
      "tailmerge to_leaf *free@GOT before 'jmp *free@GOT'",
      "enter caller",
      "backstop caller after 'call to_leaf'",
      "tailmerge caller leaf before 'jmp leaf'"}},
    {"i386_calls_into_another_file_are_direct", "i386", {"cross_a.s", "cross_b.s"},
     {"enter main",
      "backstop main after 'call *other_file@GOT'",
      "start main *puts@GOT before 'call *puts@GOT'",
      "end main after 'call *puts@GOT'",
      "exit main before 'ret'",
      "enter other_file",
      "tailmerge other_file *puts@GOT before 'jmp *puts@GOT'"}},
    {"i386_realigned_main", "i386", {"realigned.s"},
     {"enter main",
      "start main *puts@GOT before 'call *puts@GOT'",
      "end main after 'call *puts@GOT'",
      "exit main before 'ret'"}},
    {"i386_landing_pad", "i386", {"landing_pad.s"},
     {"enter guarded",
      "start guarded *may_throw@GOT before 'call *may_throw@GOT'",
      "end guarded after 'call *may_throw@GOT'",
      "exit guarded before 'ret'",
      "catch guarded before 'subl $12, %esp'",
      "start guarded *_Unwind_Resume@GOT before 'call *_Unwind_Resume@GOT'",
      "end guarded after 'call *_Unwind_Resume@GOT'"}},
    {"i386_clang_calls_through_the_stub_go_through_the_slot", "i386", {"clang_calls.s"},
     {"enter dispatch",
      "start dispatch *longjmp@GOT before 'calll longjmp@PLT'",
      "end dispatch after 'calll longjmp@PLT'",
      "tailmerge dispatch *hook before 'jmpl *hook'",
      "start dispatch *puts@GOT before 'calll puts@PLT'",
      "end dispatch after 'calll puts@PLT'",
      "exit dispatch before 'retl'",
      "tailmerge dispatch *free@GOT before 'jne free@PLT'",
      "tailmerge dispatch *abort@GOT before 'jmp abort@PLT'",
      "enter close_handle",
      "tailmerge close_handle *-8(%esp) before 'jmpl *-8(%esp)'"}},
    // mingw's i386 assembly for a PE image: the same rules, on its dialect.
    {"pe_calls_by_operand_form", "pe", {"calls.s"},
     {"enter __ZN7Counter3addEi",
      "exit __ZN7Counter3addEi before 'ret $4'",
      "enter __Z5callsPFiiEPS0_P7Counter",
      "start __Z5callsPFiiEPS0_P7Counter *__imp___Z8Importedii@8 before 'call *__imp___Z8Importedii@8'",
      "end __Z5callsPFiiEPS0_P7Counter after 'call *__imp___Z8Importedii@8'",
      // The thiscall member is the program's own: its probes stand for it.
      "start __Z5callsPFiiEPS0_P7Counter *32(%esp) before 'call *32(%esp)'",
      "end __Z5callsPFiiEPS0_P7Counter after 'call *32(%esp)'",
      "start __Z5callsPFiiEPS0_P7Counter *4(%eax) before 'call *4(%eax)'",
      "end __Z5callsPFiiEPS0_P7Counter after 'call *4(%eax)'",
      "start __Z5callsPFiiEPS0_P7Counter _puts before 'call _puts'",
      "end __Z5callsPFiiEPS0_P7Counter after 'call _puts'",
      "exit __Z5callsPFiiEPS0_P7Counter before 'ret'"}},
    {"pe_stdcall_callees", "pe", {"stdcall.s"},
     {"enter __Z6calleeii@8",
      "exit __Z6calleeii@8 before 'ret $8'",
      "enter __Z6calleri",
      "start __Z6calleri __Z7outsideii@8 before 'call __Z7outsideii@8'",
      "end __Z6calleri after 'call __Z7outsideii@8'",
      "exit __Z6calleri before 'ret'"}},
    {"pe_stack_probe", "pe", {"chkstk.s"},
     {"enter __Z3bigi",
      "start __Z3bigi ___chkstk_ms before 'call ___chkstk_ms'",
      "end __Z3bigi after 'call ___chkstk_ms'",
      "exit __Z3bigi before 'ret'"}},
    {"pe_main_calls_the_start_up_code", "pe", {"main.s"},
     {"enter _main",
      "start _main ___main before 'call ___main'",
      "end _main after 'call ___main'",
      "start _main _puts before 'call _puts'",
      "end _main after 'call _puts'",
      "exit _main before 'ret'"}},
    {"pe_tail_jumps_and_back_stops", "pe", {"tail_jumps.s"},
     {"enter __Z4leafi",
      "exit __Z4leafi before 'ret'",
      "enter __Z10to_outsidei",
      "tailmerge __Z10to_outsidei __Z7outsidei before 'jmp __Z7outsidei'",
      "enter __Z6calleri",
      "backstop __Z6calleri after 'call __Z10to_outsidei'",
      "exit __Z6calleri before 'ret'"}},
    {"pe_landing_pad_and_cold_part", "pe", {"landing_pad.s"},
     {"enter __Z7guardedi",
      "start __Z7guardedi __Z9may_throwi before 'call __Z9may_throwi'",
      "end __Z7guardedi after 'call __Z9may_throwi'",
      "exit __Z7guardedi before 'ret'",
      "catch __Z7guardedi before 'jmp L2'",
      "start __Z7guardedi ___cxa_begin_catch before 'call ___cxa_begin_catch'",
      "end __Z7guardedi after 'call ___cxa_begin_catch'",
      "start __Z7guardedi ___cxa_end_catch before 'call ___cxa_end_catch'",
      "end __Z7guardedi after 'call ___cxa_end_catch'",
      "start __Z7guardedi __Unwind_Resume before 'call __Unwind_Resume'",
      "end __Z7guardedi after 'call __Unwind_Resume'"}},
    {"pe_comdat_function", "pe", {"comdat.s"},
     {"enter __Z5twicei",
      "start __Z5twicei __Z7outsidei before 'call __Z7outsidei'",
      "end __Z5twicei after 'call __Z7outsidei'",
      "start __Z5twicei __Z7outsidei before 'call __Z7outsidei'",
      "end __Z5twicei after 'call __Z7outsidei'",
      "exit __Z5twicei before 'ret'"}},
    {"pe_conditional_tail_jump", "pe", {"cond_tail.s"},
     {"enter __Z5maybei",
      "tailmerge __Z5maybei __Z7outsidei before 'jg __Z7outsidei'",
      "exit __Z5maybei before 'ret'",
      "tailmerge __Z5maybei __Z7outsidei before 'jmp __Z7outsidei'"}},
    // All files in one run: the call into the other file is the program's
    // own, and its callee's tail jump asks for a back-stop.
    {"pe_calls_into_another_file", "pe", {"cross.s", "tail_jumps.s"},
     {"enter __Z8via_filei",
      "backstop __Z8via_filei after 'call __Z10to_outsidei'",
      "exit __Z8via_filei before 'ret'",
      "enter __Z4leafi",
      "exit __Z4leafi before 'ret'",
      "enter __Z10to_outsidei",
      "tailmerge __Z10to_outsidei __Z7outsidei before 'jmp __Z7outsidei'",
      "enter __Z6calleri",
      "backstop __Z6calleri after 'call __Z10to_outsidei'",
      "exit __Z6calleri before 'ret'"}},
};

// The label becomes the last part of the test's name, as in
// Fixtures/Placement.PlacesExactlyTheseSitesAndTheOutputAssembles/pe_comdat_function. gtest
// accepts letters, digits and underscores there and wants the names in a suite to differ, so a new
// case needs a label of its own in that form.
INSTANTIATE_TEST_SUITE_P(Fixtures, Placement, testing::ValuesIn(kPlacements),
                         [](const auto& test) { return std::string(test.param.label); });

// What chosen sites look like: a block of consecutive output lines. An
// expected line ending in "..." matches any line that begins with the rest.
struct TextCase {
  const char* label;
  const char* arch;
  // Run together as in PlacementCase; a further file can change the text of the first. With
  // cross_b.s beside it, cross_a.s has its `call *other_file@GOTPCREL(%rip)` rewritten as `call
  // other_file`.
  std::vector<std::string> files;
  // An index into `files`: i386_cold_part_of_a_same_named_local_function gives 1 and so looks at
  // cold_twin_b.s.
  size_t output;  // which file's output
  // Whole lines with their tabs. The call-frame numbers follow the pushes: on x86_64 a start site
  // pushes two 8-byte values, hence two directives of 8, and the probe's return takes both away,
  // hence one of -16; an end site pushes one value and gives 8 and -8. On i386 the same steps are
  // 4, 4 and -8, then 4 and -4. Where the frame address rests on %rbp or %ebp the directives are
  // absent.
  std::vector<std::string> block;
};

// Dots serve where a line ends in a generated number: an expected ".Lombrel_skip..." loses its
// dots and matches ".Lombrel_skip0:" as well as ".Lombrel_skip7:". Without them the lines have to
// be equal, tabs included.
bool line_matches(const std::string& expected, const std::string& actual) {
  // The size test comes first because size() - 3 is unsigned and would wrap for a shorter line
  // such as an empty one. rfind() with position 0 looks at the start of `actual` and nowhere else,
  // which makes it a prefix test.
  if (expected.size() >= 3 && expected.compare(expected.size() - 3, 3, "...") == 0)
    return actual.rfind(expected.substr(0, expected.size() - 3), 0) == 0;
  return expected == actual;
}

// Tries the block at one start line after another, so the matching lines have to be consecutive
// and a partial match does not end the search: in the lines a, a, b the block a, b fails at start
// 0 on its second line and is found at start 1. An empty block is found in whatever text, so a
// case has to give at least one line.
bool contains_block(const std::string& text, const std::vector<std::string>& block) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newline, which is why block lines are written without one, and a last line
  // without a newline still counts.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Written as a sum because lines.size() - block.size() would wrap when the block is longer than
  // the text; as it stands the loop is then not entered and the answer is false. The bound also
  // keeps lines[start + i] inside the vector.
  for (size_t start = 0; start + block.size() <= lines.size(); ++start) {
    size_t i = 0;
    while (i < block.size() && line_matches(block[i], lines[start + i])) ++i;
    if (i == block.size()) return true;
  }
  return false;
}

void PrintTo(const TextCase& c, std::ostream* out) { *out << c.label; }

class SiteText : public testing::TestWithParam<TextCase> {};

// Checks how a site is written, where Placement checks which sites there are. The block may stand
// at whatever place in the output, and the lines around it are not looked at. Nothing is assembled
// here.
TEST_P(SiteText, OutputHoldsTheBlock) {
  const TextCase& c = GetParam();
  bool ok = false;
  const InstrumentResult result = instrument_or_fail(c.arch, fixtures(c.arch, c.files), ok);
  if (!ok) return;
  // Serves the message only: the wanted lines are shown as written, dots included, above the full
  // output they were looked for in.
  std::string expected;
  for (const auto& line : c.block) expected += line + '\n';
  // at() throws if a case names an output the run did not produce, so a wrong index fails the test
  // and does not read past the vector.
  EXPECT_TRUE(contains_block(result.outputs.at(c.output), c.block))
      << "stage compare: no block\n" << expected << "in\n" << result.outputs.at(c.output);
}

// The destination is pushed before the function's address, and
// i386_clang_tail_jump_below_the_stack_pointer_reads_the_pushed_copy shows why the order counts.
// With S the stack pointer before the site, the target lies at S - 8. The first push reads it, its
// address being worked out before the pointer moves, and stores a copy at S - 4; the second push
// stores the function's address at S - 8, over the original. The probe returns with the pointer at
// S again, so the jump has to read -4(%esp), the copy.
const TextCase kTexts[] = {
    // The destination is pushed first, before the stack pointer moves, so an
    // %rsp-relative operand keeps its displacement; each push moves the
    // stack-based CFA and the probe's return moves it back.
    {"x86_64_stack_relative_destination", "x86_64", {"calls.s"}, 0,
     {"\tpushq\t16(%rsp)", "\t.cfi_adjust_cfa_offset 8", "\tpushq\t.Lombrel_slot0(%rip)",
      "\t.cfi_adjust_cfa_offset 8", "\tcall\t*_CAP_Start_Profiling@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset -16",
      "\tcall\t*16(%rsp)", "\tpushq\t.Lombrel_slot0(%rip)", "\t.cfi_adjust_cfa_offset 8",
      "\tcall\t*_CAP_End_Profiling@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset -8"}},
    // A direct destination's address comes from a slot of its own.
    {"x86_64_direct_destination_slot", "x86_64", {"tail_jumps.s"}, 0,
     {"\tpushq\t.Lombrel_slot4(%rip)", "\t.cfi_adjust_cfa_offset 8", "\tpushq\t.Lombrel_slot6(%rip)",
      "\t.cfi_adjust_cfa_offset 8", "\tcall\t*_CAP_Start_Profiling_TailMerge@GOTPCREL(%rip)",
      "\t.cfi_adjust_cfa_offset -16", "\tjmp\tleaf"}},
    {"x86_64_address_slots", "x86_64", {"tail_jumps.s"}, 0,
     {"\t.section\t.data.rel.ro.local.ombrel,\"aw\"", "\t.p2align 3", ".Lombrel_slot0:", "\t.quad\t.Lombrel_fn0",
      ".Lombrel_slot1:", "\t.quad\t.Lombrel_fn1", ".Lombrel_slot2:", "\t.quad\t.Lombrel_fn2", ".Lombrel_slot4:",
      "\t.quad\tleaf"}},
    // Code built without -fno-plt: a call of `f@PLT` outside the program is
    // written through f's slot, and the slot's value is its destination.
    {"x86_64_plt_call_goes_through_its_slot", "x86_64", {"calls.s"}, 0,
     {"\tpushq\tabort@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset 8", "\tpushq\t.Lombrel_slot0(%rip)",
      "\t.cfi_adjust_cfa_offset 8", "\tcall\t*_CAP_Start_Profiling@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset -16",
      "\tcall\t*abort@GOTPCREL(%rip)"}},
    // All seven probes are imported even with no site of some kinds.
    {"x86_64_imports_all_seven", "x86_64", {"endbr.s"}, 0,
     {"\t.section\t.data.rel.ro.ombrel.imports,\"awG\",@progbits,ombrel.imports,comdat", "\t.p2align 3",
      "\t.quad\t_CAP_Enter_Function", "\t.quad\t_CAP_Exit_Function", "\t.quad\t_CAP_Start_Profiling",
      "\t.quad\t_CAP_End_Profiling", "\t.quad\t_CAP_Start_Profiling_TailMerge",
      "\t.quad\t_CAP_End_Profiling_TailMergeBackStop", "\t.quad\t_CAP_Enter_CatchOrFinally"}},
    {"x86_64_entry_before_endbr", "x86_64", {"endbr.s"}, 0,
     {"\t.cfi_startproc", ".Lombrel_fn0:", "\tpushq\t.Lombrel_slot0(%rip)", "\t.cfi_adjust_cfa_offset 8",
      "\tcall\t*_CAP_Enter_Function@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset -8", "\tendbr64"}},
    // The flags that the jump tests are the probe's to change: the jump is
    // made unconditional behind a branch on the inverted condition.
    {"x86_64_conditional_tail_jump", "x86_64", {"tail_jumps.s"}, 0,
     {"\ttestl\t%edi, %edi", "\tje\t.Lombrel_skip...", "\tpushq\t.Lombrel_slot...", "\t.cfi_adjust_cfa_offset 8",
      "\tpushq\t.Lombrel_slot...", "\t.cfi_adjust_cfa_offset 8",
      "\tcall\t*_CAP_Start_Profiling_TailMerge@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset -16", "\tjmp\tleaf",
      ".Lombrel_skip...", "\tjmp\t.L2"}},
    {"x86_64_plt_conditional_tail_jump_through_the_slot", "x86_64", {"plt_tail.s"}, 0,
     {"\tje\t.Lombrel_skip...", "\tpushq\tfree@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset 8",
      "\tpushq\t.Lombrel_slot...", "\t.cfi_adjust_cfa_offset 8",
      "\tcall\t*_CAP_Start_Profiling_TailMerge@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset -16",
      "\tjmp\t*free@GOTPCREL(%rip)", ".Lombrel_skip..."}},
    {"x86_64_cross_file_call_made_direct", "x86_64", {"cross_a.s", "cross_b.s"}, 0,
     {"\tcall\tother_file", "\tpushq\t.Lombrel_slot0(%rip)", "\t.cfi_adjust_cfa_offset 8",
      "\tcall\t*_CAP_End_Profiling_TailMergeBackStop@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset -8",
      "\tcall\tplain_other", "\tpushq\tputs@GOTPCREL(%rip)"}},
    // The cold part's sites pass its parent's address (slot 0 holds it).
    {"x86_64_cold_part_uses_parent_address", "x86_64", {"cold_part.s"}, 0,
     {"\t.cfi_def_cfa_offset 16", "\tpushq\tabort@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset 8",
      "\tpushq\t.Lombrel_slot0(%rip)", "\t.cfi_adjust_cfa_offset 8",
      "\tcall\t*_CAP_Start_Profiling@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset -16",
      "\tcall\t*abort@GOTPCREL(%rip)"}},
    // The pad's probe follows the frame state restored at the pad.
    {"x86_64_landing_pad_after_restored_state", "x86_64", {"landing_pad.s"}, 0,
     {".L4:", "\t.cfi_restore_state", "\tpushq\t.Lombrel_slot0(%rip)", "\t.cfi_adjust_cfa_offset 8",
      "\tcall\t*_CAP_Enter_CatchOrFinally@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset -8", "\tmovq\t%rax, %rdi"}},
    // The end site of the call before clang's pad stays before the pad's labels.
    {"x86_64_clang_site_after_a_call_stays_before_the_pad", "x86_64", {"clang_landing_pad.s"}, 0,
     {"\tcallq\t*__cxa_throw@GOTPCREL(%rip)", "\tpushq\t.Lombrel_slot0(%rip)", "\t.cfi_adjust_cfa_offset 8",
      "\tcall\t*_CAP_End_Profiling@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset -8", ".Ltmp4:", ".LBB0_3:", ".Ltmp2:",
      "\t.cfi_escape 0x2e, 0x00", "\tpushq\t.Lombrel_slot0(%rip)", "\t.cfi_adjust_cfa_offset 8",
      "\tcall\t*_CAP_Enter_CatchOrFinally@GOTPCREL(%rip)"}},
    {"i386_clang_call_through_the_stub_is_made_through_the_slot", "i386", {"clang_calls.s"}, 0,
     {"\tcalll\t*longjmp@GOT"}},
    // Clang's tables get a data symbol of their size: the verifier reads no
    // further where the code does not bound the index.
    {"i386_clang_tail_jump_below_the_stack_pointer_reads_the_pushed_copy", "i386", {"clang_calls.s"}, 0,
     {"\tpushl\t-8(%esp)", "\t.cfi_adjust_cfa_offset 4", "\tpushl\t$.Lombrel_fn1", "\t.cfi_adjust_cfa_offset 4",
      "\tcall\t*_CAP_Start_Profiling_TailMerge@GOT", "\t.cfi_adjust_cfa_offset -8", "\tjmpl\t*-4(%esp)"}},
    {"i386_clang_jump_table_gets_its_size", "i386", {"clang_calls.s"}, 0,
     {".LJTI0_0:", "ombrel.table.JTI0_0:", "\t.type\tombrel.table.JTI0_0,@object", "\t.size\tombrel.table.JTI0_0, 12",
      "\t.long\t.LBB0_1"}},
    // Once the CFA is on %rbp, pushes do not move it.
    {"x86_64_frame_pointer_body_needs_no_adjustment", "x86_64", {"frame_pointer.s"}, 0,
     {"\t.cfi_def_cfa_register 6", "\tpushq\tputs@GOTPCREL(%rip)", "\tpushq\t.Lombrel_slot0(%rip)",
      "\tcall\t*_CAP_Start_Profiling@GOTPCREL(%rip)", "\tcall\t*puts@GOTPCREL(%rip)"}},
    {"x86_64_frame_pointer_exit_adjusts_again", "x86_64", {"frame_pointer.s"}, 0,
     {"\t.cfi_def_cfa 7, 8", "\tpushq\t.Lombrel_slot0(%rip)", "\t.cfi_adjust_cfa_offset 8",
      "\tcall\t*_CAP_Exit_Function@GOTPCREL(%rip)", "\t.cfi_adjust_cfa_offset -8", "\tret"}},
    // The site after a call to a stdcall function starts from the state
    // after the callee removed its argument.
    {"i386_after_stdcall_callee", "i386", {"calls.s"}, 0,
     {"\tcall\t*puts@GOT", ".LVL1:", "\t.loc 1 7 3", "\t.cfi_def_cfa_offset 16", "\tpushl\t$.Lombrel_fn0", "\t.cfi_adjust_cfa_offset 4",
      "\tcall\t*_CAP_End_Profiling@GOT", "\t.cfi_adjust_cfa_offset -4", "\tmovl\t16(%esp), %eax"}},
    {"i386_immediate_addresses", "i386", {"calls.s"}, 0,
     {"\tpushl\t$abort", "\t.cfi_adjust_cfa_offset 4", "\tpushl\t$.Lombrel_fn0", "\t.cfi_adjust_cfa_offset 4",
      "\tcall\t*_CAP_Start_Profiling@GOT", "\t.cfi_adjust_cfa_offset -8", "\tcall\tabort"}},
    {"i386_stack_relative_destination", "i386", {"calls.s"}, 0,
     {"\tpushl\t4(%esp)", "\t.cfi_adjust_cfa_offset 4", "\tpushl\t$.Lombrel_fn0", "\t.cfi_adjust_cfa_offset 4",
      "\tcall\t*_CAP_Start_Profiling@GOT", "\t.cfi_adjust_cfa_offset -8", "\tcall\t*4(%esp)"}},
    {"i386_exit_before_ret_n", "i386", {"calls.s"}, 0,
     {"\tpushl\t$.Lombrel_fn0", "\t.cfi_adjust_cfa_offset 4", "\tcall\t*_CAP_Exit_Function@GOT",
      "\t.cfi_adjust_cfa_offset -4", "\tret\t$4"}},
    {"i386_imports_all_seven", "i386", {"calls.s"}, 0,
     {"\t.p2align 2", "\t.long\t_CAP_Enter_Function", "\t.long\t_CAP_Exit_Function", "\t.long\t_CAP_Start_Profiling",
      "\t.long\t_CAP_End_Profiling", "\t.long\t_CAP_Start_Profiling_TailMerge",
      "\t.long\t_CAP_End_Profiling_TailMergeBackStop", "\t.long\t_CAP_Enter_CatchOrFinally"}},
    {"i386_conditional_tail_jump", "i386", {"tail_jumps.s"}, 0,
     {"\ttestl\t%eax, %eax", "\tjg\t.Lombrel_skip...", "\tpushl\t$leaf", "\t.cfi_adjust_cfa_offset 4",
      "\tpushl\t$.Lombrel_fn1", "\t.cfi_adjust_cfa_offset 4", "\tcall\t*_CAP_Start_Profiling_TailMerge@GOT",
      "\t.cfi_adjust_cfa_offset -8", "\tjmp\tleaf", ".Lombrel_skip..."}},
    {"i386_cross_file_call_made_direct", "i386", {"cross_a.s", "cross_b.s"}, 0,
     {"\tcall\tother_file", "\tpushl\t$.Lombrel_fn0", "\t.cfi_adjust_cfa_offset 4",
      "\tcall\t*_CAP_End_Profiling_TailMergeBackStop@GOT", "\t.cfi_adjust_cfa_offset -4"}},
    // The second file's helper is function 2 (after the first file's helper
    // and fa): its cold part passes that one, not the same-named helper of
    // the first file, whose label the second file does not even have.
    {"i386_cold_part_of_a_same_named_local_function", "i386", {"cold_twin_a.s", "cold_twin_b.s"}, 1,
     {"\tpushl\t__cxa_allocate_exception@GOT", "\tpushl\t$.Lombrel_fn2", "\tcall\t*_CAP_Start_Profiling@GOT",
      "\tcall\t*__cxa_allocate_exception@GOT", "\tpushl\t$.Lombrel_fn2", "\tcall\t*_CAP_End_Profiling@GOT"}},
    // In the realigned body the CFA is an expression on %ebp.
    {"i386_realigned_body_needs_no_adjustment", "i386", {"realigned.s"}, 0,
     {"\tsubl\t$20, %esp", "\tpushl\tputs@GOT", "\tpushl\t$.Lombrel_fn0", "\tcall\t*_CAP_Start_Profiling@GOT",
      "\tcall\t*puts@GOT", "\tpushl\t$.Lombrel_fn0", "\tcall\t*_CAP_End_Profiling@GOT"}},
    {"i386_realigned_entry_adjusts", "i386", {"realigned.s"}, 0,
     {".Lombrel_fn0:", "\tpushl\t$.Lombrel_fn0", "\t.cfi_adjust_cfa_offset 4", "\tcall\t*_CAP_Enter_Function@GOT",
      "\t.cfi_adjust_cfa_offset -4", "\tleal\t4(%esp), %ecx"}},
    // PE: the function's own symbol is pushed, the probe called through its
    // import slot; an import slot's value is the destination.
    {"pe_entry_pushes_the_function_symbol", "pe", {"stdcall.s"}, 0,
     {"__Z6calleeii@8:", "LFB0:", "\t.cfi_startproc", "\tpushl\t$__Z6calleeii@8", "\t.cfi_adjust_cfa_offset 4",
      "\tcall\t*__imp___CAP_Enter_Function", "\t.cfi_adjust_cfa_offset -4", "\tmovl\t8(%esp), %eax"}},
    // The import's callee popped its arguments: the end site follows the
    // frame directive that says so.
    {"pe_import_slot_and_callee_pop", "pe", {"calls.s"}, 0,
     {"\tpushl\t__imp___Z8Importedii@8", "\t.cfi_adjust_cfa_offset 4", "\tpushl\t$__Z5callsPFiiEPS0_P7Counter",
      "\t.cfi_adjust_cfa_offset 4", "\tcall\t*__imp___CAP_Start_Profiling", "\t.cfi_adjust_cfa_offset -8",
      "\tcall\t*__imp___Z8Importedii@8", "\t.cfi_def_cfa_offset 24", "\tpushl\t$__Z5callsPFiiEPS0_P7Counter",
      "\t.cfi_adjust_cfa_offset 4", "\tcall\t*__imp___CAP_End_Profiling", "\t.cfi_adjust_cfa_offset -4",
      "\tsubl\t$8, %esp"}},
    {"pe_stdcall_call_out_of_the_program", "pe", {"stdcall.s"}, 0,
     {"\tcall\t__Z7outsideii@8", "\t.cfi_def_cfa_offset 24", "\tpushl\t$__Z6calleri", "\t.cfi_adjust_cfa_offset 4",
      "\tcall\t*__imp___CAP_End_Profiling", "\t.cfi_adjust_cfa_offset -4", "\tsubl\t$8, %esp"}},
    // The frame size in eax is set before the site and kept by the probes.
    {"pe_stack_probe_is_its_own_destination", "pe", {"chkstk.s"}, 0,
     {"\tmovl\t$8192, %eax", "\tpushl\t$___chkstk_ms", "\t.cfi_adjust_cfa_offset 4", "\tpushl\t$__Z3bigi",
      "\t.cfi_adjust_cfa_offset 4", "\tcall\t*__imp___CAP_Start_Profiling", "\t.cfi_adjust_cfa_offset -8",
      "\tcall\t___chkstk_ms", "\tpushl\t$__Z3bigi", "\t.cfi_adjust_cfa_offset 4",
      "\tcall\t*__imp___CAP_End_Profiling", "\t.cfi_adjust_cfa_offset -4", "\tsubl\t%eax, %esp"}},
    {"pe_back_stop", "pe", {"tail_jumps.s"}, 0,
     {"\tcall\t__Z10to_outsidei", "\tpushl\t$__Z6calleri", "\t.cfi_adjust_cfa_offset 4",
      "\tcall\t*__imp___CAP_End_Profiling_TailMergeBackStop", "\t.cfi_adjust_cfa_offset -4"}},
    {"pe_landing_pad", "pe", {"landing_pad.s"}, 0,
     {"L5:", "\t.cfi_restore_state", "\tpushl\t$__Z7guardedi", "\t.cfi_adjust_cfa_offset 4",
      "\tcall\t*__imp___CAP_Enter_CatchOrFinally", "\t.cfi_adjust_cfa_offset -4", "\tjmp\tL2"}},
    // The skip label is local in PE's own spelling.
    {"pe_conditional_tail_jump", "pe", {"cond_tail.s"}, 0,
     {"\tcmpl\t$3, %eax", "\tjle\tLombrel_skip0", "\tpushl\t$__Z7outsidei", "\t.cfi_adjust_cfa_offset 4",
      "\tpushl\t$__Z5maybei", "\t.cfi_adjust_cfa_offset 4", "\tcall\t*__imp___CAP_Start_Profiling_TailMerge",
      "\t.cfi_adjust_cfa_offset -8", "\tjmp\t__Z7outsidei", "Lombrel_skip0:", "\txorl\t%eax, %eax"}},
    // A cold part's sites pass its parent's address.
    {"pe_cold_part_uses_the_parent_symbol", "pe", {"landing_pad.s"}, 0,
     {"\tpushl\t$___cxa_begin_catch", "\t.cfi_adjust_cfa_offset 4", "\tpushl\t$__Z7guardedi",
      "\t.cfi_adjust_cfa_offset 4", "\tcall\t*__imp___CAP_Start_Profiling", "\t.cfi_adjust_cfa_offset -8",
      "\tcall\t___cxa_begin_catch"}},
    // Naming the seven import slots imports each probe once per image.
    {"pe_imports_all_seven", "pe", {"main.s"}, 0,
     {"\t.section\t.rdata$ombrel_imports,\"dr\"", "\t.linkonce discard", "\t.p2align 2",
      "\t.long\t__imp___CAP_Enter_Function", "\t.long\t__imp___CAP_Exit_Function",
      "\t.long\t__imp___CAP_Start_Profiling", "\t.long\t__imp___CAP_End_Profiling",
      "\t.long\t__imp___CAP_Start_Profiling_TailMerge", "\t.long\t__imp___CAP_End_Profiling_TailMergeBackStop",
      "\t.long\t__imp___CAP_Enter_CatchOrFinally"}},
    // The end site after a closing call stays before .cfi_endproc (not after
    // it, as a call-frame directive that follows a call would move it).
    {"pe_closing_call_keeps_its_end_site_in_the_frame", "pe", {"closing_call.s"}, 0,
     {"\tcall\t___stack_chk_fail", "\tpushl\t$__Z4failv", "\t.cfi_adjust_cfa_offset 4",
      "\tcall\t*__imp___CAP_End_Profiling", "\t.cfi_adjust_cfa_offset -4", "LVL0:", "\t.loc 1 5 1 view LVU1",
      "\t.cfi_endproc"}},
    // A symbol record on one line stays on it.
    {"pe_symbol_records_stay_whole", "pe", {"main.s"}, 0,
     {"\t.globl\t_main", "\t.def\t_main;\t.scl\t2;\t.type\t32;\t.endef", "_main:"}},
};

// Labels are test names here too, so x86_64_conditional_tail_jump and its i386 and pe counterparts
// carry their target in front to stay distinct within the suite.
INSTANTIATE_TEST_SUITE_P(Fixtures, SiteText, testing::ValuesIn(kTexts),
                         [](const auto& test) { return std::string(test.param.label); });

// Input the instrumenter cannot place is an error naming file and line.
struct ErrorCase {
  const char* label;
  const char* arch;
  // The assembly itself, not a file name; the test passes it under the name case.s.
  const char* source;
  // Starts at the colon before the line number and includes the quote that closes the file name,
  // as in ":5': unsupported control transfer".
  const char* message;  // expected in the error, after "input 'case.s:"
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.label; }

class Refusal : public testing::TestWithParam<ErrorCase> {};

// Passes when instrument() throws an AssemblyError that names the line and the cause. Accepting
// the input is the failure here: a refusal is what keeps the tool from writing probes into code
// whose frames or jumps it cannot follow.
TEST_P(Refusal, NamesFileLineAndCause) {
  const ErrorCase& c = GetParam();
  // A single input, so line numbers in the messages count from the first line of `source`.
  const std::vector<InputFile> files = {{"case.s", c.source}};
  try {
    // The result is dropped, since what matters is whether the call comes back. If it does, FAIL()
    // records the failure and leaves the test.
    ombrel::assembly::instrument(target_of(c.arch), files);
    FAIL() << "stage instrument: accepted input it should refuse";
  } catch (const ombrel::assembly::AssemblyError& error) {
    // A substring search: the error may have words before "input 'case.s" and after the expected
    // message. The two parts are joined without a separator, giving for far_return "input
    // 'case.s:5': unsupported control transfer".
    EXPECT_NE(std::string(error.what()).find(std::string("input 'case.s") + c.message), std::string::npos)
        << "stage compare: " << error.what();
  }
}

#define FUNCTION_HEAD "\t.text\n\t.type\tf, @function\nf:\n\t.cfi_startproc\n"
// The same four lines in PE's spelling: the .def record is one line whatever its semicolons, since
// line numbers count newlines. pe_jump_into_another_function expects 12 where its ELF twin expects
// 13, as it has no .size line.
#define PE_FUNCTION_HEAD "\t.text\n\t.def\t_f;\t.scl\t2;\t.type\t32;\t.endef\n_f:\n\t.cfi_startproc\n"
const ErrorCase kRefusals[] = {
    {"code_outside_a_function", "x86_64", "\t.text\n\tnop\n", ":2': instruction outside any function"},
    {"jump_into_another_function", "x86_64",
     FUNCTION_HEAD "\tret\n.L9:\n\tret\n\t.cfi_endproc\n\t.size\tf, .-f\n"
                   "\t.type\tg, @function\ng:\n\t.cfi_startproc\n\tjmp\t.L9\n\t.cfi_endproc\n",
     ":13': jump to '.L9' inside another function, 'f'"},
    {"call_to_a_local_label", "i386", FUNCTION_HEAD "\tcall\t.L2\n.L2:\n\tret\n", ":5': call to a local label"},
    {"counted_jump_out", "x86_64", FUNCTION_HEAD "\tjrcxz\texit\n\tret\n", ":5': counted jump out of the function"},
    {"far_return", "i386", FUNCTION_HEAD "\tlret\n", ":5': unsupported control transfer"},
    {"unknown_call_frame_directive", "x86_64", FUNCTION_HEAD "\t.cfi_window_save\n\tret\n",
     ":5': unknown call-frame directive"},
    {"stack_pointer_expression", "x86_64", FUNCTION_HEAD "\t.cfi_escape 0xf,0x2,0x77,0x8\n\tret\n",
     ":5': call-frame address as an expression of the stack pointer"},
    {"the_runtime_itself", "x86_64",
     "\t.text\n\t.globl\t_CAP_Exit_Function\n\t.type\t_CAP_Exit_Function, @function\n_CAP_Exit_Function:\n\tret\n",
     ":4': defines probe '_CAP_Exit_Function': the profiler runtime is never instrumented"},
    {"indirect_function", "x86_64", "\t.text\n\t.type\tf, @gnu_indirect_function\nf:\n\tret\n",
     ":2': indirect function 'f' is not supported"},
    // A table that the program may change at run time proves nothing.
    {"jump_through_a_writable_table", "x86_64",
     FUNCTION_HEAD "\tleaq\ttab(%rip), %rdx\n\tjmp\t*(%rdx,%rdi,8)\n.L3:\n\tret\n\t.cfi_endproc\n"
                   "\t.data\ntab:\n\t.quad\t.L3\n",
     ":6': cannot tell whether the indirect jump stays in the function: the addresses of its labels .L3 are "
     "taken, and reads tab through %rdx, which is writable data (.data)"},
    // The table's address on one path, an argument on the other.
    {"table_base_on_one_path_only", "x86_64",
     FUNCTION_HEAD "\ttestl\t%edi, %edi\n\tje\t.L1\n\tleaq\t.L4(%rip), %rdx\n\tjmp\t.L2\n.L1:\n"
                   "\tmovq\t%rsi, %rdx\n.L2:\n\tmovslq\t(%rdx,%rdi,4), %rax\n\taddq\t%rdx, %rax\n\tjmp\t*%rax\n"
                   ".L3:\n\tret\n\t.cfi_endproc\n\t.section\t.rodata\n.L4:\n\t.long\t.L3-.L4\n",
     ":14': cannot tell whether the indirect jump stays in the function: the addresses of its labels .L3 are "
     "taken, and %rdx is not the address of one table on every path to 'movslq\t(%rdx,%rdi,4), %rax', then "
     "'addq\t%rdx, %rax'"},
    // Red-zone use shows only as accesses below the stack pointer.
    {"red_zone", "x86_64", FUNCTION_HEAD "\tmovl\t%edi, -4(%rsp)\n\tmovl\t-4(%rsp), %eax\n\tret\n",
     ":5': reads or writes below the stack pointer (the red zone), which probe pushes overwrite: compile with "
     "-mno-red-zone in 'f'"},
    {"position_independent_i386", "i386",
     FUNCTION_HEAD "\tcall\t__x86.get_pc_thunk.ax\n\taddl\t$_GLOBAL_OFFSET_TABLE_, %eax\n\tret\n",
     ":5': position-independent i386 code, whose sites would need the image's address in a register: compile "
     "with -fno-pie in 'f'"},
    // A label's address taken in code may be stored anywhere.
    {"label_address_taken_in_code", "i386",
     FUNCTION_HEAD "\tmovl\t$.L3, hold\n\tmovl\thold, %eax\n\tjmp\t*%eax\n.L3:\n\tret\n\t.cfi_endproc\n",
     ":7': cannot tell whether the indirect jump stays in the function: the addresses of its labels .L3 are "
     "taken, and reads hold, which holds no table of labels"},
    {"pe_the_runtime_itself", "pe",
     "\t.text\n\t.def\t__CAP_Exit_Function;\t.scl\t2;\t.type\t32;\t.endef\n__CAP_Exit_Function:\n\tret\n",
     ":3': defines probe '__CAP_Exit_Function': the profiler runtime is never instrumented"},
    {"pe_jump_into_another_function", "pe",
     PE_FUNCTION_HEAD "\tret\nL9:\n\tret\n\t.cfi_endproc\n"
                      "\t.def\t_g;\t.scl\t2;\t.type\t32;\t.endef\n_g:\n\t.cfi_startproc\n\tjmp\tL9\n",
     ":12': jump to 'L9' inside another function, '_f'"},
    {"pe_call_to_a_local_label", "pe", PE_FUNCTION_HEAD "\tcall\tL2\nL2:\n\tret\n", ":5': call to a local label"},
    {"pe_code_outside_a_function", "pe", "\t.text\n\tnop\n", ":2': instruction outside any function"},
};
#undef FUNCTION_HEAD
#undef PE_FUNCTION_HEAD

INSTANTIATE_TEST_SUITE_P(Inputs, Refusal, testing::ValuesIn(kRefusals),
                         [](const auto& test) { return std::string(test.param.label); });

// Indirect jumps: a jump-table dispatch or a computed goto, proven to read a
// table of its own function's labels, stays inside and gets no site; an
// indirect tail call beside it still gets its site.
struct JumpCase {
  const char* label;
  const char* arch;
  const char* file;
  // In order of appearance, with the reason each jump was accepted: the table, its number of
  // entries and the registers by which it is reached.
  std::vector<std::string> inside;      // describe() of each jump proven to stay inside
  // May be empty, which then demands that the file has no tailmerge site.
  std::vector<std::string> tail_jumps;  // the tailmerge sites
};

void PrintTo(const JumpCase& c, std::ostream* out) { *out << c.label; }

class IndirectJump : public testing::TestWithParam<JumpCase> {};

// Two lists are compared, since an indirect jump can be misjudged in both directions: a table
// dispatch taken for a tail call would gain a site, and a tail call taken for a dispatch would
// lose one. Either mistake changes both lists.
TEST_P(IndirectJump, StaysInsideWhenItReadsATableOfItsOwnLabels) {
  const JumpCase& c = GetParam();
  bool ok = false;
  const InstrumentResult result = instrument_or_fail(c.arch, fixtures(c.arch, {c.file}), ok);
  if (!ok) return;
  // Repeats count: the three handlers of `run` in jump_tables.s give the same text three times,
  // and a jump that went missing would leave two.
  EXPECT_EQ(result.inside_jumps, c.inside) << "stage compare";
  // Sites other than tail jumps are left out, so a case need not list the enters, exits and calls
  // of its file. The space in the prefix marks the end of the kind's name.
  std::vector<std::string> tail_jumps;
  for (const auto& site : result.sites)
    if (site.rfind("tailmerge ", 0) == 0) tail_jumps.push_back(site);
  EXPECT_EQ(tail_jumps, c.tail_jumps) << "stage compare";
  expect_assembles(c.arch, c.file, result.outputs.at(0));
}

// An absolute table holds label addresses, and the jump goes to the entry read. A relative one
// holds differences such as .L3 - .L4, so the code reads an entry and adds the table's address:
// (.L3 - .L4) + .L4 = .L3. That works out only if the same table is read and added, hence the two
// halves "reads .L4 through %rcx, adds %rcx = .L4". In nested_dispatch.s the two jumps have
// different tables and bases, .LA in %rbp and .LB in %rbx, and mixing them up would show in the
// text.
const JumpCase kJumps[] = {
    {"i386_absolute_table_and_indirect_tail_call", "i386", "jump_tables.s",
     {"inside sw 'jmp *.L4(,%eax,4)': table .L4 (7 entries, every one a label of sw): reads .L4",
      // The label-address array read three times, once in each handler.
      "inside run 'jmp *%eax': table table.0 (3 entries, every one a label of run): reads table.0",
      "inside run 'jmp *%eax': table table.0 (3 entries, every one a label of run): reads table.0",
      "inside run 'jmp *%eax': table table.0 (3 entries, every one a label of run): reads table.0"},
     {"tailmerge sw *hook before 'jmp *hook'"}},
    {"x86_64_relative_table_and_table_in_a_register", "x86_64", "jump_tables.s",
     {"inside sw 'jmp *%rax': relative table .L4 (7 entries, every one a label of sw): reads .L4 through %rcx, "
      "adds %rcx = .L4",
      // %r12 holds the array's address from the entry on, across the call
      // in one handler (it is callee-saved).
      "inside run 'jmp *%rax': table table.0 (3 entries, every one a label of run): reads table.0 through %r12",
      "inside run 'jmp *%rax': table table.0 (3 entries, every one a label of run): reads table.0 through %r12",
      "inside run 'jmp *%rax': table table.0 (3 entries, every one a label of run): reads table.0 through %r12"},
     {"tailmerge sw *hook(%rip) before 'jmp *hook(%rip)'"}},
    {"x86_64_minimal_dispatch", "x86_64", "jump_table.s",
     {"inside dispatch 'jmp *%rax': relative table .L4 (1 entries, every one a label of dispatch): reads .L4 "
      "through %rdx, adds %rdx = .L4"},
     {}},
    {"x86_64_two_dispatches_each_reusing_the_others_register", "x86_64", "nested_dispatch.s",
     {"inside lex 'jmp *%rax': relative table .LA (3 entries, every one a label of lex): reads .LA through %rbp, "
      "adds %rbp = .LA",
      "inside lex 'jmp *%rax': relative table .LB (2 entries, every one a label of lex): reads .LB through %rbx, "
      "adds %rbx = .LB"},
     {}},
    {"pe_table_in_rdata", "pe", "jump_table.s",
     {"inside __Z8dispatchii 'jmp *L4(,%eax,4)': table L4 (5 entries, every one a label of __Z8dispatchii): reads L4"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, IndirectJump, testing::ValuesIn(kJumps),
                         [](const auto& test) { return std::string(test.param.label); });

// Every PE fixture in one run, each output assembled by mingw's assembler:
// the text the PE rules write is valid for the toolchain that links it.
TEST(MingwAssembly, EveryInstrumentedFixtureAssembles) {
  // Skipped, not passed, so the report says that PE output was not assembled: expect_assembles()
  // returns silently in that case, and the Placement tests for pe can pass without it.
  if (kMingwAssembler.empty()) GTEST_SKIP() << "i686-w64-mingw32-as not found: the mingw-w64 toolchain is not installed";
  std::vector<std::string> names;
  // Takes whatever the folder holds, so a new PE fixture is covered without being listed here, and
  // a file that is not assembly must not be put there.
  for (const auto& entry : std::filesystem::directory_iterator(std::string(FIXTURES) + "/pe"))
    names.push_back(entry.path().filename().string());
  // directory_iterator gives no particular order. Sorting fixes the order of the inputs, and with
  // it the numbers the instrumenter gives to generated labels, so that two runs write the same
  // text.
  std::sort(names.begin(), names.end());
  // With no names the loop below would not run and the test would pass without having assembled a
  // file.
  ASSERT_FALSE(names.empty());
  bool ok = false;
  // One run makes the fixtures one program, which the separate cases do not: a function that
  // another fixture defines becomes the program's own, so calls to it lose their start and end.
  // Names also meet, __Z6calleri being defined in both stdcall.s and tail_jumps.s, and the run has
  // to accept that.
  const InstrumentResult result = instrument_or_fail("pe", fixtures("pe", names), ok);
  if (!ok) return;
  for (size_t i = 0; i < names.size(); ++i) {
    // Adds the fixture's name to a failure raised inside expect_assembles(), for this pass of the
    // loop.
    SCOPED_TRACE(names[i]);
    expect_assembles("pe", names[i], result.outputs[i]);
  }
}

}  // namespace
