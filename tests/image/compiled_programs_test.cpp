// The verifier on small programs compiled, instrumented and linked as any
// program is: what real code generation puts in an image (split-off cold
// parts of same-named file-local functions, libgcc's helpers linked in from
// libgcc.a) is checked where the program built it and left alone where it
// did not.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "image.h"
#include "placement_rules.h"

namespace image = ombrel::image;

namespace {

std::string fixture(const std::string& arch, const std::string& name) {
  return std::string(FIXTURE_DIR) + "/" + arch + "/" + name;
}

// Gives one line per violation for the failure messages, and an empty string for a report without
// any.
std::string violations_of(const image::VerifyReport& report) {
  std::string text;
  for (const auto& v : report.violations) {
    text += image::hex(v.address) + " " + v.function + " " + image::rule_id(v.rule) + ": " + v.detail + "\n";
  }
  return text;
}

// The parameter is the architecture's folder under FIXTURE_DIR, so each test body must hold for
// both the 32-bit and the 64-bit build of its program.
class CompiledProgram : public testing::TestWithParam<const char*> {};

TEST_P(CompiledProgram, ColdPartsOfSameNamedLocalFunctionsStayWithTheirOwnFile) {
  const auto loaded = image::open_image(fixture(GetParam(), "cold_twins"));
  const auto& symbols = loaded->function_symbols();
  // The mangled name is that of helper(int) in an anonymous namespace. Two files may each define
  // one, so the symbol table holds two equal names that only their addresses tell apart. With
  // fewer than two, the test would pass without trying the ambiguity.
  const auto cold = std::count_if(symbols.begin(), symbols.end(),
                                  [](const auto& s) { return s.name == "_ZN12_GLOBAL__N_16helperEi.cold"; });
  ASSERT_EQ(cold, 2) << "the fixture must give each file's helper a cold part of the same name";

  const auto report = image::verify_placement(*loaded, {.program_functions = {"fa", "fb"}});
  EXPECT_EQ(report.violations.size(), 0u) << violations_of(report);
  std::size_t helpers = 0;
  for (const auto& facts : report.functions) {
    // The report uses demangled names, unlike the symbol table above. Were a cold part assigned to
    // the other file's helper, the jump into it would seem to leave the function and set
    // tail_jump.
    if (facts.name != "(anonymous namespace)::helper(int)") continue;
    ++helpers;
    EXPECT_FALSE(facts.tail_jump) << "a jump into its own cold part leaves no function";
  }
  EXPECT_EQ(helpers, 2u);
}

// With debug information the compile units tell the helpers apart; without
// it, the function lists the instrumented files leave in the image.
class LibraryHelpers : public testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(LibraryHelpers, LibraryHelpersLinkedFromLibgccAreListedAsNotBuilt) {
  const auto [arch_name, build] = GetParam();
  const std::string arch = arch_name;
  const bool debug = std::string(build) == "divisions";
  const auto loaded = image::open_image(fixture(arch, build));
  const auto report = image::verify_placement(*loaded, {.program_functions = {"divide", "divide_unsigned", "main"}});
  EXPECT_EQ(report.violations.size(), 0u) << violations_of(report);

  const std::vector<std::string> helpers =
      arch == "i386" ? std::vector<std::string>{"__divmoddi4", "__udivmoddi4"}
                     : std::vector<std::string>{"__divmodti4", "__udivmodti4"};
  for (const auto& helper : helpers) {
    SCOPED_TRACE(helper);
    const auto listed = std::find_if(report.not_built.begin(), report.not_built.end(),
                                     [&](const auto& entry) { return entry.name == helper; });
    ASSERT_NE(listed, report.not_built.end());
    EXPECT_NE(listed->reason.find(debug ? "no compile unit of the program covers it" : "no instrumented file defines it"),
              std::string::npos)
        << listed->reason;
    EXPECT_TRUE(std::none_of(report.functions.begin(), report.functions.end(),
                             [&](const auto& facts) { return facts.name == helper; }));
  }
  for (const auto& row : report.program) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(row.found);
    EXPECT_EQ(row.entry, 1u);
  }
}

TEST_P(CompiledProgram, JumpTablesAndComputedGotoAreProvenToStayInsideAndTheTailCallIsNot) {
  const auto loaded = image::open_image(fixture(GetParam(), "jump_tables"));
  const auto report = image::verify_placement(*loaded, {.program_functions = {"sw", "run"}});
  EXPECT_EQ(report.violations.size(), 0u) << violations_of(report);
  // sw's dispatch, and run's copies of its dispatch (in its handlers).
  std::vector<std::string> proven;
  // One name is stored per jump, not per function, so counting a name counts its proven jumps. The
  // checks below also rely on the report's order, with sw ahead of run.
  for (const auto& jump : report.inside_jumps) proven.push_back(jump.function);
  ASSERT_FALSE(proven.empty());
  EXPECT_EQ(proven.front(), "sw");
  EXPECT_EQ(std::count(proven.begin(), proven.end(), "sw"), 1);
  EXPECT_GE(std::count(proven.begin(), proven.end(), "run"), 2) << "a dispatch copied into the handlers";
  for (const auto& jump : report.inside_jumps) {
    SCOPED_TRACE(jump.how);
    EXPECT_NE(jump.how.find("every one inside the function"), std::string::npos);
    // Two different proofs are told apart by their wording: sw's jump table is limited by a
    // comparison on the index, run's computed goto by the size of its table symbol. The search
    // text ends at the dot, leaving whatever suffix follows the table's name open.
    const bool bounded = jump.how.find("bounds its index") != std::string::npos;
    const bool sized = jump.how.find("(the data symbol table.") != std::string::npos;
    EXPECT_TRUE(jump.function == "sw" ? bounded : sized);
  }
  // sw holds both kinds of indirect jump. Proving its dispatch stays inside must not clear the
  // flag for the jump through hook, while run, with dispatches only, must end up without it.
  for (const auto& facts : report.functions) {
    if (facts.name == "sw") {
      EXPECT_TRUE(facts.tail_jump) << "the call through hook is a tail jump";
    } else if (facts.name == "run") {
      EXPECT_FALSE(facts.tail_jump);
    }
  }
}

// A switch in a loop and a computed goto whose table address stays in a
// register across a division, a widening multiply, sign extensions and the
// time-stamp counter (each writes registers it does not name), with `-g`'s
// `.LVL` labels between the table read and the jump: the instrumenter takes
// them (the fixture would not link otherwise) and the verifier proves them.
TEST_P(CompiledProgram, DispatchLoopsAcrossImplicitWritesAndDebugLabelsAreProvenToStayInside) {
  const auto loaded = image::open_image(fixture(GetParam(), "dispatch_loops"));
  const auto report = image::verify_placement(*loaded, {.program_functions = {"step", "run", "classify", "field", "decode", "note", "main"}});
  EXPECT_EQ(report.violations.size(), 0u) << violations_of(report);
  for (const std::string function : {"step", "run", "classify", "field", "decode"}) {
    SCOPED_TRACE(function);
    EXPECT_TRUE(std::any_of(report.inside_jumps.begin(), report.inside_jumps.end(),
                            [&](const auto& jump) { return jump.function == function; }));
    for (const auto& facts : report.functions) {
      if (facts.name == function) {
        EXPECT_FALSE(facts.tail_jump);
      }
    }
  }
}

// The same programs by clang 14, whose jump tables are `.LJTI` and whose
// cases that cannot happen point at a label after the function's last
// instruction (unreachable_cases' classify: without that rule, a
// tail-jump-missing on its dispatch), and whose table read may have no bound
// check at all (by_kind: its size comes from the data symbol the
// instrumenter gives clang's tables).
TEST_P(CompiledProgram, ClangsJumpTablesAndComputedGotoAreProvenToStayInside) {
  struct Case {
    const char* fixture;
    std::vector<std::string> functions;  // each with at least one dispatch proven inside
  };
  const Case cases[] = {
      {"clang_jump_tables", {"sw", "run"}},
      {"clang_dispatch_loops", {"step", "run", "classify", "field", "decode"}},
      {"clang_unreachable_cases", {"classify", "by_kind"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto loaded = image::open_image(fixture(GetParam(), c.fixture));
    const auto report = image::verify_placement(*loaded, {.program_functions = c.functions});
    EXPECT_EQ(report.violations.size(), 0u) << violations_of(report);
    for (const std::string& function : c.functions) {
      SCOPED_TRACE(function);
      EXPECT_TRUE(std::any_of(report.inside_jumps.begin(), report.inside_jumps.end(),
                              [&](const auto& jump) { return jump.function == function; }));
    }
  }
}

// A hidden function's cold part belongs to it though the PIE link lists the
// function, made local, under an empty file symbol of the linker's.
TEST_P(CompiledProgram, TheColdPartOfAHiddenFunctionIsItsOwn) {
  const auto loaded = image::open_image(fixture(GetParam(), "hidden_cold"));
  const auto& symbols = loaded->function_symbols();
  ASSERT_TRUE(std::any_of(symbols.begin(), symbols.end(), [](const auto& s) { return s.name == "leap.cold"; }))
      << "the fixture must give leap a cold part";
  const auto report = image::verify_placement(*loaded, {.program_functions = {"leap", "main"}});
  EXPECT_EQ(report.violations.size(), 0u) << violations_of(report);
  const auto leap = std::find_if(report.functions.begin(), report.functions.end(),
                                 [](const auto& facts) { return facts.name == "leap"; });
  ASSERT_NE(leap, report.functions.end());
  EXPECT_FALSE(leap->tail_jump) << "the jump into its cold part stays inside it";
}

// Two files' copies of an inline function differ (one tail-jumps, one calls
// and returns); whichever the link keeps, every call of it has its
// back-stop and verify finds nothing wrong.
TEST_P(CompiledProgram, CallsOfAnInlineFunctionWhoseCopiesDifferPassWhicheverCopyIsKept) {
  std::vector<bool> kept_tail_jump;
  for (const std::string order : {"comdat_ab", "comdat_ba"}) {
    SCOPED_TRACE(order);
    const auto loaded = image::open_image(fixture(GetParam(), order));
    const auto report = image::verify_placement(*loaded, {.program_functions = {"from_a", "from_b", "main"}});
    EXPECT_EQ(report.violations.size(), 0u) << violations_of(report);
    const auto h = std::find_if(report.functions.begin(), report.functions.end(),
                                [](const auto& facts) { return facts.name == "h(int)"; });
    ASSERT_NE(h, report.functions.end());
    kept_tail_jump.push_back(h->tail_jump);
    for (const auto& row : report.program) {
      if (row.name.starts_with("from_")) {
        EXPECT_EQ(row.back_stops, 1u) << row.name;
      }
    }
  }
  EXPECT_EQ(kept_tail_jump, (std::vector<bool>{true, false})) << "the first file's copy is the one the link keeps";
}

// Each function the program built lies in the compile unit of its own
// source file, by the unit's name as the debug information spells it.
TEST_P(CompiledProgram, CodeLiesInTheCompileUnitOfItsSourceFile) {
  const auto loaded = image::open_image(fixture(GetParam(), "cold_twins"));
  struct Expected {
    const char* function;
    const char* source;
  };
  for (const auto& [function, source] : {Expected{"main", "cold_twins_main.cpp"}, Expected{"fa", "cold_twins_a.cpp"},
                                         Expected{"fb", "cold_twins_b.cpp"}}) {
    SCOPED_TRACE(function);
    const auto& symbols = loaded->function_symbols();
    const auto found = std::find_if(symbols.begin(), symbols.end(), [&](const auto& s) {
      return image::readable_name(s.name).rfind(std::string(function) + "(", 0) == 0 || s.name == function;
    });
    ASSERT_NE(found, symbols.end());
    const auto origin = loaded->code_origin(found->address);
    EXPECT_EQ(origin.kind, image::CodeOrigin::Kind::CompileUnit);
    EXPECT_TRUE(origin.unit.ends_with(std::string("/") + source)) << origin.unit;
  }
}

INSTANTIATE_TEST_SUITE_P(BothArchitectures, CompiledProgram, testing::Values("i386", "x86_64"));
INSTANTIATE_TEST_SUITE_P(WithAndWithoutDebugInformation, LibraryHelpers,
                         testing::Combine(testing::Values("i386", "x86_64"),
                                          testing::Values("divisions", "divisions_nodebug")),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param)) + "_" + std::get<1>(test.param);
                         });

}  // namespace
