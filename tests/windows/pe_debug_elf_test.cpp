// The PE's DWARF through libdw: the in-memory ELF made from threeworkers.exe
// gives each function's name and its source file and line at the image's
// own addresses, as an ELF build's file gives them.
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <libelf.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "pe_debug_elf.h"
#include "pe_image.h"

namespace image = ombrel::image;

namespace {

std::string build_file(const std::string& name) {
  const char* folder = std::getenv("THREEWORKERS_WINDOWS_BUILD");
  if (folder == nullptr) throw std::runtime_error("THREEWORKERS_WINDOWS_BUILD is not set: run through ctest");
  return std::string(folder) + "/" + name;
}

const Dwfl_Callbacks kOffline = {
    .find_elf = dwfl_build_id_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

TEST(PeDebugInformation, NamesAndLinesOfTheProgramsFunctionsAtTheImagesAddresses) {
  const auto pe = image::open_pe_image(build_file("threeworkers.exe"));
  const int fd = image::debug_elf_descriptor(*pe);
  Dwfl* dwfl = dwfl_begin(&kOffline);
  ASSERT_NE(dwfl, nullptr);
  Dwfl_Module* module = dwfl_report_elf(dwfl, "threeworkers.exe", "threeworkers.exe", fd, 0, false);
  ASSERT_NE(module, nullptr) << dwfl_errmsg(-1);
  dwfl_report_end(dwfl, nullptr, nullptr);

  struct Expected {
    const char* symbol;  // as the image names it
    const char* source;  // the file its line is in
  };
  const Expected expected[] = {
      {"wmain", "driver/main.cpp"},
      {"_Z11Thread_no_1Pv", "workers/thread_no_1.cpp"},
      {"_Z11Thread_no_2Pv", "workers/thread_no_2.cpp"},
      {"_Z11Thread_no_3Pv", "workers/thread_no_3.cpp"},
      {"_Z17DoWork_with_Filesv", "workers/do_work_with_files.cpp"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.symbol);
    std::uint64_t address = 0, size = 0;
    for (const auto& f : pe->function_symbols()) {
      if (f.name == e.symbol) address = f.address, size = f.size;
    }
    ASSERT_NE(address, 0u);
    // At its start and inside it, named from .symtab with the offset.
    for (const std::uint64_t at : {address, address + size / 2}) {
      GElf_Off offset = 0;
      GElf_Sym symbol;
      const char* name = dwfl_module_addrinfo(module, at, &offset, &symbol, nullptr, nullptr, nullptr);
      ASSERT_NE(name, nullptr) << dwfl_errmsg(-1);
      EXPECT_EQ(std::string(name), e.symbol);
      EXPECT_EQ(offset, at - address);
    }
    Dwfl_Line* line = dwfl_module_getsrc(module, address);
    ASSERT_NE(line, nullptr) << dwfl_errmsg(-1);
    int number = 0;
    const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(std::string(file).ends_with(e.source)) << file;
    EXPECT_GT(number, 0);
  }
  // The C runtime's start-up code has lines of its own sources (mingw-w64
  // builds it with -g: why the verifier asks the map, not the compile units,
  // what the program built), none of the program's.
  for (const auto& f : pe->function_symbols()) {
    if (f.name != "mainCRTStartup") continue;
    if (Dwfl_Line* line = dwfl_module_getsrc(module, f.address)) {
      const std::string file = dwfl_lineinfo(line, nullptr, nullptr, nullptr, nullptr, nullptr);
      EXPECT_EQ(file.find("/workers/"), std::string::npos) << file;
      EXPECT_EQ(file.find("/driver/"), std::string::npos) << file;
    }
  }
  dwfl_end(dwfl);  // closes the descriptor
}

// Every section of the ELF reads with its name, the image's sections and
// the tables made for them, the section names' own table too.
TEST(PeDebugInformation, EverySectionOfTheElfHasItsName) {
  const auto pe = image::open_pe_image(build_file("threeworkers.exe"));
  std::vector<std::uint8_t> bytes = image::debug_elf(*pe);
  elf_version(EV_CURRENT);
  Elf* elf = elf_memory(reinterpret_cast<char*>(bytes.data()), bytes.size());
  ASSERT_NE(elf, nullptr) << elf_errmsg(-1);
  std::size_t names = 0;
  ASSERT_EQ(elf_getshdrstrndx(elf, &names), 0) << elf_errmsg(-1);
  std::set<std::string> found;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr header;
    ASSERT_NE(gelf_getshdr(scn, &header), nullptr);
    const char* name = elf_strptr(elf, names, header.sh_name);
    ASSERT_NE(name, nullptr) << "section " << elf_ndxscn(scn) << ": " << elf_errmsg(-1);
    found.insert(name);
  }
  elf_end(elf);
  for (const auto& section : pe->sections()) EXPECT_TRUE(found.count(section.name)) << section.name;
  for (const char* table : {".symtab", ".strtab", ".shstrtab"}) EXPECT_TRUE(found.count(table)) << table;
}

}  // namespace
