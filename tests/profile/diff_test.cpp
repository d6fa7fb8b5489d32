/*
 * Builds two profiles from short text traces, compares them with diff_profiles, and checks both
 * the resulting rows and the printed report. Each side has its own script, so a function's address
 * depends on the order in which its name was first seen there, and only the names link the two
 * sides. A Side has to be built before Names is made from its symbols and the profiles are
 * compared.
 */
#include "diff.h"

#include <gtest/gtest.h>

#include <sstream>

#include "event_script.h"

namespace {

using namespace ombrel::profile;
using profile_testing::EventScript;

struct Side {
  EventScript script;
  Profile profile;
};

// Names are registered before the events, in `order`, so that the same
// function has a different address on each side, as in another build.
void build(Side& side, const std::vector<std::string>& order, const std::string& text) {
  // Called for its side effect: addresses are handed out in order of first use, from 0x1000 in
  // steps of 0x10. In the first test 0x1000 is main in A but log in B, so pairing by address would
  // join the wrong functions.
  for (const auto& name : order) side.script.address(name);
  ProfileBuilder builder({}, &side.script.symbols());
  builder.add(ThreadInfo{7, false}, side.script.parse(text));
  side.profile = builder.finish();
}

// Returns the first match, or nullptr when there is none. The pointer refers into `rows`, so that
// vector must outlive it unchanged.
const DiffRow* row(const std::vector<DiffRow>& rows, const std::string& label, bool call_out = false) {
  for (const auto& r : rows) {
    if (r.label == label && r.call_out == call_out) return &r;
  }
  return nullptr;
}

TEST(Diff, MatchesByNameAcrossAddressesAndOrdersByTheChange) {
  Side a, b;
  build(a, {"main", "sort", "write"}, R"(
    0 enter main
    10 enter sort
    30 exit sort
    40 call main write
    50 end main
    60 exit main)");
  // Another build: other addresses, sort slower and called twice, write gone, log new.
  build(b, {"log", "write", "sort", "main"}, R"(
    0 enter main
    10 enter sort
    60 exit sort
    60 enter sort
    100 exit sort
    110 enter log
    115 exit log
    120 exit main)");
  Names a_names(a.script.symbols()), b_names(b.script.symbols());
  const auto rows = diff_profiles(a.profile, a_names, b.profile, b_names);

  const DiffRow* sort = row(rows, "sort");
  ASSERT_NE(sort, nullptr);
  EXPECT_EQ(sort->before.calls, 1u);
  EXPECT_EQ(sort->after.calls, 2u);
  EXPECT_EQ(sort->before.exclusive_ns, 20u);
  EXPECT_EQ(sort->after.exclusive_ns, 90u);
  // Two calls of 50 and 40 ns make 90 after, against 20 before.
  EXPECT_EQ(sort->exclusive_change_ns(), 70);
  EXPECT_EQ(rows.front().label, "sort") << "the largest change comes first";

  const DiffRow* log = row(rows, "log");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->before.calls, 0u);
  EXPECT_EQ(log->after.calls, 1u);

  const DiffRow* write = row(rows, "write", true);
  ASSERT_NE(write, nullptr) << "a call out is its own row";
  EXPECT_EQ(write->before.calls, 1u);
  EXPECT_EQ(write->after.calls, 0u);
  // write appears only in a `call` event and is never entered, so it must not also get an ordinary
  // row.
  EXPECT_EQ(row(rows, "write", false), nullptr);

  // main: 60 - 20 - 10 = 30 exclusive before; 120 - 90 - 5 = 25 after.
  const DiffRow* main = row(rows, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->exclusive_change_ns(), -5);
}

TEST(Diff, ReportSaysNewGoneAndTheSignedChange) {
  Side a, b;
  // With no order given, parsing assigns the addresses, so gone in A and fresh in B share 0x1010
  // yet must stay separate rows.
  build(a, {}, "0 enter f\n100 exit f\n100 enter gone\n110 exit gone\n");
  build(b, {}, "0 enter f\n150 exit f\n150 enter fresh\n151 exit fresh\n");
  Names a_names(a.script.symbols()), b_names(b.script.symbols());
  const auto rows = diff_profiles(a.profile, a_names, b.profile, b_names);
  std::ostringstream out;
  write_diff(rows, a.profile, b.profile, DiffOptions{0, "a.trace", "b.trace", ""}, out);
  const std::string text = out.str();
  SCOPED_TRACE(text);
  EXPECT_NE(text.find("A: a.trace: 1 threads"), std::string::npos);
  EXPECT_NE(text.find("B: b.trace: 1 threads"), std::string::npos);
  // Each row's words, by the label that ends it.
  auto words_of = [&](const std::string& label) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      // Matching the end of the line matters because "gone" is also a word in the change column.
      if (line.size() > label.size() + 2 && line.ends_with("  " + label)) {
        std::vector<std::string> words;
        std::istringstream in(line);
        for (std::string w; in >> w;) words.push_back(w);
        return words;
      }
    }
    // An empty list makes the comparison fail visibly when no line has the label.
    return std::vector<std::string>{};
  };
  using Words = std::vector<std::string>;
  // 150 - 100 = +50, which is 50.0% of the 100 before.
  EXPECT_EQ(words_of("f"), (Words{"1", "1", "0", "100", "ns", "150", "ns", "+50", "ns", "+50.0%", "100", "ns", "150", "ns", "f"}));
  EXPECT_EQ(words_of("gone"), (Words{"1", "0", "-1", "10", "ns", "0", "ns", "-10", "ns", "gone", "10", "ns", "0", "ns", "gone"}));
  // With 0 ns before there is no base for a percentage, so the word "new" stands in its place.
  EXPECT_EQ(words_of("fresh"), (Words{"0", "1", "+1", "0", "ns", "1", "ns", "+1", "ns", "new", "0", "ns", "1", "ns", "fresh"}));
  // Neither script has a `call` event, so the section is printed with a placeholder.
  EXPECT_NE(text.find("== calls out of instrumented code by change of time inside\n  (none)"), std::string::npos);
}

}  // namespace
