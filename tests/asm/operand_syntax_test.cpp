// The hand-written operand matchers against the regular expressions they
// stand for, on operands the compilers write and on near misses.
#include "operand_syntax.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

namespace {

using namespace ombrel::assembly;

struct Case {
  const char* text;
};

// Operands of every shape the matchers look at, and what is almost one.
const Case kCases[] = {
    {"foo"}, {"foo@PLT"}, {"_Z3fooi"}, {"_Z3fooi@PLT"}, {".LC0"}, {".L12"}, {"."}, {".@PLT"}, {"$x.y$"},
    {"9foo"}, {"1f"}, {"12b"}, {"1"}, {"f"}, {"1x"}, {"\"odd name\""}, {"\"odd name\"@PLT"}, {"\"\""},
    {"\"a\"b\""}, {"foo@GOT"}, {"foo@GOTPCREL"}, {"foo@GOTPCREL(%rip)"}, {"foo@GOT(%ebx)"}, {"foo@GOT()"},
    {"foo@GOT(%RIP)"}, {"foo@GOTOFF"}, {"9x@GOT"}, {"_imp__foo@4"}, {"_foo@12.cold"}, {"_foo@"},
    {"_foo@4."}, {"_foo@4@8"}, {"foo.cold"}, {"foo@4x"}, {"@PLT"}, {"foo@plt"}, {"-8(%rsp)"},
    {"%rax, -8(%rsp)"}, {"%eax,-0x10(%rsp)"}, {"*-8(%rsp)"}, {"-8(%rsp,%rax,8)"}, {"8(%rsp)"},
    {"x-8(%rsp)"}, {"-8(%rspx)"}, {"-8(%rsp"}, {"-a8(%rsp)"}, {"-0x(%rsp)"}, {"-0xfz(%rsp)"},
    {"%rax, 16(%rsp), -24(%rsp)"}, {"-8(%rbp)"}, {"foo-8(%rsp)"}, {"-08(%rsp)"}, {"-0x0x8(%rsp)"},
    {"%ecx,-(%rsp)"}, {""},
};

class OperandSyntax : public ::testing::TestWithParam<Case> {};

// Returns the first capture group, so a suffix that the expression allows after it is dropped, as
// is expected of the matchers; nullopt means the whole text did not match. For the call expression
// "foo@PLT" gives "foo" and "foo@plt" gives nullopt.
std::optional<std::string> by_regex(const std::string& text, const char* expression) {
  std::smatch match;
  if (!std::regex_match(text, match, std::regex(expression))) return std::nullopt;
  return match[1].str();
}

TEST_P(OperandSyntax, MatchesAsTheRegularExpressionDoes) {
  const std::string text = GetParam().text;
  const auto call = elf_call_symbol(text);
  // The matcher's result is copied into a std::string so that both sides have one type and gtest
  // can print them.
  EXPECT_EQ(call ? std::optional<std::string>(*call) : std::nullopt,
            by_regex(text, R"(^([A-Za-z_$][A-Za-z0-9_.$]*|\.[A-Za-z0-9_.$]+|"[^"]+")(@PLT)?$)"));
  // "foo@GOTPCREL(%rip)" names slot foo; "foo@GOT()" fails for want of a register, and
  // "foo@GOTOFF" because nothing may follow but PCREL or a register.
  const auto slot = elf_got_slot(text);
  EXPECT_EQ(slot ? std::optional<std::string>(*slot) : std::nullopt,
            by_regex(text, R"(^([A-Za-z_.$][A-Za-z0-9_.$]*)@GOT(PCREL)?(\(%[a-z0-9]+\))?$)"));
  EXPECT_EQ(is_pe_symbol(text),
            std::regex_match(text, std::regex(R"(^([A-Za-z_$.][A-Za-z0-9_.$]*(@[0-9]+)?(\.[A-Za-z0-9_.$]+)?|"[^"]+")$)")));
  EXPECT_EQ(is_numeric_label_reference(text), std::regex_match(text, std::regex(R"(^[0-9]+[fb]$)")));
  // A search, not a full match, since the access may be the second operand: "%rax, -8(%rsp)" is
  // found, while in "x-8(%rsp)" the minus follows none of space, comma, star or the start of the
  // text.
  EXPECT_EQ(addresses_below_stack_pointer(text),
            std::regex_search(text, std::regex(R"((^|[ ,*])-(0x[0-9a-fA-F]+|[0-9]+)\(%rsp[,)])")));
}

INSTANTIATE_TEST_SUITE_P(Operands, OperandSyntax, ::testing::ValuesIn(kCases));

}  // namespace
