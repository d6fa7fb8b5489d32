// The manual pages and the shell completions are made of the option tables:
// what a table holds is on its page and completes, and the pages and
// scripts the build made are the ones the tool makes now.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/option_pages.h"
#include "common/option_table.h"
#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run;
using testing_support::TemporaryFolder;
using testing_support::write_file;

// A small command's table, as a command fills it.
struct Sample {
  // The tests here read the table but never parse a command line with it, so the strings, the list
  // and the flag below just give each option a variable to be declared with.
  CLI::App table;
  std::string trace, output, format;
  std::vector<std::string> folders;
  bool quiet = false;
  Sample() {
    ombrel::options::prepare(table, "sample");
    // The blank line separates paragraphs: on the page it becomes a .PP request.
    table.description("Samples a trace.\n\nA second paragraph.");
    ombrel::options::positional(table, "TRACE", trace, "the trace to sample");
    // Two names for one option: its entry on the page is headed by both, while the synopsis names
    // just --output.
    ombrel::options::text(table, "-o,--output", output, "FILE", "The file to write.");
    ombrel::options::choice(table, "--format", format, {"plain", "fancy"}, "How it looks.");
    // An option that may be given again: its synopsis ends in "..." and its explanation gains
    // "Repeatable." The group name becomes a .SS subheading above the entry.
    ombrel::options::texts(table, "--symbols", folders, "DIR", "Where symbols are.")->group("finding");
    ombrel::options::flag(table, "--quiet", quiet, "Says less.");
    // The heading line turns into the .SH EXIT STATUS section, and the indented lines stand
    // between .nf and .fi so that groff keeps their line breaks.
    table.footer("exit status:\n  0  done\n");
  }
  // Hands out the address of the member, not a copy: options added later show up in the next page
  // made, and the Sample must outlive what is returned.
  ombrel::options::Documented documented() { return {"sample", "sample a trace", &table}; }
};

TEST(OptionPages, AnOptionAddedToATableReachesItsPageAndCompletion) {
  Sample sample;
  const std::string page = ombrel::options::manual_page(sample.documented(), "1.2.3");
  const std::string bash = ombrel::options::bash_completion({sample.documented()});
  // Checked before the option exists, so that the matches further down can come from nothing but
  // the added option.
  EXPECT_EQ(page.find("frobnicate"), std::string::npos);
  EXPECT_EQ(bash.find("frobnicate"), std::string::npos);

  std::string level;
  ombrel::options::choice(sample.table, "--frobnicate", level, {"gently", "hard"}, "Frobnicates the samples.");
  const std::string new_page = ombrel::options::manual_page(sample.documented(), "1.2.3");
  const std::string new_bash = ombrel::options::bash_completion({sample.documented()});
  // In roff, \fB, \fI and \fR switch to bold, italic and roman, and \- is a literal minus. The
  // allowed values stand where another option has its meta, joined by a bar.
  EXPECT_NE(new_page.find(".TP\n\\fB\\-\\-frobnicate\\fR \\fIgently|hard\\fR\nFrobnicates the samples.\n"),
            std::string::npos)
      << new_page;
  // The case label joins command and option, so the same option name under another command can
  // have values of its own. compgen -W keeps the words that begin with what is typed so far.
  EXPECT_NE(new_bash.find("'sample --frobnicate') COMPREPLY=($(compgen -W 'gently hard' -- \"$cur\"))"),
            std::string::npos)
      << new_bash;
  // A zsh option spec reads name[explanation]:message:(values). The explanation loses its full
  // stop here, though the page keeps it.
  EXPECT_NE(ombrel::options::zsh_completion({sample.documented()}).find("'--frobnicate[Frobnicates the samples]:gently|hard:(gently hard)'"),
            std::string::npos);
}

// Each part of a table lands in its place on the page.
TEST(OptionPages, ThePageHoldsEachPartOfTheTable) {
  Sample sample;
  const std::string page = ombrel::options::manual_page(sample.documented(), "1.2.3");
  // Each string is searched for by itself, so the order of the parts is not checked. Within a part
  // the lines must be adjacent, which ties a heading to the text below it.
  const char* parts[] = {
      ".TH \"OMBREL\\-SAMPLE\" 1 \"\" \"ombrel 1.2.3\" \"ombrel manual\"\n",
      ".SH NAME\nombrel\\-sample \\- sample a trace\n",
      "\\fBombrel sample\\fR \\fITRACE\\fR [\\fB\\-\\-output\\fR \\fIFILE\\fR]",
      "[\\fB\\-\\-symbols\\fR \\fIDIR\\fR]...",
      ".SH DESCRIPTION\nSamples a trace.\n.PP\nA second paragraph.\n",
      ".SH ARGUMENTS\n.TP\n\\fITRACE\\fR\nthe trace to sample\n",
      ".TP\n\\fB\\-o\\fR, \\fB\\-\\-output\\fR \\fIFILE\\fR\nThe file to write.\n",
      ".SS finding\n.TP\n\\fB\\-\\-symbols\\fR \\fIDIR\\fR\nWhere symbols are. Repeatable.\n",
      ".TP\n\\fB\\-\\-quiet\\fR\nSays less.\n",
      ".SH EXIT STATUS\n.nf\n  0  done\n.fi\n",
  };
  for (const char* part : parts) EXPECT_NE(page.find(part), std::string::npos) << part << "\nin:\n" << page;
}

// The commands' real tables, through the tool: every option a command's
// help explains is on its page and completes after its name.
std::vector<std::string> commands() {
  const auto help = run({.argv = {OMBREL, "--help"}});
  std::vector<std::string> names;
  // A command's line has exactly two spaces before the name, so deeper-indented continuation lines
  // don't match. The space after the name is consumed but not the line's end, which leaves the
  // next line its leading newline.
  const std::regex line("\n  ([a-z]+) ");
  for (std::sregex_iterator it(help.out.begin(), help.out.end(), line), end; it != end; ++it) {
    // help is listed among the commands but has no page, so keeping it would upset the page count
    // and the page lookups below.
    if ((*it)[1] != "help") names.push_back((*it)[1]);
  }
  return names;
}

// Spells a name as the pages do, each hyphen escaped: --tree-depth becomes \-\-tree\-depth. A
// backslash has no special meaning in the replacement text; a dollar sign would.
std::string roff_name(const std::string& option) { return std::regex_replace(option, std::regex("-"), "\\-"); }

TEST(OptionPages, EveryOptionOfEveryCommandIsOnItsPageAndCompletes) {
  const auto names = commands();
  // Without a minimum, a change in the layout of --help could leave the list empty and the loop
  // below would pass having checked nothing.
  ASSERT_GE(names.size(), 10u);
  const std::string bash = read_file(std::string(DOCUMENTS) + "/completions/ombrel");
  const std::string zsh = read_file(std::string(DOCUMENTS) + "/completions/_ombrel");
  const std::string overview = read_file(std::string(DOCUMENTS) + "/man1/ombrel.1");
  for (const auto& command : names) {
    SCOPED_TRACE(command);
    const std::string page = read_file(std::string(DOCUMENTS) + "/man1/ombrel-" + command + ".1");
    EXPECT_NE(overview.find(".BR ombrel\\-" + roff_name(command) + " (1)\n"), std::string::npos);
    const auto help = run({.argv = {OMBREL, "help", command}});
    // The command's list of options in the bash script, and the headings of
    // the entries on its page.
    const std::string head = "\n    " + command + ") options='";
    const auto at = bash.find(head);
    ASSERT_NE(at, std::string::npos) << bash;
    // Takes the text up to the closing quote and pads it with a space on both sides, so that the
    // first and last options also match as whole words: " --to " is not found in " --top ".
    const std::string options = " " + bash.substr(at + head.size(), bash.find('\'', at + head.size()) - at - head.size()) + " ";
    std::string headings;
    // Collects the line after each .TP, the entry's heading. An option that is merely mentioned in
    // another one's explanation therefore does not count as documented.
    const std::regex heading("\n\\.TP\n([^\n]*)");
    for (std::sregex_iterator it(page.begin(), page.end(), heading), end; it != end; ++it) headings += (*it)[1].str() + '\n';
    const std::regex entry("\n  (-[A-Za-z],)?(--[a-z][a-z-]*)");
    int found = 0;
    for (std::sregex_iterator it(help.out.begin(), help.out.end(), entry), end; it != end; ++it, ++found) {
      // Group 2 is the long name; group 1 is the short one with its comma, if there is one.
      // "-h,--help" gives --help.
      const std::string option = (*it)[2];
      // The font changes on both sides bound the name, so --depth is not satisfied by the heading
      // of --tree-depth.
      EXPECT_NE(headings.find("\\fB" + roff_name(option) + "\\fR"), std::string::npos) << option << " in\n" << headings;
      EXPECT_NE(options.find(" " + option + " "), std::string::npos) << option << " in " << options;
      EXPECT_NE(zsh.find(option), std::string::npos) << option;
    }
    EXPECT_GT(found, 0);
  }
}

// What the build installed is what the tool makes from its tables now.
TEST(OptionPages, TheBuildsPagesAndScriptsAreCurrent) {
  TemporaryFolder folder;
  const auto made = run({.argv = {OMBREL, "--manual-pages", folder.path()}});
  ASSERT_EQ(made.exit_status, 0) << made.describe();
  int pages = 0;
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    ++pages;
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(read_file(entry.path().string()), read_file(std::string(DOCUMENTS) + "/man1/" + name)) << name;
  }
  // One page for each command and one for ombrel itself, so ten commands make eleven. The loop
  // compares the pages that were made; this count notices one that was not.
  EXPECT_EQ(pages, static_cast<int>(commands().size()) + 1);
  EXPECT_EQ(run({.argv = {OMBREL, "--completion", "bash"}}).out, read_file(std::string(DOCUMENTS) + "/completions/ombrel"));
  EXPECT_EQ(run({.argv = {OMBREL, "--completion", "zsh"}}).out, read_file(std::string(DOCUMENTS) + "/completions/_ombrel"));
  const auto bad = run({.argv = {OMBREL, "--completion", "fish"}});
  EXPECT_EQ(bad.exit_status, 2);
  EXPECT_EQ(bad.err, "ombrel: error: --completion 'fish': expected bash or zsh, and maybe a file to write\n");
}

// groff reads every page without a warning; zsh reads its script.
TEST(OptionPages, ThePagesAndTheZshScriptAreWellFormed) {
  for (const auto& entry : fs::directory_iterator(std::string(DOCUMENTS) + "/man1")) {
    SCOPED_TRACE(entry.path().filename().string());
    // -ww turns on all warnings and -z suppresses the formatted output. A warning alone does not
    // make groff fail, so the error output has to be empty as well.
    const auto checked = run({.argv = {GROFF, "-man", "-ww", "-z", entry.path().string()}});
    EXPECT_EQ(checked.exit_status, 0) << checked.describe();
    EXPECT_EQ(checked.err, "");
  }
  // With -n zsh parses the script without running it.
  const auto zsh = run({.argv = {ZSH, "-n", std::string(DOCUMENTS) + "/completions/_ombrel"}});
  EXPECT_EQ(zsh.exit_status, 0) << zsh.describe();
}

// The bash script completes as a user types: commands, options, the values
// of a choice, record's options before its program and the program's after.
struct Typed {
  // Becomes the end of the test's name, so it must be unique within its suite and hold nothing but
  // letters, digits and underscores.
  const char* name;
  std::vector<std::string> words;  // the last is being completed
  const char* expected;            // COMPREPLY, sorted, space-separated
};

class BashCompletion : public ::testing::TestWithParam<Typed> {};

TEST_P(BashCompletion, OffersWhatTheTableAllows) {
  TemporaryFolder folder;
  // This file and the folder below are all the working directory holds, so a completion of file
  // names has exactly known answers.
  write_file(folder.file("run.trace"), "");
  fs::create_directory(folder.file("symbols"));
  std::string words;
  // The quotes keep an empty last word as an array element of its own. A word that itself held a
  // single quote would end the quoting early.
  for (const auto& word : GetParam().words) words += " '" + word + "'";
  // Sets by hand what bash sets when Tab is pressed, then calls the completion function.
  // COMP_CWORD is the index of the last word, 1 for "ombrel rec", and is computed from COMP_WORDS,
  // so that must be set first. The pipeline sorts the offers, drops duplicates and joins them into
  // one line.
  const std::string script = "source '" + std::string(DOCUMENTS) +
                             "/completions/ombrel'; COMP_WORDS=(" + words +
                             "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _ombrel; "
                             "printf '%s\\n' \"${COMPREPLY[@]}\" | sort -u | paste -sd ' '";
  const auto result = run({.argv = {BASH, "--norc", "--noprofile", "-c", script}, .working_directory = folder.path()});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  // With nothing offered, printf still prints one empty line, so an expected "" is matched by a
  // lone newline.
  EXPECT_EQ(result.out, std::string(GetParam().expected) + "\n");
}

// In AChoiceAfterEquals the equals sign is a word of its own because bash splits a typed
// --format=c there. In TheProgramsWordsAfterIt the 2 must be taken as the value of -D; the program
// is then ./prog, and --de gets none of record's options.
INSTANTIATE_TEST_SUITE_P(
    OptionPages, BashCompletion,
    ::testing::Values(
        Typed{"ACommand", {"ombrel", "rec"}, "record"},
        Typed{"HelpTakesACommand", {"ombrel", "help", "ex"}, "export"},
        Typed{"AnOption", {"ombrel", "report", "run.trace", "--to"}, "--to --top"},
        Typed{"TheValuesOfAChoice", {"ombrel", "export", "run.trace", "--format", ""},
              "callgrind chrome folded pprof svg"},
        Typed{"AChoiceAfterEquals", {"ombrel", "export", "run.trace", "--format", "=", "c"}, "callgrind chrome"},
        Typed{"AFileForAFile", {"ombrel", "archive", "run.trace", "-o", "ru"}, "run.trace"},
        Typed{"AFolderForAFolder", {"ombrel", "check", "run.trace", "--symbols", ""}, "symbols"},
        Typed{"NothingForANumber", {"ombrel", "report", "run.trace", "--top", ""}, ""},
        Typed{"RecordsOptionsBeforeTheProgram", {"ombrel", "record", "-o", "x.trace", "--de"}, "--delay --depth"},
        Typed{"TheProgramsWordsAfterIt", {"ombrel", "record", "-D", "2", "./prog", "--de"}, ""},
        Typed{"TheProgramsWordsAfterDashDash", {"ombrel", "record", "--", "./prog", "ru"}, "run.trace"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// The zsh script completes the same way, driven in an interactive zsh under
// zpty; a wrapper of compadd writes out what completion offers.
class ZshCompletion : public ::testing::TestWithParam<Typed> {};

TEST_P(ZshCompletion, OffersWhatTheTableAllows) {
  TemporaryFolder folder;
  fs::create_directory(folder.file("functions"));
  // compinit looks through the folders of fpath for files whose names start with an underscore, so
  // the script keeps its name in a folder of its own.
  fs::copy_file(std::string(DOCUMENTS) + "/completions/_ombrel", folder.file("functions/_ombrel"));
  // The outer zsh types into an inner one. Double-quoted lines are expanded by the outer shell,
  // which fills in $PWD; the single-quoted wrapper reaches the inner shell as written. There,
  // compadd -O stores the matches in hits without adding them, they are appended to the file
  // offered, and the real call follows. After the Tab the loop waits up to ten seconds (100 times
  // 0.1) for the first offers, and the last pause lets later compadd calls finish.
  write_file(folder.file("drive.zsh"),
             "zmodload zsh/zpty\n"
             "zpty z zsh -f -i\n"
             "zpty -w z \"PROMPT=''; fpath=($PWD/functions $fpath); autoload -Uz compinit; compinit -u -D\"\n"
             "zpty -w z 'compadd () { local -a hits; builtin compadd -O hits \"$@\"; "
             "print -rl -- \"${hits[@]}\" >> offered; builtin compadd \"$@\" }'\n"
             "zpty -w z \"bindkey '^I' complete-word\"\n"
             "zpty -w z \"$1\"$'\\t'\n"
             "for i in {1..100}; do [[ -s offered ]] && break; sleep 0.1; done\n"
             "sleep 0.3\n"
             "zpty -d z\n");
  std::string line;
  // An empty last word leaves a trailing space, as in "ombrel export t.trace --format ", so the
  // Tab completes a new word.
  for (const auto& word : GetParam().words) line += (line.empty() ? "" : " ") + word;
  const auto result = run({.argv = {ZSH, "-f", "drive.zsh", line}, .working_directory = folder.path()});
  ASSERT_EQ(result.exit_status, 0) << result.describe();
  std::istringstream lines(read_file(folder.file("offered")));
  std::set<std::string> offered;
  for (std::string offer; std::getline(lines, offer);) {
    // A compadd call without a match prints an empty line, which is no offer. The set removes
    // repeats from several calls and sorts the rest, as the expected strings are.
    if (!offer.empty()) offered.insert(offer);
  }
  std::string joined;
  for (const auto& offer : offered) joined += (joined.empty() ? "" : " ") + offer;
  EXPECT_EQ(joined, GetParam().expected);
}

// No case here completes a file name, so t.trace is just a word on the line and is never created.
INSTANTIATE_TEST_SUITE_P(
    OptionPages, ZshCompletion,
    ::testing::Values(Typed{"ACommand", {"ombrel", "rec"}, "record"},
                      Typed{"AnOption", {"ombrel", "report", "t.trace", "--to"}, "--to --top"},
                      Typed{"TheValuesOfAChoice", {"ombrel", "export", "t.trace", "--format", ""},
                            "callgrind chrome folded pprof svg"},
                      Typed{"RecordsOptionsBeforeTheProgram", {"ombrel", "record", "-o", "x.trace", "--de"},
                            "--delay --depth"}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
