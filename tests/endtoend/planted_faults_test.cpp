// Faults planted in a copy of the built program: a probe site removed, or one
// of its pushes made to pass another value, must be named by ombrel verify
// with its rule and its function. The site is found in the machine code
// itself (objdump), as its pushes and the call through one probe's import
// slot, and changed in the file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "trace_view.h"

namespace endtoend {
namespace {

using testing_support::TemporaryFolder;

struct Instruction {
  std::uint64_t address;
  std::string text;
};

std::string tool_output(const std::vector<std::string>& argv) {
  const auto result = testing_support::run({.argv = argv});
  if (!result.exited || result.exit_status != 0) throw std::runtime_error(argv[0] + ": " + result.describe());
  return result.out;
}

// Import slot address -> probe name, from the dynamic relocations.
std::map<std::uint64_t, std::string> probe_slots(const std::string& executable) {
  std::map<std::uint64_t, std::string> slots;
  std::istringstream lines(tool_output({OBJDUMP_PROGRAM, "-R", executable}));
  std::string line;
  const std::regex relocation(R"(^([0-9a-f]+) +\S+ +(_CAP_[A-Za-z_]+)(@\S*)?\s*$)");
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, relocation)) slots[std::stoull(match[1], nullptr, 16)] = match[2];
  }
  return slots;
}

// The instructions of one symbol, in address order.
std::vector<Instruction> disassemble(const std::string& executable, const std::string& symbol) {
  std::vector<Instruction> code;
  std::istringstream lines(
      tool_output({OBJDUMP_PROGRAM, "-d", "--no-show-raw-insn", "--disassemble=" + symbol, executable}));
  std::string line;
  const std::regex instruction(R"(^ *([0-9a-f]+):\t(.*)$)");
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, match, instruction)) code.push_back({std::stoull(match[1], nullptr, 16), match[2]});
  }
  return code;
}

// The probe slot an instruction calls through, if it is such a call:
// `call *0x804ef7c` (i386) or `call *0x46ac(%rip)  # 6ed8 <...>` (x86-64).
std::string probe_called(const Instruction& instruction, const std::map<std::uint64_t, std::string>& slots) {
  static const std::regex absolute(R"(^call +\*0x([0-9a-f]+)\s*$)");
  static const std::regex rip_relative(R"(^call +\*0x[0-9a-f]+\(%rip\) +# ([0-9a-f]+))");
  std::smatch match;
  if (!std::regex_search(instruction.text, match, absolute) && !std::regex_search(instruction.text, match, rip_relative)) {
    return "";
  }
  const auto found = slots.find(std::stoull(match[1], nullptr, 16));
  return found == slots.end() ? "" : found->second;
}

struct Span {
  std::uint64_t begin = 0, end = 0;  // link-time addresses
  std::uint64_t destination_push = 0, function_push = 0;
};

// The `which`-th site of `probe` in `symbol`: its pushes and its call.
std::optional<Span> find_site(const std::string& executable, const std::string& symbol, const std::string& probe,
                              int which) {
  const auto slots = probe_slots(executable);
  const auto code = disassemble(executable, symbol);
  const std::size_t pushes = probe == "_CAP_Start_Profiling" || probe == "_CAP_Start_Profiling_TailMerge" ? 2 : 1;
  for (std::size_t i = pushes; i + 1 < code.size(); ++i) {
    if (probe_called(code[i], slots) != probe || which-- > 0) continue;
    for (std::size_t p = i - pushes; p < i; ++p) {
      if (code[p].text.rfind("push", 0) != 0) return std::nullopt;  // not a well-formed site
    }
    return Span{code[i - pushes].address, code[i + 1].address, code[i - pushes].address, code[i - 1].address};
  }
  return std::nullopt;
}

// Link-time address -> file offset, through the section headers.
std::uint64_t file_offset(const std::string& executable, std::uint64_t address) {
  std::istringstream lines(tool_output({OBJDUMP_PROGRAM, "-h", executable}));
  std::string line;
  const std::regex section(R"(^ *\d+ +\S+ +([0-9a-f]+) +([0-9a-f]+) +[0-9a-f]+ +([0-9a-f]+) )");
  std::smatch match;
  while (std::getline(lines, line)) {
    if (!std::regex_search(line, match, section)) continue;
    const auto size = std::stoull(match[1], nullptr, 16), vma = std::stoull(match[2], nullptr, 16);
    if (address >= vma && address < vma + size) return address - vma + std::stoull(match[3], nullptr, 16);
  }
  throw std::runtime_error("no section holds the address");
}

enum class Change {
  Remove,                // the whole site becomes NOPs
  OtherDestination,      // its destination push reads the neighbouring import slot
  OtherFunctionAddress,  // its function-address push moves one word on
};

struct PlantedFault {
  const char* name;
  Change change;
  const char* symbol;  // the function part that holds the site
  const char* probe;
  int which;           // 0: its first site of that probe
  const char* rule;
  const char* function;  // as verify names it (demangled)
};

class PlantedFaults : public ::testing::TestWithParam<PlantedFault> {};

TEST_P(PlantedFaults, VerifyNamesTheRuleAndTheFunction) {
  const PlantedFault& fault = GetParam();
  TemporaryFolder folder;
  const std::string copy = folder.file("threeworkers");
  std::filesystem::copy_file(THREEWORKERS, copy);

  const auto site = find_site(copy, fault.symbol, fault.probe, fault.which);
  ASSERT_TRUE(site) << "no site of " << fault.probe << " in " << fault.symbol;
  std::string bytes = testing_support::read_file(copy);
  const auto offset = static_cast<std::size_t>(file_offset(copy, site->begin));
  const auto length = static_cast<std::size_t>(site->end - site->begin);
  ASSERT_LE(offset + length, bytes.size());
  if (fault.change == Change::Remove) {
    bytes.replace(offset, length, length, '\x90');
  } else {
    // `push imm32` (68) or `push mem` (ff 35) with an absolute or
    // rip-relative 32-bit field: moving that field by one word makes the push
    // read, or be, the next word, with the instruction's size unchanged.
    const auto at = static_cast<std::size_t>(
        file_offset(copy, fault.change == Change::OtherDestination ? site->destination_push : site->function_push));
    const auto opcode = static_cast<unsigned char>(bytes[at]);
    const std::size_t field = opcode == 0x68 ? at + 1 : at + 2;
    ASSERT_TRUE(opcode == 0x68 || (opcode == 0xff && static_cast<unsigned char>(bytes[at + 1]) == 0x35))
        << "push at file offset " << at << " has an unexpected form";
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + field, 4);
    value += static_cast<std::uint32_t>(sizeof(void*));
    std::memcpy(bytes.data() + field, &value, 4);
  }
  testing_support::write_file(copy, bytes);

  const auto verify = run_tool({"verify", copy});
  ASSERT_TRUE(verify.exited) << verify.describe();
  EXPECT_EQ(verify.exit_status, 1) << verify.out;
  // "  0x...  Thread_no_1  exit-before-return: ..."
  const auto escaped = std::regex_replace(fault.function, std::regex(R"([()*])"), R"(\$&)");
  const std::regex named(std::string(R"(\n  0x[0-9a-f]+  )") + escaped + "  " + fault.rule + ":");
  EXPECT_TRUE(std::regex_search(verify.out, named))
      << "expected " << fault.rule << " in " << fault.function << " (site at 0x" << std::hex << site->begin
      << ")\n" << verify.out;
}

std::vector<PlantedFault> planted_faults() {
  std::vector<PlantedFault> faults{
      {"EntryOfThreadNo1", Change::Remove, "_Z11Thread_no_1Pv", "_CAP_Enter_Function", 0, "entry-first", "Thread_no_1(void*)"},
      {"ExitOfThreadNo1", Change::Remove, "_Z11Thread_no_1Pv", "_CAP_Exit_Function", 0, "exit-before-return", "Thread_no_1(void*)"},
      {"StartBeforeTheFrequencyQuery", Change::Remove, "_Z11Thread_no_1Pv", "_CAP_Start_Profiling", 0, "bracket-missing",
       "Thread_no_1(void*)"},
      {"EndAfterACallInDoWorkWithFiles", Change::Remove, "_Z17DoWork_with_Filesv", "_CAP_End_Profiling", 0, "bracket-missing",
       "DoWork_with_Files()"},
      {"HandlerInDoWorkWithFiles", Change::Remove, "_Z17DoWork_with_Filesv", "_CAP_Enter_CatchOrFinally", 0, "handler-missing",
       "DoWork_with_Files()"},
      {"FrequencyQueryBracketNamesAnotherSlot", Change::OtherDestination, "_Z11Thread_no_1Pv", "_CAP_Start_Profiling",
       0, "bracket-destination", "Thread_no_1(void*)"},
      {"ExitOfThreadNo1PassesAnotherAddress", Change::OtherFunctionAddress, "_Z11Thread_no_1Pv", "_CAP_Exit_Function",
       0, "function-address", "Thread_no_1(void*)"},
  };
  // Only the x86-64 build has tail jumps (its static initializers jump to
  // __cxa_atexit); the i386 one calls it and returns.
  if (sizeof(void*) == 8) {
    faults.push_back({"TailJumpOfAnInitializer", Change::Remove, "_GLOBAL__sub_I_main", "_CAP_Start_Profiling_TailMerge", 0,
                      "tail-jump-missing", "_GLOBAL__sub_I_main"});
  }
  return faults;
}

INSTANTIATE_TEST_SUITE_P(
    Sites, PlantedFaults, ::testing::ValuesIn(planted_faults()),
    [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
}  // namespace endtoend
