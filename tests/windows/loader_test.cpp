// What the loader makes of threeworkers.exe's import of Ombrel110.dll.
// Windows refuses to start a program whose DLL lacks one of the names it
// imports; Wine starts it anyway and fails only at the first call of the
// missing name. So the rule is tested as Windows applies it: the exe's
// import table names Ombrel110.dll with all seven probes, and a DLL lacking
// one of them, put beside a copy of the exe, draws the loader's warning for
// that name and no other. A DLL that is missing altogether ends the process
// before the program runs (STATUS_DLL_NOT_FOUND).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "pe_image.h"
#include "subprocess.h"
#include "trace/reader.h"
#include "wine_run.h"

namespace image = ombrel::image;

namespace {

namespace fs = std::filesystem;
using testing_support::TemporaryFolder;
using windows_tests::build_file;
using windows_tests::run_under_wine;

std::set<std::string> probe_names() {
  std::set<std::string> names;
  for (const auto kind : ombrel::probes::kAllKinds) {
    names.insert(std::string(ombrel::probes::probe_name(kind)));
  }
  return names;
}

std::set<std::string> sorted(const std::vector<std::string>& names) { return {names.begin(), names.end()}; }

TEST(WindowsLoader, TheProgramImportsAllSevenProbesFromOmbrel110ByName) {
  const auto program = image::open_pe_image(build_file("threeworkers.exe"));
  std::set<std::string> dlls;
  for (const auto& import : program->imports()) {
    dlls.insert(import.dll);
    if (import.dll == "Ombrel110.dll") {
      EXPECT_FALSE(import.ordinal) << import.name << " is imported by ordinal";
    }
  }
  EXPECT_TRUE(dlls.count("Ombrel110.dll")) << "no import of Ombrel110.dll spelt so";
  EXPECT_EQ(sorted(program->imports_from("Ombrel110.dll")), probe_names());
  // The plain twin has no probes and imports none.
  EXPECT_TRUE(image::open_pe_image(build_file("threeworkers-plain.exe"))->imports_from("Ombrel110.dll").empty());
}

// A folder with a copy of threeworkers.exe and the DLLs of the build that it
// imports, Ombrel110.dll left for the test to put there or not.
class LoaderFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(build_file("threeworkers.exe"), folder_.file("threeworkers.exe"));
    const auto program = image::open_pe_image(build_file("threeworkers.exe"));
    for (const auto& import : program->imports()) {
      if (import.dll == "Ombrel110.dll" || !fs::is_regular_file(build_file(import.dll)) ||
          fs::exists(folder_.file(import.dll))) {
        continue;
      }
      fs::copy_file(build_file(import.dll), folder_.file(import.dll));
    }
  }
  testing_support::RunResult run(const std::string& debug) {
    return run_under_wine({.program = folder_.file("threeworkers.exe"),
                           .working_directory = folder_.path(),
                           .environment = {"WINEDEBUG=" + debug, "OMBREL_OUTPUT=run.trace"}});
  }
  TemporaryFolder folder_;
};

// Ombrel110.dll with `name` no longer exported: its entry in the export name
// table gets a last letter one higher. `name` sorts last among the exports,
// so the table stays sorted and the loader still finds the other six.
std::string lacking(std::string dll, const std::string& name) {
  const std::string entry = std::string(1, '\0') + name + '\0';
  std::size_t changed = 0;
  for (auto at = dll.find(entry); at != std::string::npos; at = dll.find(entry, at + 1), ++changed) {
    ++dll[at + name.size()];
  }
  if (changed == 0) throw std::runtime_error("no export name '" + name + "' in Ombrel110.dll");
  return dll;
}

TEST_F(LoaderFolder, ADllLackingOneProbeDrawsTheLoadersWarningForThatNameAlone) {
  const auto names = probe_names();
  const std::string missing = *names.rbegin();
  testing_support::write_file(folder_.file("Ombrel110.dll"),
                              lacking(testing_support::read_file(build_file("Ombrel110.dll")), missing));
  // What Windows would check: six of the seven names are exported.
  std::set<std::string> exported;
  const auto dll = image::open_pe_image(folder_.file("Ombrel110.dll"));
  for (const auto& entry : dll->exports()) exported.insert(entry.name);
  std::set<std::string> six = names;
  six.erase(missing);
  std::set<std::string> both;
  std::set_intersection(exported.begin(), exported.end(), names.begin(), names.end(), std::inserter(both, both.end()));
  ASSERT_EQ(both, six);

  const auto result = run("-all,warn+module");
  std::set<std::string> unresolved;
  static const std::regex warning(R"(warn:module:\w+ No implementation for Ombrel110\.dll\.(\w+) imported from)");
  for (auto it = std::sregex_iterator(result.err.begin(), result.err.end(), warning); it != std::sregex_iterator();
       ++it) {
    unresolved.insert((*it)[1]);
  }
  EXPECT_EQ(unresolved, std::set<std::string>{missing}) << result.err;
}

TEST_F(LoaderFolder, WithoutOmbrel110TheProcessEndsBeforeTheProgramRuns) {
  const auto result = run("-all,err+module");
  EXPECT_TRUE(result.exited && result.exit_status == 53) << result.describe();  // 0xC0000135, low 8 bits
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("Ombrel110.dll"), std::string::npos) << result.err;
  // Neither the workers' data file nor a trace: no code of the program ran.
  EXPECT_FALSE(fs::exists(folder_.file("DoWork_with_Files.bin")));
  EXPECT_FALSE(fs::exists(folder_.file("run.trace")));
}

}  // namespace
