// Traces recorded under Wine, as the trace tools read them: the modules'
// Windows paths on Wine's drive Z: mapped to the host's, the PE's CodeView
// record as its build id, and names from its symbols. The traces are built
// byte by byte (trace_builder.h) around the Windows build's real program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "hex.h"
#include "image.h"
#include "pe_image.h"
#include "subprocess.h"
#include "trace/module_files.h"
#include "trace_builder.h"

namespace image = ombrel::image;

namespace {

using testing_support::TemporaryFolder;
using trace_testing::TraceBuilder;

// Checks how module paths and build ids are read by calling the trace functions directly, then
// checks the tool itself from outside. For the latter the WindowsTrace fixture copies the real
// program into a temporary folder and takes its build id and a few addresses from the PE reader.
// run_on_trace writes a small trace beside that copy, runs the tool on it, returns its standard
// output and leaves its standard error in err_. The tests vary only the recorded path, the build
// id and the command.
std::string build_file(const std::string& name) {
  const char* folder = std::getenv("THREEWORKERS_WINDOWS_BUILD");
  if (folder == nullptr) throw std::runtime_error("THREEWORKERS_WINDOWS_BUILD is not set: run through ctest");
  return std::string(folder) + "/" + name;
}

// "/tmp/x/threeworkers.exe" as Wine names it: "Z:\tmp\x\threeworkers.exe".
std::string wine_path(const std::string& host) {
  std::string path = "Z:" + host;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

// Turns each pair of hex digits into one byte, so "4a0f" becomes the two bytes 4a and 0f. An odd
// last digit is dropped, and an empty string gives no bytes.
std::string id_bytes(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

TEST(WindowsModulePaths, DriveZIsTheHostsRootAndOtherDrivesAreNotMapped) {
  struct Case {
    const char* recorded;
    bool windows;
    std::optional<std::string> host;
  };
  // Being a Windows path and having a place on the host are separate answers: the path on C: gets
  // the first but not the second. The drive letter may have either case, and both kinds of slash
  // may be mixed. "Z:" with nothing after it does not count as a Windows path.
  const Case cases[] = {
      {"Z:\\work\\build dir\\threeworkers.exe", true, "/work/build dir/threeworkers.exe"},
      {"z:\\tmp\\Ombrel110.dll", true, "/tmp/Ombrel110.dll"},
      {"Z:/tmp/mixed\\x.exe", true, "/tmp/mixed/x.exe"},
      {"C:\\windows\\system32\\KERNEL32.dll", true, std::nullopt},
      {"/usr/lib/libc.so.6", false, std::nullopt},
      {"Z:", false, std::nullopt},
      {"linux-vdso.so.1", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    EXPECT_EQ(ombrel::trace::windows_path(c.recorded), c.windows);
    EXPECT_EQ(ombrel::trace::host_path(c.recorded), c.host);
  }
}

TEST(WindowsModuleIds, AreTheCodeViewRecordAsTheImageReaderSpellsIt) {
  for (const char* name : {"threeworkers.exe", "threeworkers-plain.exe", "platform_fake.dll"}) {
    SCOPED_TRACE(name);
    const auto id = image::read_build_id(build_file(name));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 40u);
    const auto pe = image::open_pe_image(build_file(name));
    EXPECT_EQ(*id, pe->build_id());
    // The signature and age of the record the whole image's reader found.
    ASSERT_TRUE(pe->codeview());
    std::vector<std::uint8_t> record(std::begin(pe->codeview()->guid), std::end(pe->codeview()->guid));
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<std::uint8_t>(pe->codeview()->age >> (8 * i)));
    EXPECT_EQ(*id, ombrel::hex_bytes(record));
  }
  EXPECT_NE(image::read_build_id(build_file("threeworkers.exe")),
            image::read_build_id(build_file("threeworkers-plain.exe")));
  // Cut short anywhere, a copy is no image: nothing, and no crash.
  TemporaryFolder folder;
  const std::string bytes = testing_support::read_file(build_file("threeworkers.exe"));
  for (std::size_t keep : {std::size_t{2}, std::size_t{0x40}, std::size_t{0x200}, std::size_t{0x1000}}) {
    SCOPED_TRACE(keep);
    testing_support::write_file(folder.file("cut.exe"), bytes.substr(0, keep));
    const auto id = image::read_build_id(folder.file("cut.exe"));
    EXPECT_TRUE(!id || id->empty()) << *id;
  }
}

class WindowsTrace : public ::testing::Test {
 protected:
  // Zero stands for not found, so the asserts at the end stop a test before it builds a trace
  // around an address that the image did not supply.
  void SetUp() override {
    exe_ = folder_.file("threeworkers.exe");
    std::filesystem::copy_file(build_file("threeworkers.exe"), exe_);
    const auto pe = image::open_pe_image(build_file("threeworkers.exe"));
    id_ = pe->build_id();
    for (const auto& f : pe->function_symbols()) {
      if (f.name == "wmain") wmain_ = f.address;
      if (f.name == "_Z11Thread_no_1Pv") thread_no_1_ = f.address;
    }
    for (const auto& import : pe->imports()) {
      if (import.name == "QueryPerformanceFrequency") frequency_slot_ = import.slot;
    }
    ASSERT_NE(wmain_, 0u);
    ASSERT_NE(thread_no_1_, 0u);
    ASSERT_NE(frequency_slot_, 0u);
  }

  // A 32-bit program loaded at its preferred base (bias 0), as Wine loads it.
  std::string dump(const std::string& recorded_path, const std::string& build_id) {
    return run_on_trace(recorded_path, build_id, {"dump"});
  }

  // `command` run on the trace; its standard output, its standard error in err_.
  std::string run_on_trace(const std::string& recorded_path, const std::string& build_id,
                           std::vector<std::string> command) {
    TraceBuilder builder;
    constexpr std::uint64_t kFrequency = 0x7b001230;  // inside KERNEL32, where the slot points
    // The second argument is the load bias. With 0, the addresses taken from the image go into the
    // trace unchanged.
    builder.executable(recorded_path, 0, id_bytes(build_id))
        .import(frequency_slot_, kFrequency, "QueryPerformanceFrequency")
        .pair(0, 5'000'000'000)
        .pair(2'000'000'000, 6'000'000'000);
    // Function 4 lies 0x10 past the start of Thread_no_1, which is why dump is expected to print
    // it with +0x10. The pair leads from Thread_no_1 to kFrequency, an address that gets its name
    // from the import recorded above.
    builder.chunk(0, 0, 0, 11)
        .define_function(1, wmain_)
        .define_function(2, thread_no_1_)
        .define_pair(2, thread_no_1_, kFrequency)
        .define_function(4, thread_no_1_ + 0x10)
        .event(0, 1, 2000)
        .event(0, 2, 3000)
        .event(2, 2, 4000)
        .event(1, 4, 5000);
    testing_support::write_file(folder_.file("t.trace"), builder.bytes());
    // The tool goes in front and the trace path at the end, so {"dump"} becomes the tool, dump and
    // t.trace, and options given by the caller stay between them.
    command.insert(command.begin(), OMBREL);
    command.push_back(folder_.file("t.trace"));
    const auto result = testing_support::run({.argv = command});
    // An EXPECT, since GoogleTest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    // Overwritten by each run, so a test has to look at it before running the tool again.
    err_ = result.err;
    return result.out;
  }

  TemporaryFolder folder_;
  std::string exe_, id_, err_;
  std::uint64_t wmain_ = 0, thread_no_1_ = 0, frequency_slot_ = 0;
};

TEST_F(WindowsTrace, DumpNamesTheProgramsFunctionsFromTheImageAtItsRecordedWinePath) {
  const std::string out = dump(wine_path(exe_), id_);
  EXPECT_EQ(err_, "");
  EXPECT_NE(out.find("symbols: " + exe_ + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  enter    wmain\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  enter    Thread_no_1(void*)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  start    Thread_no_1(void*) -> QueryPerformanceFrequency\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  exit     Thread_no_1(void*)+0x10\n"), std::string::npos) << out;
}

TEST_F(WindowsTrace, AnImageOfAnotherBuildAtThatPathNamesNothing) {
  // As long as a real id, so only the content differs. The file does exist at the recorded path,
  // and the id alone must keep its names out of the output.
  const std::string other(40, 'a');
  const std::string out = dump(wine_path(exe_), other);
  // Printed as the tools print any text from a trace: backslashes escaped.
  std::string printed;
  // Doubles each backslash, so Z:\tmp is searched for as Z:\\tmp.
  for (const char c : wine_path(exe_)) printed += c == '\\' ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(out.find("symbols: none, cannot read '" + printed + "'"), std::string::npos) << out;
  EXPECT_NE(err_.find("has build id '" + id_ + "', not the trace's '" + other + "'"), std::string::npos) << err_;
  EXPECT_EQ(out.find("wmain"), std::string::npos) << out;
}

TEST_F(WindowsTrace, AProgramNotOnDriveZIsFoundByItsFileNameBesideTheTrace) {
  // This path has no place on the host. The copy can still be found because run_on_trace puts the
  // trace into the same folder, and the matching id lets its names be used.
  const std::string out = dump("C:\\Program Files\\threeworkers\\threeworkers.exe", id_);
  EXPECT_EQ(err_, "");
  EXPECT_NE(out.find("symbols: " + exe_ + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  enter    wmain\n"), std::string::npos) << out;
}

// A copy with its section table zeroed (from inside the data directories on),
// taken on trust by a trace without a build id: its names are not read, and
// dump, report and export end as they do without the image.
TEST_F(WindowsTrace, ACopyWithItsSectionTableZeroedNamesNothingAndEveryCommandEnds) {
  std::string bytes = testing_support::read_file(build_file("threeworkers.exe"));
  std::fill(bytes.begin() + 223, bytes.begin() + 223 + 1024, '\0');
  testing_support::write_file(exe_, bytes);
  const std::string out = dump(wine_path(exe_), "");
  EXPECT_NE(out.find("symbols: none, cannot read '" + exe_ + "'"), std::string::npos) << out;
  EXPECT_EQ(out.find("wmain"), std::string::npos) << out;
  for (const std::vector<std::string>& command : {std::vector<std::string>{"report"},
                                                 std::vector<std::string>{"export", "--format", "folded", "-o", "-"}}) {
    SCOPED_TRACE(command.front());
    const std::string text = run_on_trace(wine_path(exe_), "", command);
    EXPECT_EQ(text.find("wmain"), std::string::npos) << text;
  }
}

// The profile names what the image's DWARF names: functions and their
// source files, through the same build-id match as dump.
TEST_F(WindowsTrace, ReportAndExportsNameTheProgramsFunctionsFromTheImagesDebugInformation) {
  // Whole names: the parameter list shows that the name came from DWARF.
  const std::string report = run_on_trace(wine_path(exe_), id_, {"report", "--full-names"});
  EXPECT_EQ(err_.find("error"), std::string::npos) << err_;
  EXPECT_NE(report.find("Thread_no_1(void*)"), std::string::npos) << report;
  EXPECT_NE(report.find("wmain"), std::string::npos) << report;
  EXPECT_EQ(report.find("threeworkers.exe+0x"), std::string::npos) << report;

  const std::string folded = run_on_trace(wine_path(exe_), id_, {"export", "--format", "folded", "--full-names", "-o", "-"});
  EXPECT_NE(folded.find("wmain;Thread_no_1(void*);QueryPerformanceFrequency"), std::string::npos) << folded;
}

}  // namespace
