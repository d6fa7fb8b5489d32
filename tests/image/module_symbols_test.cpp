// The names that every command gives addresses, from a module's own file:
// a function at its start, inside it with the offset, and nothing where no
// function is; a file that is no image is refused.
#include <gtest/gtest.h>
#include <link.h>

#include <cstdint>
#include <optional>
#include <string>

#include "hex.h"
#include "image.h"
#include "module_symbols.h"
#include "subprocess.h"

namespace image = ombrel::image;

extern "C" __attribute__((noinline, used)) int symbol_for_the_name_test(int x) { return x * 3 + 1; }

namespace {

int executable_bias(dl_phdr_info* info, std::size_t, void* data) {
  *static_cast<std::uint64_t*>(data) = info->dlpi_addr;
  return 1;  // the executable is first
}

// As the symbolizer spells a name: "f", "f+0x12".
std::optional<std::string> spelled(const image::ModuleSymbols& symbols, std::uint64_t address) {
  const auto name = symbols.name(address);
  if (!name) return std::nullopt;
  return name->symbol + (name->offset ? "+" + ombrel::hex(name->offset) : "");
}

TEST(ModuleSymbols, NameAFunctionAtItsStartAndInsideItAndNothingElse) {
  std::uint64_t bias = 0;
  dl_iterate_phdr(executable_bias, &bias);
  const auto table = image::ModuleSymbols::open("/proc/self/exe");
  const auto link = reinterpret_cast<std::uintptr_t>(&symbol_for_the_name_test) - bias;
  EXPECT_EQ(spelled(table, link), "symbol_for_the_name_test");
  EXPECT_EQ(spelled(table, link + 1), "symbol_for_the_name_test+0x1");
  EXPECT_EQ(spelled(table, 0x10), std::nullopt);
  const auto extent = table.extent();
  ASSERT_TRUE(extent);
  EXPECT_LE(extent->first, link);
  EXPECT_GT(extent->second, link);
}

TEST(ModuleSymbols, AFileThatIsNoImageIsRefusedAndAnEmptyOneNamesNothing) {
  testing_support::TemporaryFolder folder;
  testing_support::write_file(folder.file("text"), "not an image at all\n");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent", "cannot open image '/nonexistent': No such file or directory"},
      {folder.path(), "cannot open image '" + folder.path() + "': not a regular file"},
      {folder.file("text"), "cannot read image '" + folder.file("text") + "': not an ELF or PE file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      (void)image::ModuleSymbols::open(c.path);
      ADD_FAILURE() << "read as an image";
    } catch (const image::ImageError& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
  const image::ModuleSymbols none;
  EXPECT_EQ(none.name(0x1000), std::nullopt);
  EXPECT_EQ(none.line(0x1000), std::nullopt);
  EXPECT_EQ(none.extent(), std::nullopt);
  EXPECT_FALSE(none.read_next_line_table());
}

}  // namespace
