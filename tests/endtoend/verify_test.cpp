// ombrel verify on the instrumented program as built: no violation, and the
// program's own functions tabulated with one entry site each, at the
// addresses the symbol table gives them.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "trace_view.h"

namespace endtoend {
namespace {

struct Row {
  std::string function;
  std::string symbol;  // demangled, as the symbol table has it
};

TEST(VerifyTheBuiltProgram, NoViolationAndEveryProgramFunctionHasOneEntrySite) {
  const auto verify = run_tool({"verify", THREEWORKERS});
  ASSERT_TRUE(verify.exited) << verify.describe();
  EXPECT_EQ(verify.exit_status, 0) << verify.out;
  EXPECT_NE(verify.out.find("\nviolations: 0\n"), std::string::npos) << verify.out;

  const auto table_at = verify.out.find("program functions:\n");
  ASSERT_NE(table_at, std::string::npos) << verify.out;
  const auto symbols = ProgramSymbols::load(THREEWORKERS);
  for (const Row& row : {Row{"main", "main"}, Row{"Thread_no_1", "Thread_no_1(void*)"},
                         Row{"Thread_no_2", "Thread_no_2(void*)"}, Row{"Thread_no_3", "Thread_no_3(void*)"},
                         Row{"DoWork_with_Files", "DoWork_with_Files()"}}) {
    SCOPED_TRACE(row.function);
    const auto line_at = verify.out.find("\n  " + row.function + " ", table_at);
    ASSERT_NE(line_at, std::string::npos) << verify.out;
    std::istringstream line(verify.out.substr(line_at + 1, verify.out.find('\n', line_at + 1) - line_at - 1));
    std::string name, address;
    int entry = -1, exit = -1;
    ASSERT_TRUE(line >> name >> address >> entry >> exit) << line.str();
    EXPECT_EQ(entry, 1);
    EXPECT_GE(exit, 1) << "every one of them returns";
    EXPECT_EQ(std::stoull(address, nullptr, 16), symbols.address_of(row.symbol));
  }
}

}  // namespace
}  // namespace endtoend
