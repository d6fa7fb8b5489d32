// Every binary of the build carries the hardening of cmake/Hardening.cmake,
// read back from the linked files with readelf: full RELRO (a GNU_RELRO
// segment and immediate binding), a stack that is not executable, position
// independence where the build is PIE, the stack protector's and the
// fortified calls' imports where the code has buffers to protect.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "hardened_binaries.h"
#include "subprocess.h"

namespace {

using hardening_testing::Binary;
using hardening_testing::Position;

struct Reading {
  std::string type;  // EXEC or DYN
  bool relro = false;
  bool bind_now = false;
  bool stack_segment = false;
  bool executable_stack = false;
  std::vector<std::string> imports;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

Reading read_binary(const std::string& path) {
  const auto result = testing_support::run({.argv = {READELF, "-W", "-h", "-l", "-d", "--dyn-syms", path}});
  EXPECT_EQ(result.exit_status, 0) << result.describe();
  Reading reading;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    const auto w = words(line);
    if (w.empty()) continue;
    if (w[0] == "Type:" && w.size() > 1) reading.type = w[1];
    if (w[0] == "GNU_RELRO") reading.relro = true;
    if (w[0] == "GNU_STACK") {
      reading.stack_segment = true;
      // Type, offset, three addresses and sizes, then the flags, then the alignment.
      for (std::size_t i = 6; i + 1 < w.size(); ++i) reading.executable_stack |= w[i].find('E') != std::string::npos;
    }
    // Immediate binding: DT_BIND_NOW, DF_BIND_NOW in DT_FLAGS or DF_1_NOW in DT_FLAGS_1.
    const auto has = [&](const char* text) { return line.find(text) != std::string::npos; };
    if (has("(BIND_NOW)") || (has("(FLAGS)") && has("BIND_NOW")) || (has("(FLAGS_1)") && has(" NOW"))) {
      reading.bind_now = true;
    }
    // Dynamic symbols: "Num: Value Size Type Bind Vis Ndx Name".
    if (w.size() >= 8 && w[6] == "UND") reading.imports.push_back(w[7].substr(0, w[7].find('@')));
  }
  return reading;
}

bool imports(const Reading& reading, const std::string& name) {
  for (const auto& import : reading.imports) {
    if (import == name) return true;
  }
  return false;
}

bool imports_a_fortified_call(const Reading& reading) {
  for (const auto& import : reading.imports) {
    if (import != "__stack_chk_fail" && import.size() > 4 && import.ends_with("_chk")) return true;
  }
  return false;
}

class HardenedBinary : public ::testing::TestWithParam<Binary> {};

TEST_P(HardenedBinary, HasFullRelroAndNoExecutableStack) {
  const Reading reading = read_binary(GetParam().path);
  EXPECT_TRUE(reading.relro) << "no GNU_RELRO segment";
  EXPECT_TRUE(reading.bind_now) << "no BIND_NOW nor FLAGS NOW: relocations are bound lazily";
  EXPECT_TRUE(reading.stack_segment) << "no GNU_STACK segment: the stack defaults to executable";
  EXPECT_FALSE(reading.executable_stack) << "the stack is executable";
}

TEST_P(HardenedBinary, IsPositionIndependentWhereTheBuildIs) {
  const Reading reading = read_binary(GetParam().path);
  switch (GetParam().position) {
    case Position::Independent: EXPECT_EQ(reading.type, "DYN") << "not PIE"; break;
    case Position::Fixed: EXPECT_EQ(reading.type, "EXEC"); break;
  }
}

TEST_P(HardenedBinary, CallsTheStackProtectorAndFortifiedFunctions) {
  const Reading reading = read_binary(GetParam().path);
  if (GetParam().stack_protector) {
    EXPECT_TRUE(imports(reading, "__stack_chk_fail")) << "no stack protector";
  }
  if (GetParam().fortified) {
    EXPECT_TRUE(imports_a_fortified_call(reading)) << "no fortified call: _FORTIFY_SOURCE missing";
  }
}

INSTANTIATE_TEST_SUITE_P(Build, HardenedBinary, ::testing::ValuesIn(hardening_testing::binaries()),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace

namespace hardening_testing {
void PrintTo(const Binary& binary, std::ostream* out) { *out << binary.name << " (" << binary.path << ")"; }
}  // namespace hardening_testing
