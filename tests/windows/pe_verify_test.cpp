// ombrel verify on the Windows build's instrumented threeworkers.exe: every
// rule holds on the real program, each function the toolchain linked in is
// listed with the object or archive member it came from (the linker's map
// says), and faults planted in a copy of the image are named with their rule
// and function. The sites to damage are found in the machine code itself:
// the pushes before a call through one probe's import slot.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "disassembly.h"
#include "linker_map.h"
#include "pe_image.h"
#include "placement_rules.h"
#include "subprocess.h"

namespace image = ombrel::image;

namespace {

using image::PeImage;

// Checks the placement rules on the instrumented program, partly by calling verify_placement and
// partly by running the tool on copies it must refuse. with_map builds an image from bytes and
// attaches a linker map, which tells the program's own functions from the toolchain's. For a
// planted fault, find_site locates a probe call in the decoded code of the intact image and
// file_offset turns its address into a place in the file. The test then patches the bytes there,
// parses them again and looks for the expected rule among the violations.
std::string build_file(const std::string& name) {
  const char* folder = std::getenv("THREEWORKERS_WINDOWS_BUILD");
  if (folder == nullptr) throw std::runtime_error("THREEWORKERS_WINDOWS_BUILD is not set: run through ctest");
  return std::string(folder) + "/" + name;
}

std::vector<std::uint8_t> program_bytes() {
  const std::string text = testing_support::read_file(build_file("threeworkers.exe"));
  return {text.begin(), text.end()};
}

// Takes the bytes by value, so a caller that passes its vector keeps it for later edits. Attaching
// can throw an ImageError when the map does not belong to the image, and map_file is the name such
// a message gives.
std::unique_ptr<PeImage> with_map(std::vector<std::uint8_t> bytes, const std::string& map_file) {
  auto pe = PeImage::from_bytes(std::move(bytes), "threeworkers.exe");
  pe->attach_map(image::LinkerMap::parse(testing_support::read_file(build_file(map_file))), map_file);
  return pe;
}

// Plain names without parameters, although violations are reported with them, as in
// Thread_no_1(void*).
const image::VerifyOptions kProgram{{"wmain", "Thread_no_1", "Thread_no_2", "Thread_no_3", "DoWork_with_Files"}};

TEST(VerifyOnWindows, EveryRuleHoldsOnTheBuiltProgram) {
  const auto pe = image::open_pe_image(build_file("threeworkers.exe"));
  ASSERT_TRUE(pe->map()) << "threeworkers.map was not found beside the program";
  const auto report = image::verify_placement(*pe, kProgram);
  EXPECT_EQ(report.format, "PE32 i386");
  for (const auto& v : report.violations) ADD_FAILURE() << image::hex(v.address) << " " << v.function << " " << image::rule_id(v.rule) << ": " << v.detail;
  for (const auto& row : report.program) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.found);
    EXPECT_EQ(row.entry, 1u);
    EXPECT_GE(row.exit, 1u);
    EXPECT_GT(row.brackets, 0u);
  }
  for (const auto kind : ombrel::probes::kAllKinds) {
    if (kind == ombrel::probes::Kind::BackStop) continue;  // no call of a function with a tail jump
    EXPECT_GT(report.sites[ombrel::probes::index(kind)], 0u) << ombrel::probes::probe_name(kind);
  }
  EXPECT_GT(report.landing_pads, 0u);
}

TEST(VerifyOnWindows, ListsTheToolchainsCodeWithItsOriginAndNothingOfTheProgram) {
  const auto pe = image::open_pe_image(build_file("threeworkers.exe"));
  const auto report = image::verify_placement(*pe, kProgram);
  const auto reason_of = [&](const std::string& name) -> std::string {
    for (const auto& entry : report.not_built) {
      if (entry.name == name) return entry.reason;
    }
    // A name that is missing from the list gives this text, which fails the prefix test below and
    // shows up in its message.
    return "(not listed)";
  };
  struct Expected {
    const char* function;
    const char* origin;
  };
  const Expected toolchain[] = {
      {"mainCRTStartup", "toolchain code from crt2u.o"},
      {"__gcc_register_frame", "toolchain code from crtbegin.o"},
      {"__chkstk_ms", "toolchain code from libgcc.a(_chkstk_ms.o)"},
      {"__main", "toolchain code from libmingw32.a("},
      {"__cxa_throw", "toolchain code from libstdc++.dll.a("},
  };
  for (const auto& expected : toolchain) {
    SCOPED_TRACE(expected.function);
    // Compares only the beginning of the reason. An origin that ends in an open parenthesis thus
    // fixes the archive and leaves its member open.
    EXPECT_EQ(reason_of(expected.function).rfind(expected.origin, 0), 0u) << reason_of(expected.function);
  }
  // Every function the map places in one of the program's own objects is
  // checked, none is excused.
  const auto& map = *pe->map();
  for (const auto& entry : report.not_built) {
    const auto* piece = map.at(entry.address);
    // An entry at an address the map does not cover has no input to judge, so it is passed over.
    // For the checked functions below, a missing piece is a failure instead.
    if (piece == nullptr) continue;
    EXPECT_TRUE(image::toolchain_input(piece->input)) << entry.name << " from " << piece->input;
  }
  std::size_t program_functions = 0;
  for (const auto& function : report.functions) {
    const auto* piece = map.at(function.start);
    ASSERT_NE(piece, nullptr) << function.name;
    EXPECT_FALSE(image::toolchain_input(piece->input)) << function.name << " from " << piece->input;
    ++program_functions;
  }
  // The loop stops at a function without a piece, so equal counts also confirm that the report's
  // own total agrees with its list.
  EXPECT_EQ(program_functions, report.instrumented_functions);
}

TEST(VerifyOnWindows, RefusesTheMapOfAnotherLink) {
  try {
    with_map(program_bytes(), "threeworkers-plain.map");
    FAIL() << "the plain twin's map was taken for the program's";
  } catch (const image::ImageError& error) {
    const std::string message = error.what();
    EXPECT_EQ(message.rfind("cannot read map file 'threeworkers-plain.map': ", 0), 0u) << message;
    EXPECT_NE(message.find("the map is of another link"), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// The front door: a copy of the program that cannot be read as it is, with
// the map beside it, is refused in one line with exit status 3.
struct Unreadable {
  const char* name;
  std::size_t keep;       // bytes of the program kept, 0: all
  const char* map;        // the map put beside it
  const char* message;    // after "ombrel: error: "
};

void PrintTo(const Unreadable& c, std::ostream* os) { *os << c.name; }

class UnreadableCopies : public ::testing::TestWithParam<Unreadable> {};

TEST_P(UnreadableCopies, AreRefusedInOneLine) {
  const auto& c = GetParam();
  testing_support::TemporaryFolder folder;
  std::string bytes = testing_support::read_file(build_file("threeworkers.exe"));
  // Zero means the whole file, so the third case presents an intact program and only its map can
  // be the reason for the refusal.
  if (c.keep != 0) bytes.resize(c.keep);
  testing_support::write_file(folder.file("copy.exe"), bytes);
  // The map shares the program's base name because the tool is given only the path of copy.exe and
  // has to find the map itself.
  testing_support::write_file(folder.file("copy.map"), testing_support::read_file(build_file(c.map)));
  const auto result = testing_support::run({.argv = {OMBREL, "verify", folder.file("copy.exe")}});
  ASSERT_TRUE(result.exited) << result.describe();
  EXPECT_EQ(result.exit_status, 3) << result.out << result.err;
  EXPECT_EQ(result.out, "");
  // Just the opening of the error is compared, since the path that follows changes with the
  // temporary folder.
  const std::string prefix = std::string("ombrel: error: ") + c.message;
  EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
  // Exactly one newline means a single finished line with nothing after it.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
}

const Unreadable kUnreadable[] = {
    {"TruncatedInTheHeaders", 0x100, "threeworkers.map", "cannot read image '"},
    {"TruncatedInTheSections", 0x2000, "threeworkers.map", "cannot read image '"},
    {"WithTheMapOfItsPlainTwin", 0, "threeworkers-plain.map", "cannot read map file '"},
};

INSTANTIATE_TEST_SUITE_P(Verify, UnreadableCopies, ::testing::ValuesIn(kUnreadable),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

std::uint32_t le(const std::string& bytes, std::size_t at, unsigned size) {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < size; ++i) value |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
  return value;
}

// Cut at each of its parts, as the headers place them, the program is
// refused as damaged in one line, never verified as what is left of it.
TEST(CutCopies, AreRefusedAsDamagedWhereverTheyAreCut) {
  const std::string whole = testing_support::read_file(build_file("threeworkers.exe"));
  const std::size_t pe = le(whole, 0x3c, 4), optional = pe + 24;
  const std::size_t sections = optional + le(whole, pe + 20, 2);
  const std::size_t count = le(whole, pe + 6, 2);
  const std::size_t first_raw = le(whole, sections + 20, 4), first_raw_size = le(whole, sections + 16, 4);
  const std::size_t symbols = le(whole, pe + 12, 4);
  ASSERT_GT(symbols, first_raw) << "the program has no COFF symbol table after its sections";
  struct Cut {
    const char* where;
    std::size_t length;
  };
  const Cut cuts[] = {
      {"one byte", 1},
      {"the DOS header without its PE offset", 0x3c},
      {"the DOS header alone", 0x40},
      {"inside the COFF header", pe + 10},
      {"inside the optional header", optional + 60},
      {"inside the section table", sections + 40 * count / 2},
      {"the headers alone", sections + 40 * count},
      {"inside the first section", first_raw + first_raw_size / 2},
      {"half the file", whole.size() / 2},
      {"everything before the COFF symbols", symbols},
      {"inside the COFF symbols", symbols + 18 * 3 + 5},
      {"all but the last byte", whole.size() - 1},
  };
  testing_support::TemporaryFolder folder;
  testing_support::write_file(folder.file("copy.map"), testing_support::read_file(build_file("threeworkers.map")));
  for (const auto& cut : cuts) {
    SCOPED_TRACE(std::string(cut.where) + ": " + std::to_string(cut.length) + " bytes");
    testing_support::write_file(folder.file("copy.exe"), whole.substr(0, cut.length));
    const auto result = testing_support::run({.argv = {OMBREL, "verify", folder.file("copy.exe")}});
    EXPECT_EQ(result.exit_status, 3) << result.describe() << result.out.substr(0, 2000);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err.rfind("ombrel: error: cannot read image '" + folder.file("copy.exe") + "': ", 0), 0u)
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

// A probe site as the machine code holds it: its pushes and the call.
struct Site {
  // The site covers begin up to but not including end, which is the address after the call. For a
  // probe with one push, both push addresses are the same.
  std::uint64_t begin = 0, end = 0;
  std::uint64_t destination_push = 0, function_push = 0;
};

// Finds the call number which, counted from 0, that goes through the probe's import slot inside
// the function. The result is empty if the probe is not imported, the function has no symbol,
// there are too few such calls, or the instructions right before the call are not the expected
// pushes.
std::optional<Site> find_site(const PeImage& pe, const std::string& function, const std::string& probe, int which) {
  std::uint64_t slot = 0;
  for (const auto& import : pe.imports()) {
    if (import.dll == "Ombrel110.dll" && import.name == probe) slot = import.slot;
  }
  if (slot == 0) return std::nullopt;
  const auto symbol = std::find_if(pe.function_symbols().begin(), pe.function_symbols().end(),
                                   [&](const auto& s) { return s.name == function; });
  if (symbol == pe.function_symbols().end()) return std::nullopt;
  const image::Disassembler disassembler(pe.architecture());
  const auto code = disassembler.decode(pe.bytes_at(symbol->address, symbol->size), symbol->address).instructions;
  // The two start probes get the destination pushed first and the function address second. The
  // other probes get the function address alone.
  const std::size_t pushes = probe == "_CAP_Start_Profiling" || probe == "_CAP_Start_Profiling_TailMerge" ? 2 : 1;
  // Starting at pushes keeps i - pushes from dropping below zero, which an unsigned index would
  // turn into a huge number.
  for (std::size_t i = pushes; i < code.size(); ++i) {
    const auto& call = code[i];
    // The countdown runs only when the first two tests find a call through the slot. With which at
    // 1, the first such call lowers it to 0 and is skipped, and the second is taken.
    if (call.kind != image::InstructionKind::Call || call.operand.absolute != slot || which-- > 0) continue;
    for (std::size_t p = i - pushes; p < i; ++p) {
      if (code[p].kind != image::InstructionKind::Push) return std::nullopt;
    }
    return Site{code[i - pushes].address, call.end(), code[i - pushes].address, code[i - 1].address};
  }
  return std::nullopt;
}

std::uint32_t le(const std::vector<std::uint8_t>& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  // Each byte is widened before the shift, so the top byte stays unsigned. A size of 2 reads the
  // short header fields; more than 4 would not fit the result.
  for (int b = 0; b < size; ++b) value |= std::uint32_t{bytes[at + b]} << (8 * b);
  return value;
}

// The file offset of a relative address, through the section headers.
std::size_t file_offset(const std::vector<std::uint8_t>& bytes, std::uint64_t rva) {
  const std::size_t pe = le(bytes, 0x3c, 4);
  const unsigned count = le(bytes, pe + 6, 2);
  const std::size_t headers = pe + 24 + le(bytes, pe + 20, 2);
  for (unsigned i = 0; i < count; ++i) {
    const std::size_t header = headers + 40 * i;
    const std::uint32_t start = le(bytes, header + 12, 4), raw_size = le(bytes, header + 16, 4);
    // The first comparison must come first, because the unsigned subtraction would wrap for an
    // address below the section. The limit is the section's size in the file, as an address beyond
    // it has no byte there. For a section at 0x1000 stored at 0x400, the relative address 0x1234
    // gives 0x634.
    if (rva >= start && rva - start < raw_size) return le(bytes, header + 20, 4) + (rva - start);
  }
  throw std::runtime_error("no section holds " + image::hex(rva));
}

enum class Change {
  Remove,                // the whole site becomes NOPs
  OtherDestination,      // its destination push names the next word
  OtherFunctionAddress,  // its function-address push moves one word on
};

struct PlantedFault {
  const char* name;
  Change change;
  const char* function;  // the part that holds the site, undecorated
  const char* probe;
  // Counts from 0 among the calls of this probe in the function.
  int which;
  const char* rule;
  const char* reported;  // the function as verify names it
};

void PrintTo(const PlantedFault& fault, std::ostream* os) { *os << fault.name; }

class PlantedFaults : public ::testing::TestWithParam<PlantedFault> {};

TEST_P(PlantedFaults, AreNamedWithTheirRuleAndFunction) {
  const PlantedFault& fault = GetParam();
  auto bytes = program_bytes();
  // The site is looked up in this intact image. Its addresses stay right for the edited bytes
  // because both kinds of edit keep the length.
  const auto original = with_map(bytes, "threeworkers.map");
  const auto site = find_site(*original, fault.function, fault.probe, fault.which);
  ASSERT_TRUE(site) << "no site of " << fault.probe << " in " << fault.function;
  // file_offset expects an address relative to the image base, so the base 0x400000 is taken off
  // first.
  const auto offset_of = [&](std::uint64_t address) { return file_offset(bytes, address - 0x400000); };
  if (fault.change == Change::Remove) {
    // 0x90 is the one-byte NOP, so the pushes and the call vanish while the code after them stays
    // at its address. Cutting the bytes out would shift everything behind them.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset_of(site->begin)), site->end - site->begin, 0x90);
  } else {
    // `push imm32` (68) or `push [abs32]` (ff 35): one word on, same size.
    const std::size_t at = offset_of(fault.change == Change::OtherDestination ? site->destination_push : site->function_push);
    ASSERT_TRUE(bytes[at] == 0x68 || (bytes[at] == 0xff && bytes[at + 1] == 0x35)) << "unexpected push form";
    // The four-byte field follows an opcode of one byte for 68 and of two bytes for ff 35.
    const std::size_t field = bytes[at] == 0x68 ? at + 1 : at + 2;
    std::uint32_t value = 0;
    for (int b = 0; b < 4; ++b) value |= std::uint32_t{bytes[field + b]} << (8 * b);
    // One 32-bit word further: 0x408010 becomes 0x408014. The push stays a valid instruction and
    // only what it passes changes.
    value += 4;
    for (int b = 0; b < 4; ++b) bytes[field + b] = static_cast<std::uint8_t>(value >> (8 * b));
  }
  // Parsed again from the edited bytes, because the first image was built before the edit. The
  // same map still fits, as no function has moved.
  const auto damaged = with_map(bytes, "threeworkers.map");
  const auto report = image::verify_placement(*damaged, kProgram);
  // One match is enough and other violations may stand beside it, since a single damaged site can
  // break more than one rule.
  const bool named = std::any_of(report.violations.begin(), report.violations.end(), [&](const auto& v) {
    return v.function == fault.reported && std::string(image::rule_id(v.rule)) == fault.rule;
  });
  // Collects the violations for the failure message, so a mismatch shows what was reported
  // instead.
  std::string found;
  for (const auto& v : report.violations) found += "\n  " + v.function + " " + image::rule_id(v.rule) + ": " + v.detail;
  EXPECT_TRUE(named) << "expected " << fault.rule << " in " << fault.reported << ", got:" << found;
}

// The third column is the name in the symbol table, which find_site compares, and the last is the
// readable form used in the report: _Z11Thread_no_1Pv becomes Thread_no_1(void*). Each case
// damages the first matching site, number 0. Most of them remove a probe, while the two that
// change a push leave the call in place and must be told apart by their rule.
const PlantedFault kFaults[] = {
    {"EntryOfThreadNo1", Change::Remove, "_Z11Thread_no_1Pv", "_CAP_Enter_Function", 0, "entry-first",
     "Thread_no_1(void*)"},
    {"ExitOfThreadNo1", Change::Remove, "_Z11Thread_no_1Pv", "_CAP_Exit_Function", 0, "exit-before-return",
     "Thread_no_1(void*)"},
    {"StartBeforeTheFrequencyQuery", Change::Remove, "_Z11Thread_no_1Pv", "_CAP_Start_Profiling", 0,
     "bracket-missing", "Thread_no_1(void*)"},
    {"EndAfterACallInDoWorkWithFiles", Change::Remove, "_Z17DoWork_with_Filesv", "_CAP_End_Profiling", 0,
     "bracket-missing", "DoWork_with_Files()"},
    {"HandlerInDoWorkWithFiles", Change::Remove, "_Z17DoWork_with_Filesv", "_CAP_Enter_CatchOrFinally", 0,
     "handler-missing", "DoWork_with_Files()"},
    {"EntryOfWmain", Change::Remove, "wmain", "_CAP_Enter_Function", 0, "entry-first", "wmain"},
    {"BracketOfAKernelCallNamesAnotherSlot", Change::OtherDestination, "_Z11Thread_no_1Pv",
     "_CAP_Start_Profiling", 0, "bracket-destination", "Thread_no_1(void*)"},
    {"ExitPassesAnotherAddress", Change::OtherFunctionAddress, "_Z11Thread_no_1Pv", "_CAP_Exit_Function", 0,
     "function-address", "Thread_no_1(void*)"},
    {"TailJumpOfAnExitHandler", Change::Remove, "__tcf_0", "_CAP_Start_Profiling_TailMerge", 0,
     "tail-jump-missing", "__tcf_0"},
};

// Names each case after its entry, so those names must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Sites, PlantedFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
