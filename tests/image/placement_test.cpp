// The placement rules on linked fixtures of both architectures: every planted
// fault is reported with its rule at its address, nothing else is, and the
// well-placed functions are counted as their sites say.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "image.h"
#include "placement_rules.h"
#include "subprocess.h"

namespace image = ombrel::image;

namespace {

using image::Rule;

// The architecture is both the test parameter and the folder name, so a new parameter needs a
// folder of that name with a linked `sites` in it.
std::string fixture(const std::string& arch) { return std::string(FIXTURE_DIR) + "/" + arch + "/sites"; }

// The fault markers of a fixture, from its symbol table.
std::map<std::string, std::uint64_t> markers(const std::string& path) {
  // A line of nm holds address, type and name. An undefined symbol has no address, so reading
  // three fields from its line fails and the line is passed over.
  const auto listing = testing_support::run({.argv = {NM, path}});
  // A failed run does not stop here: the map just stays without markers, and the test that looks
  // them up then stops at the first one it misses.
  EXPECT_EQ(listing.exit_status, 0) << listing.describe();
  std::map<std::string, std::uint64_t> out;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name && name.rfind("mark_", 0) == 0) {
      // Keys lose the five characters of "mark_", so a symbol mark_midway at 401136 is stored as
      // "midway" with 0x401136. The base is given because nm prints hexadecimal without a prefix.
      out[name.substr(5)] = std::stoull(address, nullptr, 16);
    }
  }
  return out;
}

// A violation matches a row only if function, rule and the address of the marker all agree. The
// function is empty for code that belongs to none, and the marker is written without its "mark_"
// prefix.
struct PlantedFault {
  const char* function;
  Rule rule;
  const char* marker;
};

// One row per violation the fixtures plant, shared by both architectures.
const PlantedFault kPlanted[] = {
    {"fault_missing_exit", Rule::ExitBeforeReturn, "missing_exit"},
    {"fault_wrong_destination", Rule::BracketDestination, "wrong_destination"},
    {"fault_missing_back_stop", Rule::BackStopMissing, "missing_back_stop"},
    {"fault_unexpected_back_stop", Rule::BackStopUnexpected, "unexpected_back_stop"},
    {"fault_wrong_address", Rule::FunctionAddress, "wrong_address"},
    {"fault_pad_without_probe", Rule::HandlerMissing, "pad_without_probe"},
    {"fault_missing_end", Rule::BracketMissing, "missing_end"},
    {"fault_missing_tail_site", Rule::TailJumpMissing, "missing_tail_site"},
    {"fault_no_entry", Rule::EntryFirst, "no_entry"},
    {"fault_bracketed_direct", Rule::BracketNotNeeded, "bracketed_direct"},
    {"fault_bracketed_direct", Rule::BracketNotNeeded, "bracketed_direct_end"},
    {"fault_midway", Rule::SiteEnteredMidway, "midway"},
    {"fault_conditional_tail", Rule::ConditionalTailJump, "conditional_tail"},
    {"fault_tail_site_inner_jump", Rule::TailJumpWithoutJump, "tail_site_inner_jump"},
    {"fault_site_shape", Rule::SiteShape, "site_shape"},
    {"fault_site_shape", Rule::BracketMissing, "site_shape_call"},
    {"fault_cold_entry", Rule::EntryMisplaced, "cold_entry"},
    {"", Rule::CodeOutsideFunctions, "outside_functions"},
};

// Each test gets its own verification of the fixture for its architecture, and the tests compare
// different parts of that one report with the markers, the expected counts or the printed output.
class Fixture : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    path_ = fixture(GetParam());
    loaded_ = image::open_image(path_);
    // The three names choose which functions get a row in the report's `program` list. Violations
    // are looked for beyond them: the planted faults lie in other functions.
    report_ = image::verify_placement(*loaded_, {.program_functions = {"main", "good_with_pad", "good_thunk"}});
    markers_ = markers(path_);
  }
  std::string path_;
  std::unique_ptr<image::Image> loaded_;
  image::VerifyReport report_;
  std::map<std::string, std::uint64_t> markers_;
};

// Works by crossing off: each planted fault must find its violation and removes it, and whatever
// is left over is a false report.
TEST_P(Fixture, EveryPlantedFaultIsReportedWithItsRuleAtItsAddressAndNothingElse) {
  std::vector<PlantedFault> planted(std::begin(kPlanted), std::end(kPlanted));
  // This fault is planted for x86-64 alone, so it cannot stand in the shared table, where the i386
  // run would look for its marker in vain.
  if (std::string(GetParam()) == "x86_64") {
    planted.push_back({"fault_unrelocated_address", Rule::FunctionAddress, "unrelocated_address"});
  }
  auto remaining = report_.violations;
  for (const auto& fault : planted) {
    SCOPED_TRACE(std::string(fault.function) + " " + image::rule_id(fault.rule));
    // Has to come before the search, since the predicate reads the marker with at(), which throws
    // on an absent key.
    ASSERT_TRUE(markers_.count(fault.marker)) << "no marker " << fault.marker;
    // The address is needed to tell rows apart: fault_bracketed_direct has two with the same rule,
    // one for the start of the bracket and one for its end.
    const auto found = std::find_if(remaining.begin(), remaining.end(), [&](const image::Violation& v) {
      return v.function == fault.function && v.rule == fault.rule && v.address == markers_.at(fault.marker);
    });
    ASSERT_NE(found, remaining.end()) << "not reported at 0x" << std::hex << markers_.at(fault.marker);
    // Just one entry is removed for each row, so a violation reported twice leaves its second copy
    // behind and fails below.
    remaining.erase(found);
  }
  for (const auto& extra : remaining) {
    ADD_FAILURE() << "unplanted violation at 0x" << std::hex << extra.address << " in " << extra.function << ": "
                  << image::rule_id(extra.rule) << ": " << extra.detail;
  }
}

TEST_P(Fixture, WellPlacedFunctionsAreCountedFromTheirSites) {
  struct Row {
    const char* name;
    unsigned entry, exit, brackets, direct_calls, back_stops;
  };
  // main: calls of a leaf, of a thunk and of a function with a tail jump on
  // one path (back-stops after the last two), brackets around an import, a
  // register and a memory operand. good_with_pad: its cold part's sites and
  // bracket count toward it, and its cold part adds no entry.
  const Row expected[] = {{"main", 1, 1, 3, 3, 2}, {"good_with_pad", 1, 1, 2, 0, 0}, {"good_thunk", 1, 0, 0, 0, 0}};
  // The rows are compared by position, so they must stand in the order of the names given in
  // SetUp, and a different count must stop the test before the loop indexes them.
  ASSERT_EQ(report_.program.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& row = report_.program[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_TRUE(row.found);
    EXPECT_EQ(row.entry, expected[i].entry);
    EXPECT_EQ(row.exit, expected[i].exit);
    EXPECT_EQ(row.brackets, expected[i].brackets);
    EXPECT_EQ(row.direct_calls, expected[i].direct_calls);
    EXPECT_EQ(row.back_stops, expected[i].back_stops);
  }
  // Two landing pads are listed, one of them planted without its site.
  EXPECT_EQ(report_.landing_pads, 2u);
  // The array of site counts is indexed by the numeric value of the probe kind. Of the two pads,
  // fault_pad_without_probe has no site, which leaves 1.
  EXPECT_EQ(report_.sites[static_cast<std::size_t>(ombrel::probes::Kind::CatchOrFinally)], 1u);
}

// Start-up code carries no probes, so checking it would give violations that are nobody's fault.
// The test holds the two lists apart: what is listed as not built may not appear in a violation,
// and main may not be listed.
TEST_P(Fixture, StartUpCodeIsListedAsNotBuiltAndNotChecked) {
  std::vector<std::string> names;
  for (const auto& entry : report_.not_built) names.push_back(entry.name);
  for (const char* startup : {"_start", "_init", "_fini", "frame_dummy", "register_tm_clones", ".plt"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), startup), names.end()) << startup;
  }
  EXPECT_EQ(std::find(names.begin(), names.end(), "main"), names.end());
  for (const auto& v : report_.violations) {
    // A violation outside all functions has an empty name, so this also requires that no entry of
    // the list is nameless.
    EXPECT_EQ(std::find(names.begin(), names.end(), v.function), names.end()) << v.function;
  }
}

// The command names one function where SetUp names three, and the totals must still agree: the
// choice of functions affects the rows of counts, not what is checked.
TEST_P(Fixture, TheCommandPrintsTheViolationsAndFails) {
  const auto result = testing_support::run({.argv = {OMBREL, "verify", path_, "--function", "main"}});
  EXPECT_EQ(result.exit_status, 1) << result.describe();
  const auto& out = result.out;
  EXPECT_NE(out.find("violations: " + std::to_string(report_.violations.size()) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("fault_missing_exit  exit-before-return: 'ret' has no exit site before it"), std::string::npos)
      << out;
  EXPECT_NE(out.find("  _CAP_Enter_CatchOrFinally"), std::string::npos) << out;
  EXPECT_NE(out.find("not built by the program"), std::string::npos) << out;
  // Violations are the command's result and go to standard output; they show in the exit status 1
  // and leave standard error empty.
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(BothArchitectures, Fixture, testing::Values("i386", "x86_64"));

// The exit status tells the failures apart: 3 for a file that cannot be opened or read as an
// executable, 2 for a wrong command line, and 1, in the test above, for an image with violations.
TEST(VerifyCommand, RefusesWhatIsNotAnImageWithOneErrorLine) {
  testing_support::TemporaryFolder folder;
  testing_support::write_file(folder.file("text"), "not an executable\n");
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{OMBREL, "verify", folder.file("text")}, 3,
       "ombrel: error: cannot read image '" + folder.file("text") + "': not an ELF or PE executable\n"},
      {{OMBREL, "verify", folder.file("absent")}, 3,
       "ombrel: error: cannot open image '" + folder.file("absent") + "': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const auto result = testing_support::run({.argv = c.argv});
    EXPECT_EQ(result.exit_status, c.status) << result.describe();
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  const auto usage = testing_support::run({.argv = {OMBREL, "verify"}});
  EXPECT_EQ(usage.exit_status, 2);
  // Searching backwards from position 0 can match only at the start, so this compares a prefix and
  // leaves open what follows it.
  EXPECT_EQ(usage.err.rfind("ombrel: error: missing argument 'EXECUTABLE': see 'ombrel verify --help'", 0), 0u) << usage.err;
}

}  // namespace
