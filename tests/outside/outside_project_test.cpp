// project/ (two libraries, virtual calls, a thread, an exception) built
// against an installed toolchain, as a user outside this tree would build it:
// by CMake with find_package(Ombrel), by an ordinary CMake project and by
// Make with ombrel-c++ as the C++ compiler.
// Either way the program starts from its build folder, records, and passes
// `ombrel verify` and `ombrel check`.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "subprocess.h"

namespace {

using testing_support::run;
using testing_support::RunResult;
using testing_support::TemporaryFolder;

struct Build {
  const char* name;
  // The commands that build project/ into `folder` from the toolchain under `prefix`.
  std::vector<std::vector<std::string>> (*commands)(const std::string& prefix, const std::string& folder);
};

void PrintTo(const Build& build, std::ostream* out) { *out << build.name; }

const std::string kMachine = MACHINE_FLAG;
const std::string kToolchain = TOOLCHAIN_FILE;

const Build kBuilds[] = {
    {"CMakePackage",
     [](const std::string& prefix, const std::string& folder) {
       std::vector<std::string> configure = {CMAKE, "-S", PROJECT_DIR, "-B", folder, "-G", "Ninja",
                                             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_PREFIX_PATH=" + prefix};
       if (!kToolchain.empty()) configure.push_back("-DCMAKE_TOOLCHAIN_FILE=" + kToolchain);
       return std::vector<std::vector<std::string>>{configure, {CMAKE, "--build", folder}};
     }},
    {"CMakePackageWithClang",
     [](const std::string& prefix, const std::string& folder) {
       std::vector<std::string> configure = {CMAKE, "-S", PROJECT_DIR, "-B", folder, "-G", "Ninja",
                                             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_PREFIX_PATH=" + prefix,
                                             "-DCMAKE_CXX_COMPILER=/usr/bin/clang++"};
       // The toolchain file names g++: the machine flag alone, as for the wrappers.
       if (!kMachine.empty()) {
         configure.push_back("-DCMAKE_CXX_FLAGS=" + kMachine);
         configure.push_back("-DCMAKE_ASM_FLAGS=" + kMachine);
         configure.push_back("-DCMAKE_EXE_LINKER_FLAGS=" + kMachine);
       }
       return std::vector<std::vector<std::string>>{configure, {CMAKE, "--build", folder}};
     }},
    {"CMakeWithWrappers",
     [](const std::string& prefix, const std::string& folder) {
       std::vector<std::string> configure = {CMAKE, "-S", std::string(PROJECT_DIR) + "/plain", "-B", folder, "-G", "Ninja",
                                             "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                                             "-DCMAKE_CXX_COMPILER=" + prefix + "/bin/ombrel-c++"};
       if (!kMachine.empty()) {
         configure.push_back("-DCMAKE_CXX_FLAGS=" + kMachine);
         configure.push_back("-DCMAKE_EXE_LINKER_FLAGS=" + kMachine);
       }
       return std::vector<std::vector<std::string>>{configure, {CMAKE, "--build", folder}};
     }},
    {"MakeWithWrappers",
     [](const std::string& prefix, const std::string& folder) {
       return std::vector<std::vector<std::string>>{
           {MAKE_PROGRAM, "-f", std::string(PROJECT_DIR) + "/Makefile", "O=" + folder, "CXX=" + prefix + "/bin/ombrel-c++",
            "CXXFLAGS=-O2 -g " + kMachine, "LDFLAGS=" + kMachine}};
     }},
};

class InstalledToolchain : public ::testing::Test {
 protected:
  // One install for the suite: the host build's tool, wrappers and package,
  // and this build's runtime.
  static void SetUpTestSuite() {
    prefix_ = std::make_unique<TemporaryFolder>();
    for (const std::string build : {HOST_BUILD, THIS_BUILD}) {
      const auto result = run({.argv = {CMAKE, "--install", build, "--prefix", prefix_->path()}});
      ASSERT_EQ(result.exit_status, 0) << "install of " << build << ": " << result.describe() << result.out;
    }
  }
  static void TearDownTestSuite() { prefix_.reset(); }

  static RunResult ombrel(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {prefix_->path() + "/bin/ombrel"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run({.argv = argv});
  }

  static std::unique_ptr<TemporaryFolder> prefix_;
};

std::unique_ptr<TemporaryFolder> InstalledToolchain::prefix_;

class OutsideProject : public InstalledToolchain, public ::testing::WithParamInterface<Build> {};

TEST_P(OutsideProject, BuildsRunsRecordsAndPassesVerifyAndCheck) {
  ASSERT_TRUE(prefix_);
  TemporaryFolder folder;
  for (const auto& command : GetParam().commands(prefix_->path(), folder.path())) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    const auto built = run({.argv = command, .working_directory = folder.path(), .timeout_seconds = 300});
    ASSERT_EQ(built.exit_status, 0) << built.describe() << "\n" << built.out;
  }

  // From the build folder, with nothing on the library path: the run path finds the runtime.
  const std::string program = folder.file("outside");
  const std::string trace = folder.file("outside.trace");
  const auto ran = run({.argv = {program}, .working_directory = folder.path(),
                        .environment_additions = {"OMBREL_OUTPUT=" + trace, "LD_LIBRARY_PATH="}});
  ASSERT_EQ(ran.exit_status, 0) << ran.describe();
  EXPECT_EQ(ran.out, "area 20.0\nthread sum 4950\ncaught division by zero\n");
  EXPECT_EQ(ran.err, "");

  const auto verified = ombrel({"verify", program});
  EXPECT_EQ(verified.exit_status, 0) << verified.describe() << verified.out;
  EXPECT_NE(verified.out.find("violations: 0"), std::string::npos) << verified.out;

  const auto checked = ombrel({"check", trace});
  EXPECT_EQ(checked.exit_status, 0) << checked.describe() << checked.out;
  EXPECT_NE(checked.out.find("violations: 0"), std::string::npos) << checked.out;

  // The libraries' code is the program's: their functions, on both threads, are in the profile.
  const auto report = ombrel({"report", trace});
  ASSERT_EQ(report.exit_status, 0) << report.describe();
  for (const std::string function : {"main", "total_area(", "::area() const", "sum_into(", "checked_divide("}) {
    EXPECT_NE(report.out.find(function), std::string::npos) << function << " missing from\n" << report.out;
  }
  EXPECT_NE(report.out.find("2 threads"), std::string::npos) << report.out;

  // The installed ombrel record runs it as the quick start shows, and finds
  // both threads in the trace it names.
  const auto recorded = run({.argv = {prefix_->path() + "/bin/ombrel", "record", program},
                             .working_directory = folder.path(), .environment_additions = {"LD_LIBRARY_PATH="}});
  ASSERT_EQ(recorded.exit_status, 0) << recorded.describe();
  EXPECT_EQ(recorded.out, ran.out);
  EXPECT_NE(recorded.err.find("ombrel: trace 'ombrel.trace'"), std::string::npos) << recorded.err;
  EXPECT_NE(recorded.err.find("\n  threads  2\n"), std::string::npos) << recorded.err;
  EXPECT_EQ(ombrel({"check", folder.file("ombrel.trace")}).exit_status, 0);
}

// The install holds a manual page for the tool and for each of its
// commands, which man finds under the prefix, and both completion scripts.
TEST_F(InstalledToolchain, InstallsTheManualPagesAndTheCompletions) {
  const std::string share = prefix_->path() + "/share";
  const auto help = ombrel({"--help"});
  std::vector<std::string> pages = {"ombrel"};
  std::istringstream lines(help.out.substr(help.out.find("commands:")));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ", 0) == 0 && line.rfind("  help ", 0) != 0) pages.push_back("ombrel-" + line.substr(2, line.find(' ', 2) - 2));
  }
  ASSERT_GE(pages.size(), 11u) << help.out;
  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    EXPECT_TRUE(std::filesystem::is_regular_file(share + "/man/man1/" + page + ".1"));
  }
  const auto found = run({.argv = {MAN_PROGRAM, "-M", share + "/man", "-w", "ombrel-record"}});
  EXPECT_EQ(found.out, share + "/man/man1/ombrel-record.1\n") << found.describe();
  EXPECT_TRUE(std::filesystem::is_regular_file(share + "/bash-completion/completions/ombrel"));
  EXPECT_TRUE(std::filesystem::is_regular_file(share + "/zsh/site-functions/_ombrel"));
}

// Objects of another compiler carry no assembly: a program of nothing but
// those would be linked without a single probe, so the wrapper refuses it.
TEST_F(InstalledToolchain, AWrapperLinkOfObjectsWithoutAssemblyIsRefused) {
  TemporaryFolder folder;
  const std::string object = folder.file("plain.o");
  testing_support::write_file(folder.file("plain.cpp"), "int main() { return 0; }\n");
  std::vector<std::string> compile = {CXX_COMPILER, "-c", folder.file("plain.cpp"), "-o", object};
  if (!kMachine.empty()) compile.push_back(kMachine);
  ASSERT_EQ(run({.argv = compile}).exit_status, 0);
  std::vector<std::string> link = {prefix_->path() + "/bin/ombrel-c++", object, "-o", folder.file("plain")};
  if (!kMachine.empty()) link.push_back(kMachine);
  const auto linked = run({.argv = link});
  EXPECT_EQ(linked.exit_status, 1) << linked.describe();
  EXPECT_EQ(linked.err, "ombrel-c++: warning: '" + object + "' carries no assembly; linked without probes\n"
                        "ombrel-c++: error: link '" + folder.file("plain") +
                        "': no object carries assembly from ombrel-cc or ombrel-c++; compile with them\n");
  EXPECT_FALSE(std::filesystem::exists(folder.file("plain")));
}

// A wrapper's work folder (the kept assembly, the instrumented copies and
// objects) goes when it ends, whether the step succeeded, failed or was no
// work of its own. Each row is one wrapper run in a folder of its own TMPDIR.
TEST_F(InstalledToolchain, WrapperRunsLeaveNothingInTheirTemporaryFolder) {
  TemporaryFolder folder;
  const std::string tmp = folder.file("tmp");
  std::filesystem::create_directory(tmp);
  testing_support::write_file(folder.file("hello.cpp"), "int main() { return 0; }\n");
  testing_support::write_file(folder.file("empty.s"), "\t.text\n");
  const std::string wrapper = prefix_->path() + "/bin/ombrel-c++";
  struct Step {
    const char* what;
    std::vector<std::string> arguments;
    int status;
  };
  const Step steps[] = {
      {"compile", {"-O2", "-c", folder.file("hello.cpp"), "-o", folder.file("hello.o")}, 0},
      {"link", {folder.file("hello.o"), "-o", folder.file("hello")}, 0},
      {"compile and link in one", {"-O2", folder.file("hello.cpp"), "-o", folder.file("hello2")}, 0},
      {"assembly only", {"-c", folder.file("empty.s"), "-o", folder.file("empty.o")}, 0},
      {"failing link", {folder.file("hello.o"), "-lno_such_library_here", "-o", folder.file("broken")}, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<std::string> argv = {wrapper};
    argv.insert(argv.end(), step.arguments.begin(), step.arguments.end());
    if (!kMachine.empty()) argv.push_back(kMachine);
    const auto result = run({.argv = argv, .environment_additions = {"TMPDIR=" + tmp}});
    EXPECT_EQ(result.exit_status, step.status) << result.describe() << result.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "left behind: " << std::filesystem::directory_iterator(tmp)->path();
  }
}

// A shared library and a program that uses it: an exception thrown in the
// library and caught by the program, a callback from the library into the
// program, calls and a tail call of the library's own interposable
// functions (through its lazy-binding stubs).
constexpr const char* kLibrarySource =
    "#include <stdexcept>\n"
    "int counter;\n"
    "__attribute__((noinline)) int helper(int x) { return x * 3 + counter; }\n"
    "int api(int x) { ++counter; return helper(x) + 1; }\n"
    "void refuse(int x) { if (x > 2) throw std::range_error(\"too big\"); ++counter; }\n"
    "int call_back(int (*f)(int), int x) { return f(x) + helper(x); }\n";
// A tail call into another file of the library: the linker sends it
// through the library's stub, the same file's would go straight.
constexpr const char* kLibrarySource2 =
    "int helper(int);\n"
    "int forward(int x) { return helper(x + 1); }\n";
constexpr const char* kProgramSource =
    "#include <cstdio>\n"
    "#include <stdexcept>\n"
    "int api(int);\n"
    "void refuse(int);\n"
    "int call_back(int (*)(int), int);\n"
    "int forward(int);\n"
    "static int twice(int x) { return 2 * x; }\n"
    "int main() {\n"
    "  std::printf(\"%d\\n\", api(4));\n"
    "  try { refuse(1); refuse(5); } catch (const std::exception& e) { std::printf(\"%s\\n\", e.what()); }\n"
    "  std::printf(\"%d\\n\", call_back(twice, 3));\n"
    "  std::printf(\"%d\\n\", forward(2));\n"
    "}\n";

struct SharedBuild {
  const char* name;
  // The commands that build `folder`'s lib.cpp into libapi.so and main.cpp into main there.
  std::vector<std::vector<std::string>> (*commands)(const std::string& prefix, const std::string& folder);
};

void PrintTo(const SharedBuild& build, std::ostream* out) { *out << build.name; }

const SharedBuild kSharedBuilds[] = {
    {"Wrappers",
     [](const std::string& prefix, const std::string& folder) {
       const std::string wrapper = prefix + "/bin/ombrel-c++";
       std::vector<std::vector<std::string>> steps = {
           {wrapper, "-O2", "-g", "-fPIC", "-c", folder + "/lib.cpp", "-o", folder + "/lib.o"},
           {wrapper, "-O2", "-g", "-fPIC", "-c", folder + "/lib2.cpp", "-o", folder + "/lib2.o"},
           {wrapper, "-shared", folder + "/lib.o", folder + "/lib2.o", "-o", folder + "/libapi.so"},
           {wrapper, "-O2", "-g", folder + "/main.cpp", "-L" + folder, "-lapi", "-Wl,-rpath," + folder, "-o",
            folder + "/main"},
       };
       if (!kMachine.empty())
         for (auto& step : steps) step.push_back(kMachine);
       return steps;
     }},
    {"CMakePackage",
     [](const std::string& prefix, const std::string& folder) {
       testing_support::write_file(folder + "/CMakeLists.txt",
                                   "cmake_minimum_required(VERSION 3.25)\n"
                                   "project(shared LANGUAGES CXX)\n"
                                   "find_package(Ombrel REQUIRED)\n"
                                   "ombrel_add_instrumented_library(api SHARED SOURCES lib.cpp lib2.cpp)\n"
                                   "ombrel_add_instrumented_executable(main SOURCES main.cpp LINK_LIBRARIES api)\n");
       std::vector<std::string> configure = {CMAKE, "-S", folder, "-B", folder, "-G", "Ninja",
                                             "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DCMAKE_PREFIX_PATH=" + prefix};
       if (!kToolchain.empty()) configure.push_back("-DCMAKE_TOOLCHAIN_FILE=" + kToolchain);
       return std::vector<std::vector<std::string>>{configure, {CMAKE, "--build", folder}};
     }},
};

class SharedLibrary : public InstalledToolchain, public ::testing::WithParamInterface<SharedBuild> {};

// The library is position-independent, without text relocations, and runs
// under a program built the same way. On x86-64 its own code carries
// probes: `verify` passes on both images, `check` on the trace, with the
// library's events checked against its own image, and the report names
// the library's functions. On i386 the wrappers link it as compiled,
// without probes, and the CMake package refuses SHARED in one line.
TEST_P(SharedLibrary, BuildsRunsAndPassesVerifyAndCheckOnBothImages) {
  TemporaryFolder folder;
  testing_support::write_file(folder.file("lib.cpp"), kLibrarySource);
  testing_support::write_file(folder.file("lib2.cpp"), kLibrarySource2);
  testing_support::write_file(folder.file("main.cpp"), kProgramSource);
  const bool package = std::string(GetParam().name) == "CMakePackage";
  for (const auto& step : GetParam().commands(prefix_->path(), folder.path())) {
    const auto result = run({.argv = step, .working_directory = folder.path(), .timeout_seconds = 300});
    if (package && !kMachine.empty()) {
      EXPECT_NE(result.exit_status, 0) << result.describe();
      // CMake wraps a message's lines: compared with its words joined by one space.
      std::string words;
      std::istringstream said(result.out + result.err);
      for (std::string word; said >> word;) words += word + ' ';
      EXPECT_NE(words.find("ombrel_add_instrumented_library(api SHARED): shared libraries with probes are built for "
                           "x86-64 ELF only"),
                std::string::npos)
          << words;
      return;
    }
    ASSERT_EQ(result.exit_status, 0) << step.back() << ": " << result.describe() << result.out << result.err;
    EXPECT_EQ(result.err.find("warning"), std::string::npos) << result.err;
  }
  const auto dynamic = run({.argv = {"/usr/bin/readelf", "-d", folder.file("libapi.so")}});
  ASSERT_EQ(dynamic.exit_status, 0) << dynamic.describe();
  EXPECT_EQ(dynamic.out.find("TEXTREL"), std::string::npos) << dynamic.out;
  const std::string trace = folder.file("main.trace");
  const auto ran = run({.argv = {folder.file("main")}, .environment_additions = {"OMBREL_OUTPUT=" + trace}});
  EXPECT_EQ(ran.exit_status, 0) << ran.describe();
  EXPECT_EQ(ran.out, "14\ntoo big\n17\n11\n");
  EXPECT_EQ(ran.err, "");
  if (!kMachine.empty()) return;

  EXPECT_NE(dynamic.out.find("[libOmbrel110.so]"), std::string::npos) << dynamic.out;
  for (const std::string& image : {folder.file("libapi.so"), folder.file("main")}) {
    const auto verified = ombrel({"verify", image});
    EXPECT_EQ(verified.exit_status, 0) << image << ": " << verified.describe() << verified.out;
    EXPECT_NE(verified.out.find("violations: 0"), std::string::npos) << verified.out;
  }
  const auto listed = ombrel({"verify", folder.file("libapi.so")});
  EXPECT_NE(listed.out.find("_CAP_Enter_Function                          5"), std::string::npos) << listed.out;

  const auto checked = ombrel({"check", trace});
  EXPECT_EQ(checked.exit_status, 0) << checked.describe() << checked.out;
  EXPECT_NE(checked.out.find("module: " + folder.file("libapi.so")), std::string::npos) << checked.out;
  EXPECT_NE(checked.out.find("violations: 0"), std::string::npos) << checked.out;

  const auto report = ombrel({"report", trace});
  ASSERT_EQ(report.exit_status, 0) << report.describe();
  for (const char* function : {"api(...)  lib.cpp", "helper(...)  lib.cpp", "refuse(...)  lib.cpp",
                               "call_back(...)  lib.cpp", "forward(...)  lib2.cpp", "twice(...)  main.cpp"}) {
    EXPECT_NE(report.out.find(function), std::string::npos) << function << " missing from\n" << report.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Toolchain, SharedLibrary, ::testing::ValuesIn(kSharedBuilds),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// Programs of the control transfers each compiler writes its own way, built
// by the wrappers with clang 14 (C and C++): they print what the plain clang
// build prints, and `verify` and `check` find nothing wrong. Fails on clang's
// call-site tables (landing pads without their handler site), on its i386
// `call f@PLT` (a longjmp through the stub not known as one) and on an
// indirect tail call beside a jump table.
struct ClangProgram {
  const char* name;
  const char* source;
  const char* compiler;  // the real compiler, plain and behind the wrapper
  const char* wrapper;
};

void PrintTo(const ClangProgram& program, std::ostream* out) { *out << program.name; }

const ClangProgram kClangPrograms[] = {
    {"ControlTransfersInC", "control.c", "/usr/bin/clang", "ombrel-cc"},
    {"ExceptionsAndTemplatesInCxx", "exceptions.cpp", "/usr/bin/clang++", "ombrel-c++"},
};

class ClangBuild : public InstalledToolchain, public ::testing::WithParamInterface<ClangProgram> {};

TEST_P(ClangBuild, RunsAsThePlainBuildAndPassesVerifyAndCheck) {
  const ClangProgram& program = GetParam();
  if (!std::filesystem::exists(program.compiler)) GTEST_SKIP() << "no " << program.compiler;
  TemporaryFolder folder;
  const std::string source = std::string(COMPILERS_DIR) + "/" + program.source;
  const std::string probed = folder.file("probed"), plain = folder.file("plain");
  const auto build = [&](const std::string& compiler, const std::string& output) {
    std::vector<std::string> argv = {compiler, "-O2", "-g", source, "-o", output, "-pthread"};
    if (!kMachine.empty()) argv.push_back(kMachine);
    return run({.argv = argv,
                .environment_additions = {std::string("OMBREL_CC=") + program.compiler,
                                          std::string("OMBREL_CXX=") + program.compiler},
                .timeout_seconds = 300});
  };
  const auto built = build(prefix_->path() + "/bin/" + program.wrapper, probed);
  ASSERT_EQ(built.exit_status, 0) << "instrumented build: " << built.describe() << built.err;
  EXPECT_EQ(built.err, "");
  const auto built_plain = build(program.compiler, plain);
  ASSERT_EQ(built_plain.exit_status, 0) << "plain build: " << built_plain.describe() << built_plain.err;

  const std::string trace = folder.file("probed.trace");
  const auto ran = run({.argv = {probed}, .environment_additions = {"OMBREL_OUTPUT=" + trace}});
  const auto ran_plain = run({.argv = {plain}});
  ASSERT_EQ(ran.exit_status, 0) << ran.describe();
  ASSERT_EQ(ran_plain.exit_status, 0) << ran_plain.describe();
  EXPECT_EQ(ran.out, ran_plain.out);
  EXPECT_EQ(ran.err, "");

  const auto verified = ombrel({"verify", probed});
  EXPECT_EQ(verified.exit_status, 0) << verified.describe() << verified.out;
  EXPECT_NE(verified.out.find("violations: 0"), std::string::npos) << verified.out;
  const auto checked = ombrel({"check", trace});
  EXPECT_EQ(checked.exit_status, 0) << checked.describe() << checked.out;
  EXPECT_NE(checked.out.find("violations: 0"), std::string::npos) << checked.out;
}

INSTANTIATE_TEST_SUITE_P(Clang14, ClangBuild, ::testing::ValuesIn(kClangPrograms),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

// A compiler whose assembly the instrumenter does not know (here: clang
// under a version it is not) is refused in one line, before anything is
// built, at a compile and at a link; the CMake package refuses it when the
// project is configured.
TEST_F(InstalledToolchain, AnUnsupportedCompilerIsRefusedInOneLine) {
  if (!std::filesystem::exists("/usr/bin/clang++")) GTEST_SKIP() << "no /usr/bin/clang++ to disguise";
  TemporaryFolder folder;
  testing_support::write_file(folder.file("hello.cpp"), "int main() { return 0; }\n");
  // clang++ that says it is clang 13.
  const std::string other = folder.file("clang++-13");
  testing_support::write_file(other, "#!/bin/sh\nexec /usr/bin/clang++ -U__clang_major__ -D__clang_major__=13 \"$@\"\n");
  std::filesystem::permissions(other, std::filesystem::perms::owner_all);
  const std::string wrapper = prefix_->path() + "/bin/ombrel-c++";
  for (const std::vector<std::string>& step : {std::vector<std::string>{"-c", folder.file("hello.cpp"), "-o", folder.file("hello.o")},
                                               std::vector<std::string>{folder.file("hello.cpp"), "-o", folder.file("hello")}}) {
    std::vector<std::string> argv = {wrapper};
    argv.insert(argv.end(), step.begin(), step.end());
    const auto result = run({.argv = argv, .environment_additions = {"OMBREL_CXX=" + other}});
    EXPECT_EQ(result.exit_status, 1) << result.describe();
    EXPECT_EQ(result.err, "ombrel-c++: error: compiler '" + other + "': clang 13 is not supported (the instrumenter "
                          "and verifier know g++ and clang 14); use one of those (OMBREL_CC, OMBREL_CXX)\n");
    EXPECT_FALSE(std::filesystem::exists(step[step.size() - 1])) << step.back();
  }
  // The package knows the compiler by what CMake found; a C compiler that is
  // not g++ or clang 14 (tcc, if installed, or clang pretending) is refused.
  testing_support::write_file(folder.file("CMakeLists.txt"),
                              "cmake_minimum_required(VERSION 3.20)\nproject(refused CXX)\n"
                              "set(CMAKE_CXX_COMPILER_VERSION 13.0.1)\nfind_package(Ombrel REQUIRED)\n"
                              "ombrel_add_instrumented_executable(hello SOURCES hello.cpp)\n");
  std::vector<std::string> configure = {CMAKE, "-S", folder.path(), "-B", folder.file("build"), "-G", "Ninja",
                                        "-DCMAKE_CXX_COMPILER=/usr/bin/clang++", "-DCMAKE_PREFIX_PATH=" + prefix_->path()};
  if (!kMachine.empty()) {
    configure.push_back("-DCMAKE_CXX_FLAGS=" + kMachine);
    configure.push_back("-DCMAKE_EXE_LINKER_FLAGS=" + kMachine);
  }
  const auto configured = run({.argv = configure, .timeout_seconds = 120});
  EXPECT_NE(configured.exit_status, 0) << configured.describe();
  EXPECT_NE((configured.out + configured.err).find("(Clang 13.0.1) is not supported"), std::string::npos)
      << configured.out << configured.err;
}

INSTANTIATE_TEST_SUITE_P(Toolchain, OutsideProject, ::testing::ValuesIn(kBuilds),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace

