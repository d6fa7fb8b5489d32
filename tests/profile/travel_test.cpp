// Traces read away from where they were recorded: each module found by its
// build id through every lookup step or said to be missing, never a wrong
// name; archives that carry the modules to another folder; and archives as
// the untrusted input they are.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "program_trace.h"
#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using profile_testing::ProgramTrace;
using testing_support::run;
using testing_support::TemporaryFolder;

// MODULES comes from the build as a string literal. The files below it are the copies' source:
// tests place them where a case needs them, or pass one directly to --executable.
const std::string kProgram = std::string(MODULES) + "/program";
const std::string kRebuilt = std::string(MODULES) + "/program-rebuilt";
const std::string kHelper = std::string(MODULES) + "/libhelper.so";

// Gives the whole warning line, newline included, because tests compare it with all of stderr. Two
// warnings are expected as two results joined in the order they are printed.
std::string warning(const std::string& module, const std::string& problem) {
  return "ombrel: warning: module '" + module + "': " + problem +
         "; its addresses stay unnamed: give its folder with --symbols DIR, or run 'ombrel archive' where the "
         "trace was recorded\n";
}

// Creates the target's parent folders first, since Layout makes only traces/ and copy_file creates
// no folder itself.
void copy(const std::string& from, const std::string& to) {
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// A trace in <root>/traces naming its modules in <root>/gone, where a case
// may put files; the folders a case passes with --symbols are under <root>.
struct Layout {
  // Declared first because the paths below are initialised from it, in declaration order; program
  // and helper likewise need gone to be set before them.
  TemporaryFolder root;
  // A path, not a folder: the constructor never creates it, so the recorded module paths lead
  // nowhere until a case copies something there.
  std::string gone = root.file("gone");
  std::string trace = root.file("traces/p.trace");
  std::string program = gone + "/program";
  std::string helper = gone + "/libhelper.so";
  // The trace records program and helper as its module paths and keeps ProgramTrace's default
  // build ids, which are those of kProgram and kHelper but not of kRebuilt.
  Layout() {
    fs::create_directories(root.file("traces"));
    testing_support::write_file(trace, ProgramTrace{program, helper}.bytes());
  }
  // Splits an id the way a .build-id tree does: the first two hex digits name a folder and the
  // rest the file, so 5eed...0a01 becomes .build-id/5e/ed...0a01, followed by the suffix if there
  // is one.
  std::string id_path(const std::string& folder, const std::string& id, const std::string& suffix = "") const {
    return root.file(folder) + "/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + suffix;
  }
};

// Places module files differently for each case, runs report, and checks three things: the exact
// warnings, the names shown for a module that was found, and the bare addresses shown for one that
// was not.
TEST(ModuleLookup, EachStepFindsTheFileWithTheTracesBuildIdAndNothingElseNamesAnAddress) {
  using profile_testing::kHelperBuildId;
  using profile_testing::kProgramBuildId;
  struct Case {
    const char* name;
    // Takes the Layout as an argument, as err does, because the paths exist only once the case's
    // own temporary folder has been made.
    std::function<void(const Layout&)> place;
    std::vector<std::string> symbols;  // folders under the root, in order
    // Two flags, since the modules are looked up independently: with the rebuilt program in place
    // the helper is still named.
    bool program_named, helper_named;
    std::function<std::string(const Layout&)> err;
  };
  const auto none = [](const Layout&) { return std::string(); };
  const Case cases[] = {
      {"the recorded paths", [](const Layout& l) { copy(kProgram, l.program), copy(kHelper, l.helper); }, {}, true,
       true, none},
      {"beside the trace", [](const Layout& l) {
         // Nothing lies at the recorded paths here, so the files can be found only by their own
         // names in the trace's folder.
         copy(kProgram, l.root.file("traces/program")), copy(kHelper, l.root.file("traces/libhelper.so"));
       }, {}, true, true, none},
      {"in the second --symbols folder", [](const Layout& l) {
         // The first folder has to exist even though it holds nothing, because a --symbols value
         // that is not a folder is refused with status 2.
         fs::create_directories(l.root.file("empty"));
         copy(kProgram, l.root.file("symbols/program")), copy(kHelper, l.root.file("symbols/libhelper.so"));
       }, {"empty", "symbols"}, true, true, none},
      {"in a .build-id tree, plain and .debug", [](const Layout& l) {
         // The program is stored under its bare id and the helper with the .debug suffix, so one
         // case covers both spellings.
         copy(kProgram, l.id_path("debug", kProgramBuildId)), copy(kHelper, l.id_path("debug", kHelperBuildId, ".debug"));
       }, {"debug"}, true, true, none},
      {"a rebuilt program at the recorded path, the one that ran beside the trace", [](const Layout& l) {
         // The first file found has the wrong build id. The search must pass over it and go on to
         // the trace's folder, with no warning, since the right file turns up in the end.
         copy(kRebuilt, l.program), copy(kHelper, l.helper), copy(kProgram, l.root.file("traces/program"));
       }, {}, true, true, none},
      {"a rebuilt program at the recorded path only", [](const Layout& l) { copy(kRebuilt, l.program), copy(kHelper, l.helper); },
       {}, false, true, [](const Layout& l) {
         // With no matching file anywhere, the warning tells of the file that was rejected and
         // gives both ids, instead of saying "not found".
         return warning(l.program, "'" + l.program + "' has build id '" + profile_testing::kRebuiltProgramBuildId +
                                       "', not the trace's '" + kProgramBuildId + "'");
       }},
      {"nothing anywhere", [](const Layout&) {}, {}, false, false, [](const Layout& l) {
         // The program's warning comes before the helper's, the order in which the trace lists its
         // modules.
         return warning(l.program, "not found (build id " + kProgramBuildId + ")") +
                warning(l.helper, "not found (build id " + kHelperBuildId + ")");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so files placed by one cannot satisfy the lookup of the next.
    const Layout layout;
    c.place(layout);
    // Depth 3 is needed to reach the helper: its call chain is Thread_no_2, write_block,
    // helper_work.
    std::vector<std::string> argv = {OMBREL, "report", layout.trace, "--tree-depth", "3"};
    // The option is repeated once per folder, keeping the case's order.
    for (const auto& folder : c.symbols) argv.insert(argv.end(), {"--symbols", layout.root.file(folder)});
    const auto result = run({.argv = argv});
    // A module that is not found is only a warning, so the exit status stays 0 in every case.
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.err, c.err(layout));
    const std::string& out = result.out;
    // The thread's heading takes its name from the program's symbols, so it disappears along with
    // them.
    EXPECT_EQ(out.find("== thread Thread_no_1 (id 778)") != std::string::npos, c.program_named) << out;
    EXPECT_EQ(out.find("sort_step  program.S:") != std::string::npos, c.program_named) << out;
    // 0x401300 is kSortStep. Checking name and address as opposites catches a report that shows
    // both or neither.
    EXPECT_EQ(out.find("0x401300") != std::string::npos, !c.program_named) << out;
    EXPECT_EQ(out.find("  helper_work\n") != std::string::npos, c.helper_named) << out;
    // The helper's function at its load address: bias 0x7f0000000000 plus 0x1000. The newline
    // makes sure nothing follows the bare address.
    EXPECT_EQ(out.find("  0x7f0000001000\n") != std::string::npos, !c.helper_named) << out;
    // Never a neighbour's name with an offset: an address outside every
    // module found stays bare.
    EXPECT_EQ(out.find("+0x"), std::string::npos) << out;
  }
}

// The modules lie only in the --symbols folder, so a command that ignored the option would print
// warnings or bare addresses.
TEST(ModuleLookup, EveryReadingCommandSearchesTheSymbolsFolders) {
  const Layout layout;
  copy(kProgram, layout.root.file("symbols/program"));
  copy(kHelper, layout.root.file("symbols/libhelper.so"));
  const std::string symbols = layout.root.file("symbols");
  // Written by the export case alone and read after the loop, because export's own output says no
  // more than where it wrote.
  const std::string out = layout.root.file("out.folded");
  struct Case {
    std::vector<std::string> arguments;
    std::string shown;
  };
  const Case cases[] = {
      {{"report", layout.trace, "--symbols", symbols}, "sort_step  program.S:"},
      {{"export", layout.trace, "--format", "folded", "-o", out, "--symbols", symbols}, "wrote " + out},
      {{"dump", layout.trace, "--symbols", symbols}, "enter    sort_step\n"},
      {{"check", layout.trace, "--symbols", symbols}, "violations: 0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0]);
    std::vector<std::string> argv = {OMBREL};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto result = run({.argv = argv});
    ASSERT_EQ(result.exit_status, 0) << result.describe();
    // An empty stderr shows that both modules were found, also for check, whose expected text
    // contains no function name.
    EXPECT_EQ(result.err, "");
    EXPECT_NE(result.out.find(c.shown), std::string::npos) << result.out;
  }
  // The first Thread_no_1 is the thread and the second its function. sort_step runs from 1100 to
  // 1600 and from 1700 to 2200, so its two calls add up to 1000 ns.
  EXPECT_NE(testing_support::read_file(out).find("Thread_no_1;Thread_no_1;sort_step 1000\n"), std::string::npos);
}

// The helper is at its recorded path and the program nowhere, so --executable has to supply it. A
// file given this way with the wrong id is an error, where the search merely passes over it.
TEST(ModuleLookup, TheExecutableOptionAndItsRefusals) {
  const Layout layout;
  copy(kHelper, layout.helper);
  struct Case {
    std::vector<std::string> arguments;
    // 2 is for a bad option and 3 for an input file that cannot be used.
    int status;
    std::string err;  // the first line
  };
  const std::string id_differs = "': its build id '" + profile_testing::kRebuiltProgramBuildId +
                                 "' is not the trace's '" + profile_testing::kProgramBuildId + "'\n";
  // Without the program, check stops with an error, while report in the same situation warns and
  // goes on with bare addresses.
  const Case cases[] = {
      {{"report", layout.trace, "--executable", kProgram}, 0, ""},
      {{"export", layout.trace, "--executable", kProgram, "--format", "folded", "-o", layout.root.file("f")}, 0, ""},
      {{"report", layout.trace, "--executable", kRebuilt}, 3, "ombrel: error: executable '" + kRebuilt + id_differs},
      {{"check", layout.trace, "--executable", kRebuilt}, 3, "ombrel: error: executable '" + kRebuilt + id_differs},
      {{"report", layout.trace, "--executable", layout.trace}, 3,
       "ombrel: error: executable '" + layout.trace + "': not a readable ELF file\n"},
      {{"check", layout.trace}, 3,
       "ombrel: error: executable '" + layout.program + "': not found (build id " + profile_testing::kProgramBuildId +
           "); give it with --executable FILE or its folder with --symbols DIR\n"},
      {{"report", layout.trace, "--symbols", layout.root.file("nowhere")}, 2,
       "ombrel: error: --symbols '" + layout.root.file("nowhere") + "': not a folder\n"},
      {{"dump", layout.trace, "--symbols", layout.trace}, 2,
       "ombrel: error: --symbols '" + layout.trace + "': not a folder\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {OMBREL};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
    const auto result = run({.argv = argv});
    EXPECT_EQ(result.exit_status, c.status) << result.describe();
    // Compares the first line with its newline. If stderr is empty, find gives npos, npos + 1
    // wraps to 0, and the empty result matches a success case's empty err.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), c.err);
    if (c.status == 0 && c.arguments[0] == "report") {
      EXPECT_NE(result.out.find("sort_step  program.S:"), std::string::npos) << result.out;
    } else if (c.status == 0) {
      // The file the export case wrote. The leading ';' and trailing space pin sort_step as the
      // last frame of a stack, just before its count.
      EXPECT_NE(testing_support::read_file(layout.root.file("f")).find(";sort_step "), std::string::npos);
    }
  }
}

// Recorded in one folder, archived there, the modules gone and the archive
// moved: every reading command names what it named before.
TEST(Archive, AMovedArchiveReadsWithTheSameNamesAsTheTraceBesideItsModules) {
  const Layout layout;
  copy(kProgram, layout.program);
  copy(kHelper, layout.helper);
  // A second root, apart from the recording's, for the moved archive, the exported file and the
  // temporary folder the commands use.
  const TemporaryFolder elsewhere;
  const std::string archive = layout.root.file("p.tar");
  const auto archived = run({.argv = {OMBREL, "archive", layout.trace, "-o", archive}});
  ASSERT_EQ(archived.exit_status, 0) << archived.describe();
  EXPECT_EQ(archived.err, "");
  // rfind with position 0 tests for a prefix, leaving the end of the line open.
  EXPECT_EQ(archived.out.rfind("wrote " + archive + ": the trace and 2 of 2 modules, ", 0), 0u) << archived.out;

  // "-" is a placeholder that output_of replaces with a file in elsewhere; it never reaches the
  // command line.
  const std::vector<std::vector<std::string>> commands = {
      {"report", "--tree-depth", "4"}, {"export", "--format", "folded", "-o", "-"}, {"dump"}, {"check"}};
  // Runs one command on a trace or an archive and returns text that can be compared between the
  // two: the exported file for export, otherwise stdout with the input's path replaced by TRACE.
  auto output_of = [&](const std::vector<std::string>& command, const std::string& trace) {
    std::vector<std::string> argv = {OMBREL, command[0], trace};
    std::string written;
    for (size_t i = 1; i < command.size(); ++i) argv.push_back(command[i] == "-" ? elsewhere.file("out") : command[i]);
    // TMPDIR points at a folder of the test's own, so anything a command leaves behind can be seen
    // at the end.
    const auto result = run({.argv = argv, .environment_additions = {"TMPDIR=" + elsewhere.file("tmp")}});
    EXPECT_EQ(result.exit_status, 0) << result.describe();
    EXPECT_EQ(result.err, "");
    if (command[0] == "export") return testing_support::read_file(elsewhere.file("out"));
    // The heading names what was read; the rest must be the same.
    std::string out = result.out;
    for (size_t at; (at = out.find(trace)) != std::string::npos;) out.replace(at, trace.size(), "TRACE");
    return out;
  };
  // Has to exist before the first output_of call, which already passes it as TMPDIR.
  fs::create_directories(elsewhere.file("tmp"));
  std::vector<std::string> before;
  // Has to run before the modules are removed: these outputs, with names from the recorded paths,
  // are what the archive's are measured against.
  for (const auto& command : commands) before.push_back(output_of(command, layout.trace));

  // From here on, names can come only from the archive.
  fs::remove_all(layout.gone);
  const std::string moved = elsewhere.file("moved.tar");
  fs::rename(archive, moved);
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i][0]);
    std::string after = output_of(commands[i], moved);
    // For an archive, dump adds a line saying where the symbols came from. It is checked, then
    // erased up to and including its newline, so the rest can be compared.
    if (commands[i][0] == "dump") {
      EXPECT_NE(after.find("symbols: the archive's .build-id/5e/ed000000000000000000000000000000000a01\n"),
                std::string::npos);
      after.erase(after.find("symbols: the archive's"), after.find('\n', after.find("symbols: the archive's")) -
                                                                 after.find("symbols: the archive's") + 1);
    }
    if (commands[i][0] == "check") {
      const std::string exe = "executable: the archive's .build-id/5e/ed000000000000000000000000000000000a01 (";
      // ASSERT rather than EXPECT, because the replace below would throw if the text were not
      // found.
      ASSERT_NE(after.find(exe), std::string::npos) << after;
      // check names the executable it used, which differs by design, so the recorded path is put
      // back before comparing.
      after.replace(after.find(exe), exe.size(), "executable: " + layout.program + " (");
    }
    EXPECT_EQ(after, before[i]);
    // Equal outputs could both be without names, so the name itself is looked for as well. check
    // is left out.
    if (commands[i][0] != "check") {
      EXPECT_NE(after.find("sort_step"), std::string::npos) << after;
    }
  }
  // Each read unpacked into a private folder and removed it again.
  EXPECT_TRUE(fs::is_empty(elsewhere.file("tmp")));
}

// A missing program does not stop the archive from being made: it is left out with a warning, and
// a later report on the archive repeats that warning with the recorded path.
TEST(Archive, ModulesThatCannotBeFoundAreSaidAndLeftOut) {
  const Layout layout;
  copy(kHelper, layout.helper);
  const std::string archive = layout.root.file("p.tar");
  const auto result = run({.argv = {OMBREL, "archive", layout.trace, "-o", archive}});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  EXPECT_EQ(result.err, warning(layout.program, "not found (build id " + profile_testing::kProgramBuildId + ")"));
  EXPECT_EQ(result.out.rfind("wrote " + archive + ": the trace and 1 of 2 modules, ", 0), 0u) << result.out;
  // Removes the helper's original too, so that helper_work below must come from the archived copy.
  fs::remove_all(layout.gone);
  const auto report = run({.argv = {OMBREL, "report", archive}});
  ASSERT_EQ(report.exit_status, 0) << report.describe();
  EXPECT_EQ(report.err, warning(layout.program, "not found (build id " + profile_testing::kProgramBuildId + ")"));
  EXPECT_NE(report.out.find("  helper_work\n"), std::string::npos) << report.out;
}

TEST(Archive, RefusalsAreOneLineAndLeaveNoFile) {
  const Layout layout;
  copy(kProgram, layout.program);
  copy(kHelper, layout.helper);
  const std::string damaged = layout.root.file("damaged.trace");
  testing_support::write_file(damaged, "not a trace");
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string err;  // the first line
  };
  // The statuses tell the failures apart: 2 for the command line, 3 for an unreadable trace, 5 for
  // an output that cannot be written.
  const Case cases[] = {
      {{layout.trace}, 2, "ombrel: error: missing option '--output': see 'ombrel archive --help'\n"},
      {{"-o", layout.root.file("a.tar")}, 2, "ombrel: error: missing argument 'TRACE': see 'ombrel archive --help'\n"},
      {{layout.trace, "-o", layout.root.file("a.tar"), "--symbols", layout.trace}, 2,
       "ombrel: error: --symbols '" + layout.trace + "': not a folder\n"},
      {{damaged, "-o", layout.root.file("a.tar")}, 3, "ombrel: error: cannot read trace '" + damaged + "': "},
      {{layout.trace, "-o", layout.root.file("no/such/folder/a.tar")}, 5,
       "ombrel: error: cannot write '" + layout.root.file("no/such/folder/a.tar") + "': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {OMBREL, "archive"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(c.err);
    const auto result = run({.argv = argv});
    EXPECT_EQ(result.exit_status, c.status) << result.describe();
    // Compares only as much as the case gives, since the damaged trace's message goes on with a
    // cause that is left open.
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err);
    EXPECT_FALSE(fs::exists(layout.root.file("a.tar")));
  }
}

// tar by hand, so a test can write what no well-behaved writer would.
struct TarMember {
  std::string name;
  std::string data;
  char type = '0';             // '0' file, '1' hard link, '2' symbolic link, '3' device, '5' folder
  long long claimed_size = -1;  // the size the header says; -1: the data's
  // The target, for types '1' and '2'.
  std::string link;
};

// Writes each member as a 512-byte header followed by its data padded to whole blocks, then the
// end marker. Nothing is validated, so names, types and sizes go out as given.
std::string tar(const std::vector<TarMember>& members) {
  std::string out;
  for (const auto& m : members) {
    // Zeroed, so fields that are not set and the bytes after short strings are NUL.
    char header[512] = {};
    // The field holds 100 bytes and strncpy cuts anything longer, so a case's path has to fit for
    // its expected message to match.
    std::strncpy(header, m.name.c_str(), 100);
    std::snprintf(header + 100, 8, "%07o", 0644);
    std::snprintf(header + 108, 8, "%07o", 0);
    std::snprintf(header + 116, 8, "%07o", 0);
    // Eleven octal digits and a NUL fill the field. The largest claim used, 1 << 32, is
    // 40000000000 in octal, exactly eleven digits. Only the header changes: the data written below
    // keeps its real length.
    std::snprintf(header + 124, 12, "%011llo", m.claimed_size >= 0 ? m.claimed_size : static_cast<long long>(m.data.size()));
    std::snprintf(header + 136, 12, "%011o", 0);
    header[156] = m.type;
    std::strncpy(header + 157, m.link.c_str(), 100);
    // Six bytes, so the NUL after "ustar" is included; the two version digits that follow have
    // none.
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    // The checksum is defined with its own field counted as eight spaces, so this comes after all
    // other fields are set and before the sum.
    std::memset(header + 148, ' ', 8);
    unsigned sum = 0;
    // Summed as unsigned bytes: where char is signed, a byte above 0x7f in a name would otherwise
    // lower the sum.
    for (unsigned char c : header) sum += c;
    // Six digits always suffice, as 512 * 255 is 377000 in octal. With the NUL they take seven
    // bytes, and the eighth keeps its space.
    std::snprintf(header + 148, 8, "%06o", sum);
    out.append(header, sizeof header);
    out += m.data;
    // Rounds the total length up to a block: a 512-byte header and 600 bytes of data make 1112,
    // which becomes 1536. Data that already ends on a block gets no padding.
    out.resize((out.size() + 511) / 512 * 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

// Builds archives that break one rule each and expects the exact error, an empty temporary folder,
// and no file at the places the members point to.
TEST(Archive, AHostileArchiveIsOneClearErrorAndWritesNothingOutsideItsFolder) {
  const Layout layout;
  // Real trace and module bytes, so that what is refused is the archive's structure and not its
  // contents.
  const std::string trace = testing_support::read_file(layout.trace);
  const std::string module = testing_support::read_file(kProgram);
  const std::string id = ".build-id/5e/ed000000000000000000000000000000000a01";
  struct Case {
    const char* name;
    std::vector<TarMember> members;
    // The message after the archive's path, compared in full.
    std::string cause;
    bool cut = false;  // the archive's last 1500 bytes cut off
  };
  const Case cases[] = {
      {"a path out of the folder", {{"p.trace", trace}, {"../escaped", "x"}},
       "member '../escaped' is neither the trace nor a module under .build-id/"},
      {"an absolute path", {{"p.trace", trace}, {layout.root.file("escaped"), "x"}},
       "member '" + layout.root.file("escaped") + "' is neither the trace nor a module under .build-id/"},
      {"a path through the build-id tree", {{"p.trace", trace}, {".build-id/5e/../../escaped", "x"}},
       "member '.build-id/5e/../../escaped' is neither the trace nor a module under .build-id/"},
      {"a symbolic link", {{"p.trace", trace}, {id, "", '2', -1, layout.root.file("escaped")}},
       "member '" + id + "' is not a regular file"},
      {"a hard link", {{"p.trace", trace}, {id, "", '1', -1, "p.trace"}}, "member '" + id + "' is not a regular file"},
      {"a device", {{"p.trace", trace}, {id, "", '3'}}, "member '" + id + "' is not a regular file"},
      {"a module named twice", {{"p.trace", trace}, {id, module}, {id, module}}, "member '" + id + "': appears twice"},
      {"two traces", {{"p.trace", trace}, {"q.trace", trace}}, "it holds two traces, 'p.trace' and 'q.trace'"},
      {"no trace", {{id, module}}, "it holds no trace"},
      {"a size beyond the archive", {{"p.trace", trace, '0', 1ll << 32}}, "member 'p.trace' is larger than the archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryFolder folder;
    const std::string archive = folder.file("hostile.tar");
    testing_support::write_file(archive, tar(c.members));
    fs::create_directories(folder.file("tmp"));
    const auto result =
        run({.argv = {OMBREL, "report", archive}, .environment_additions = {"TMPDIR=" + folder.file("tmp")}});
    EXPECT_EQ(result.exit_status, 3) << result.describe();
    EXPECT_EQ(result.err, "ombrel: error: cannot read archive '" + archive + "': " + c.cause + "\n");
    // Shows that the unpacking folder was removed, and would also reveal a file that climbed one
    // level out of a subfolder made here.
    EXPECT_TRUE(fs::is_empty(folder.file("tmp")));
    EXPECT_FALSE(fs::exists(folder.file("escaped")));
    // The absolute path and the symbolic link point here, outside the folder that holds the
    // archive.
    EXPECT_FALSE(fs::exists(layout.root.file("escaped")));
  }
  // Cut short inside the trace: libarchive's own words after the tool's.
  const TemporaryFolder folder;
  // Of the 4096 bytes cut, the end marker accounts for 1024; the other 3072 come from before it.
  const std::string whole = tar({{"p.trace", trace}});
  testing_support::write_file(folder.file("cut.tar"), whole.substr(0, whole.size() - 4096));
  const auto cut = run({.argv = {OMBREL, "dump", folder.file("cut.tar")}});
  EXPECT_EQ(cut.exit_status, 3) << cut.describe();
  EXPECT_EQ(cut.err.rfind("ombrel: error: cannot read archive '" + folder.file("cut.tar") + "': ", 0), 0u) << cut.err;
  // The library's wording is left open, but the message must still be a single line.
  EXPECT_EQ(std::count(cut.err.begin(), cut.err.end(), '\n'), 1);
}

}  // namespace
