// The PE reader on the Windows build's own images: what threeworkers-plain.exe
// declares of itself (imports, manifest, stack, NX and dynamic base), the
// fault seam's exports, the COFF symbols and exception tables the verifier
// will rely on, and damaged copies of the image, each refused with one error
// that names what is wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pe_image.h"
#include "subprocess.h"

namespace image = ombrel::image;

namespace {

using image::PeHeaders;
using image::PeImage;
using image::Section;

// Checks the PE reader on real files from the folder that an environment variable names. The
// BuiltProgram tests share one parsed image, opened once before them and only read by them, while
// FaultSeam opens the two images it compares. The damage tests work on raw bytes instead: they
// load the program's file, let Layout work out where the header fields lie, change some bytes and
// hand the copy to PeImage::from_bytes. What comes back must be an image or a single-line
// ImageError, depending on the test.
std::string build_file(const std::string& name) {
  const char* folder = std::getenv("THREEWORKERS_WINDOWS_BUILD");
  if (folder == nullptr) throw std::runtime_error("THREEWORKERS_WINDOWS_BUILD is not set: run through ctest");
  return std::string(folder) + "/" + name;
}

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  const std::string text = testing_support::read_file(path);
  return {text.begin(), text.end()};
}

// Reads four bytes, lowest first. The last one is widened to unsigned before its shift, because a
// byte of 0x80 or more moved up by 24 does not fit a signed int. There is no bounds check, so the
// caller must leave four bytes from at on.
std::uint32_t le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}
// The counterpart of le32: the lowest byte goes first, so 0x7ffff000 is stored as 00 f0 ff 7f. It
// overwrites in place and never grows the vector, so at + 4 must not exceed its size.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<std::uint8_t>(value >> (8 * b));
}

// Returns the first symbol of that exact name, or nullptr. The pointer leads into the image's own
// symbol list and must not outlive the image.
const image::FunctionSymbol* function_named(const PeImage& pe, const std::string& name) {
  for (const auto& function : pe.function_symbols()) {
    if (function.name == name) return &function;
  }
  return nullptr;
}

class BuiltProgram : public ::testing::Test {
 protected:
  // release() takes the image out of its unique_ptr, so from here program_ owns it and
  // TearDownTestSuite has to delete it.
  static void SetUpTestSuite() { program_ = image::open_pe_image(build_file("threeworkers-plain.exe")).release(); }
  static void TearDownTestSuite() { delete program_; }
  static PeImage* program_;
};
PeImage* BuiltProgram::program_ = nullptr;

TEST_F(BuiltProgram, IsA32BitConsoleProgramWithNxDynamicBaseAndAOneMebibyteStack) {
  const PeHeaders& headers = program_->headers();
  EXPECT_EQ(program_->format_name(), "PE32 i386");
  EXPECT_EQ(headers.machine, 0x14c);
  EXPECT_FALSE(headers.dll());
  EXPECT_EQ(headers.subsystem, PeHeaders::kConsoleSubsystem);
  EXPECT_EQ(headers.stack_reserve, 1048576u);
  EXPECT_EQ(headers.stack_commit, 4096u);
  EXPECT_TRUE(headers.nx_compatible());
  EXPECT_TRUE(headers.dynamic_base());
  EXPECT_EQ(headers.image_base, 0x400000u);
  // The entry point is stored relative to the image base, while section_at takes a full address,
  // hence the sum.
  EXPECT_NE(program_->section_at(headers.image_base + headers.entry_point), nullptr);
}

TEST_F(BuiltProgram, CallsTheSixKernelServicesThroughItsImportSlots) {
  // Asked for in lower case, although the entries compared below carry "KERNEL32.dll": the test
  // passes only if this lookup ignores case.
  const auto kernel = program_->imports_from("kernel32.dll");
  const std::set<std::string> imported(kernel.begin(), kernel.end());
  const Section* text = nullptr;
  for (const auto& section : program_->sections()) {
    if (section.name == ".text") text = &section;
  }
  ASSERT_NE(text, nullptr);
  for (const char* service : {"CreateThread", "WaitForMultipleObjects", "CloseHandle", "ExitProcess",
                              "QueryPerformanceFrequency", "QueryPerformanceCounter"}) {
    SCOPED_TRACE(service);
    EXPECT_TRUE(imported.count(service));
    const image::PeImport* import = nullptr;
    for (const auto& entry : program_->imports()) {
      if (entry.name == service && entry.dll == "KERNEL32.dll") import = &entry;
    }
    ASSERT_NE(import, nullptr);
    // The slot's value must itself lead back to the service's name, so the import list and the
    // slot reader are checked against each other.
    const auto slot = program_->slot(import->slot);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->kind, image::SlotValue::Kind::ImportedFunction);
    EXPECT_EQ(slot->import, service);
    // The code reads the slot itself: `call *slot` (ff 15) or a load of it
    // into a register for a call through that (8b /r with a 32-bit address,
    // or a1 for eax), never a linker-made stub `jmp *slot` (ff 25).
    int reads = 0, stubs = 0;
    const auto& code = text->bytes;
    // Tries every byte offset, since no instruction borders are known here. It starts at 2 because
    // the two bytes before the address are read as opcode and operand, and the bound keeps le32
    // inside the section.
    for (std::size_t at = 2; at + 4 <= code.size(); ++at) {
      if (le32(code, at) != import->slot) continue;
      const std::uint8_t opcode = code[at - 2], operand = code[at - 1];
      // The mask 0xc7 clears the three register bits of the operand byte, so a load into any
      // register matches: for ebx the byte is 0x1d, and 0x1d & 0xc7 gives 0x05. The a1 form has a
      // one-byte opcode, which therefore stands directly before the address, in operand.
      if ((opcode == 0xff && operand == 0x15) || (opcode == 0x8b && (operand & 0xc7) == 0x05) || operand == 0xa1) {
        ++reads;
      }
      if (opcode == 0xff && operand == 0x25) ++stubs;
    }
    EXPECT_GT(reads, 0);
    EXPECT_EQ(stubs, 0);
  }
}

TEST_F(BuiltProgram, ImportsOnlyTheSystemAndTheToolchainDllsShippedBesideIt) {
  std::set<std::string> dlls;
  // A set, because each imported function repeats the name of its DLL.
  for (const auto& import : program_->imports()) dlls.insert(import.dll);
  EXPECT_TRUE(dlls.count("libstdc++-6.dll"));
  EXPECT_TRUE(dlls.count("libgcc_s_dw2-1.dll"));
  for (const auto& dll : dlls) {
    SCOPED_TRACE(dll);
    // These two belong to the system and are not looked for in the build folder. Each other DLL
    // must be a file there, under exactly the name the import table gives.
    if (dll == "KERNEL32.dll" || dll == "msvcrt.dll") continue;
    EXPECT_TRUE(std::filesystem::is_regular_file(build_file(dll)));
  }
  // Stream calls go to libstdc++ by the import table too.
  EXPECT_FALSE(program_->imports_from("libstdc++-6.dll").empty());
}

TEST_F(BuiltProgram, AsksForNoElevation) {
  ASSERT_TRUE(program_->manifest());
  // The raw string needs its own delimiter re, because the pattern contains a closing parenthesis
  // followed by a quote, which would end a plain raw string. The two groups capture the level and
  // the uiAccess value, in that order.
  const std::regex level(R"re(<requestedExecutionLevel\s+level="([^"]*)"\s+uiAccess="([^"]*)")re");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(*program_->manifest(), found, level)) << *program_->manifest();
  EXPECT_EQ(found[1], "asInvoker");
  EXPECT_EQ(found[2], "false");
}

TEST_F(BuiltProgram, NamesSectionsSymbolsAndBuildLikeItsLinker) {
  std::set<std::string> names;
  for (const auto& section : program_->sections()) names.insert(section.name);
  // Longer than 8 characters: found through the COFF string table.
  EXPECT_TRUE(names.count(".eh_frame"));
  EXPECT_TRUE(names.count(".debug_info"));

  // Named without the C decoration (underscore, stdcall's @N), as on ELF.
  for (const char* name : {"wmain", "_Z11Thread_no_1Pv", "_Z11Thread_no_2Pv", "_Z11Thread_no_3Pv",
                           "_Z17DoWork_with_Filesv"}) {
    SCOPED_TRACE(name);
    const auto* function = function_named(*program_, name);
    ASSERT_NE(function, nullptr);
    EXPECT_TRUE(function->global);
    EXPECT_EQ(function->section, ".text");
    EXPECT_GT(function->size, 0u);
    const auto* section = program_->section_at(function->address);
    ASSERT_NE(section, nullptr);
    EXPECT_TRUE(section->executable);
    // The end of a function is exclusive, so it may equal the end of the section but not pass it.
    EXPECT_LE(function->address + function->size, section->address + section->size);
  }
  // The linker's map beside the executable places wmain where the symbol
  // table does.
  const auto* entry = function_named(*program_, "wmain");
  char address[16];
  // Padded to eight digits to match the map's spelling: 0x401500 becomes 0x00401500. The pattern
  // below allows an underscore before wmain, since the map may keep the decoration that the symbol
  // table's reader drops.
  std::snprintf(address, sizeof address, "0x%08llx", static_cast<unsigned long long>(entry->address));
  EXPECT_TRUE(std::regex_search(testing_support::read_file(build_file("threeworkers-plain.map")),
                                std::regex(std::string(address) + R"(\s+_?wmain\n)")));

  EXPECT_TRUE(std::regex_match(program_->build_id(), std::regex("[0-9a-f]{40}"))) << program_->build_id();
  const auto twin = image::open_pe_image(build_file("threeworkers-fault.exe"));
  // Two different programs must not share an id, or a match by build id could take one for the
  // other.
  EXPECT_NE(twin->build_id(), program_->build_id());
}

TEST_F(BuiltProgram, FindsTheLandingPadsOfTheRoundTrip) {
  // The two file streams are destroyed on the way out of an exception.
  const auto* round_trip = function_named(*program_, "_Z17DoWork_with_Filesv");
  ASSERT_NE(round_trip, nullptr);
  int pads = 0;
  for (const auto& entry : program_->handler_entries()) {
    // The list covers the whole program, so only entries whose range begins at this function's
    // start are counted. The count is checked after the loop, because without it an empty list
    // would pass.
    if (entry.range_start != round_trip->address) continue;
    ++pads;
    EXPECT_GE(entry.address, round_trip->address);
    EXPECT_LT(entry.address, round_trip->address + round_trip->size);
  }
  EXPECT_GT(pads, 0);
}

TEST_F(BuiltProgram, KnowsTheLinkersStubsByTheImportTheyJumpThrough) {
  // Calls the compiler makes without dllimport (the throw in the frame, the
  // personality routine) reach a stub `jmp *slot` that the linker made.
  const auto* stub = function_named(*program_, "__cxa_throw");
  ASSERT_NE(stub, nullptr);
  // Both answers are needed: the stub must give its import's name and an ordinary function must
  // give none, so a reader that answered the same for every address would fail.
  EXPECT_EQ(program_->import_stub(stub->address), "__cxa_throw");
  const auto* routine = function_named(*program_, "_Z11Thread_no_1Pv");
  ASSERT_NE(routine, nullptr);
  EXPECT_EQ(program_->import_stub(routine->address), std::nullopt);
}

TEST(FaultSeam, ExportsItsKernelNamesUndecoratedAndTheTwinImportsThem) {
  const auto seam = image::open_pe_image(build_file("platform_fake.dll"));
  EXPECT_TRUE(seam->headers().dll());
  EXPECT_EQ(seam->export_dll_name(), "platform_fake.dll");
  std::vector<std::string> names;
  for (const auto& entry : seam->exports()) {
    names.push_back(entry.name);
    EXPECT_TRUE(entry.forwarder.empty());
    const auto* section = seam->section_at(entry.address);
    ASSERT_NE(section, nullptr) << entry.name;
    EXPECT_TRUE(section->executable) << entry.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"CreateThread", "QueryPerformanceCounter", "QueryPerformanceFrequency"}));

  const auto twin = image::open_pe_image(build_file("threeworkers-fault.exe"));
  EXPECT_EQ(twin->imports_from("platform_fake.dll"), names);
  const auto kernel = twin->imports_from("KERNEL32.dll");
  EXPECT_EQ(std::count(kernel.begin(), kernel.end(), "CreateThread"), 0);
  EXPECT_EQ(std::count(kernel.begin(), kernel.end(), "QueryPerformanceCounter"), 0);
  EXPECT_EQ(std::count(kernel.begin(), kernel.end(), "WaitForMultipleObjects"), 1);
}

// Offsets in the image as the linker wrote it.
struct Layout {
  // The order of these members matters: they are initialised as declared, and optional is computed
  // from pe, then sections from optional.
  std::size_t pe, optional, sections;
  unsigned section_count;
  // The four-byte signature and the 20-byte file header precede the optional header, whose size is
  // the two-byte field at pe + 20. With pe at 0x80 and a size of 0xe0, optional is 0x98 and
  // sections 0x178. The bytes are read unchecked, so this must run on headers that are still
  // whole.
  explicit Layout(const std::vector<std::uint8_t>& bytes)
      : pe(le32(bytes, 0x3c)),
        optional(pe + 24),
        sections(optional + (bytes[pe + 20] | bytes[pe + 21] << 8)),
        section_count(bytes[pe + 6] | bytes[pe + 7] << 8) {}
  // Each section header takes 40 bytes and opens with an 8-byte name, which has no terminator when
  // it fills the field. The substr cuts off what a string read from there picks up beyond it. A
  // longer name is stored as a slash and an offset, so it must be asked for in that form, such as
  // "/4".
  std::size_t section_header(const std::vector<std::uint8_t>& bytes, const std::string& name) const {
    for (unsigned i = 0; i < section_count; ++i) {
      if (std::string(reinterpret_cast<const char*>(&bytes[sections + 40 * i])).substr(0, 8) == name) {
        return sections + 40 * i;
      }
    }
    throw std::runtime_error("no section header " + name);
  }
};

struct Damage {
  const char* name;
  // A plain function pointer, so the lambdas in the table may capture nothing. They edit the
  // vector in place and may also shorten it.
  void (*apply)(std::vector<std::uint8_t>& bytes);
  const char* cause;  // the message after "cannot read image 'NAME': "
};

const Damage kDamages[] = {
    {"NotAnMzFile", [](auto& b) { b[0] = 'Z'; }, "no MZ header"},
    {"TruncatedInTheDosHeader", [](auto& b) { b.resize(0x30); }, "no MZ header"},
    {"PeOffsetPastTheEnd", [](auto& b) { put32(b, 0x3c, 0x7ffffff0); }, "the PE signature lies past the end of the file"},
    {"NoPeSignature", [](auto& b) { b[Layout(b).pe] = 'X'; }, "no PE signature at "},
    {"SixtyFourBitMagicOnI386", [](auto& b) { b[Layout(b).optional + 1] = 0x02; },
     "machine 0x14c with optional header 0x20b is neither PE32 i386 nor PE32+ x86-64"},
    {"TruncatedInTheSectionTable",
     [](auto& b) { b.resize(Layout(b).sections + 20); }, "a section header lies past the end of the file"},
    {"SectionDataPastTheEnd",
     [](auto& b) { put32(b, Layout(b).section_header(b, ".text") + 20, 0x7ffff000); },
     "section '.text' runs past the end of the file"},
    {"LongSectionNameOutsideTheStringTable",
     [](auto& b) {
       const std::size_t header = Layout(b).section_header(b, "/4");
       const char name[8] = {'/', '9', '9', '9', '9', '9', '9', '9'};
       std::copy(name, name + 8, b.begin() + static_cast<std::ptrdiff_t>(header));
     },
     "has the long name '/9999999' outside the string table"},
    // The section table zeroed from inside the optional header's directories
    // on: every section at the image base with no size, the symbols still
    // naming them.
    {"SectionTableZeroed",
     [](auto& b) { std::fill(b.begin() + 223, b.begin() + 223 + 1024, std::uint8_t{0}); },
     "lies outside its section ''"},
    // Each section's raw data claiming the whole file from its start: more
    // than the file holds, refused before any of it is read.
    {"SectionsClaimMoreThanTheFile",
     [](auto& b) {
       const Layout layout(b);
       for (unsigned i = 0; i < layout.section_count; ++i) {
         const std::size_t header = layout.sections + 40 * i;
         put32(b, header + 8, static_cast<std::uint32_t>(b.size() - 0x400));
         put32(b, header + 16, static_cast<std::uint32_t>(b.size() - 0x400));
         put32(b, header + 20, 0x400);
       }
     },
     "bytes of a file of "},
    {"HugeSymbolCount", [](auto& b) { put32(b, Layout(b).pe + 12, 0x7fffffff); },
     "the COFF symbol table runs past the end of the file"},
    // Data directory 1's size covers one descriptor; the table has several.
    {"ImportDirectoryWithoutItsEnd", [](auto& b) { put32(b, Layout(b).optional + 96 + 8 + 4, 20); },
     "the import directory has no terminating entry"},
    {"ImportNameOutsideTheImage",
     [](auto& b) {
       // The first import descriptor's name: import directory (slot 1) + 12.
       const Layout layout(b);
       const std::uint32_t imports = le32(b, layout.optional + 96 + 8);
       const std::size_t idata = layout.section_header(b, ".idata");
       const std::size_t at = le32(b, idata + 20) + (imports - le32(b, idata + 12)) + 12;
       put32(b, at, 0x7fff0000);
     },
     "the name of import descriptor 0 at 0x7fff0000 lies outside the sections' file content"},
};

// GoogleTest finds this by the argument's type and uses it in its output; otherwise it would print
// the raw bytes of the struct.
void PrintTo(const Damage& damage, std::ostream* os) { *os << damage.name; }

class DamagedImage : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedImage, IsRefusedWithOneLineThatNamesTheFault) {
  auto bytes = file_bytes(build_file("threeworkers-plain.exe"));
  GetParam().apply(bytes);
  try {
    image::PeImage::from_bytes(bytes, "damaged.exe");
    FAIL() << "read without an error";
  } catch (const image::ImageError& error) {
    const std::string message = error.what();
    const std::string prefix = "cannot read image 'damaged.exe': ";
    ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
    // The search starts behind the prefix, so the cause must stand in the part of the message that
    // describes the fault.
    EXPECT_NE(message.find(GetParam().cause, prefix.size()), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, DamagedImage, ::testing::ValuesIn(kDamages),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Reading for names leaves the code and data unread and names every function
// as the whole read does.
TEST(SymbolsOnly, NamesTheSameFunctionsWithoutReadingCodeOrData) {
  const auto bytes = file_bytes(build_file("threeworkers-plain.exe"));
  const auto whole = PeImage::from_bytes(bytes, "threeworkers-plain.exe");
  const auto names = PeImage::from_bytes(bytes, "threeworkers-plain.exe", image::PeContents::Symbols);
  ASSERT_EQ(names->function_symbols().size(), whole->function_symbols().size());
  for (std::size_t i = 0; i < whole->function_symbols().size(); ++i) {
    const auto& a = whole->function_symbols()[i];
    const auto& b = names->function_symbols()[i];
    SCOPED_TRACE(a.name);
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.address, a.address);
    EXPECT_EQ(b.size, a.size);
  }
  ASSERT_EQ(names->sections().size(), whole->sections().size());
  for (std::size_t i = 0; i < whole->sections().size(); ++i) {
    const Section& section = names->sections()[i];
    SCOPED_TRACE(section.name);
    EXPECT_EQ(section.address, whole->sections()[i].address);
    const bool needed = section.name == ".eh_frame" || section.name.starts_with(".debug_");
    EXPECT_EQ(section.bytes.size(), needed ? whole->sections()[i].bytes.size() : 0u);
  }
}

// Every byte of the headers and the section table set to a few values: each
// copy is read or refused with one ImageError line, never anything else (run
// under the sanitizers, also no read out of bounds).
TEST(DamagedHeaders, AnyOneByteIsReadOrRefusedInOneLine) {
  const auto original = file_bytes(build_file("threeworkers-plain.exe"));
  // Taken from the undamaged bytes, because a changed byte could move the header fields and with
  // them the end of the loop.
  const Layout layout(original);
  const std::size_t end = layout.sections + 40 * layout.section_count;
  std::size_t refused = 0, read = 0;
  for (std::size_t at = 0; at < end; ++at) {
    // A byte of 0x4d is tried as 0x00, 0xff and 0xcd, the last with its top bit flipped. A value
    // equal to the original is skipped below, since that copy would not be damaged.
    for (const std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xff}, static_cast<std::uint8_t>(original[at] ^ 0x80)}) {
      if (original[at] == value) continue;
      auto bytes = original;
      bytes[at] = value;
      try {
        const auto pe = image::PeImage::from_bytes(std::move(bytes), "damaged.exe");
        ++read;
      } catch (const image::ImageError& error) {
        ++refused;
        const std::string message = error.what();
        // The byte offset is in the message because the first failed ASSERT ends the whole sweep.
        ASSERT_EQ(message.find('\n'), std::string::npos) << "byte " << at << ": " << message;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        ASSERT_EQ(message.rfind("cannot read image 'damaged.exe': ", 0), 0u) << "byte " << at << ": " << message;
      }
    }
  }
  // Both happen: most header bytes (time stamp, checksum, versions) do not matter.
  EXPECT_GT(refused, 0u);
  EXPECT_GT(read, 0u);
}

}  // namespace
