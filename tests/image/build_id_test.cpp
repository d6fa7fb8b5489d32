// The build id the module search matches a trace's modules by: the GNU note
// as readelf reads it, the same whether the note is found through the
// program headers or, in a file whose program headers are gone (a debug
// file), through its note section; nothing for a file that is no image.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "image.h"
#include "subprocess.h"

namespace image = ombrel::image;

namespace {

std::string readelf_build_id(const std::string& path) {
  const auto listing = testing_support::run({.argv = {READELF, "-n", path}});
  const std::string marker = "Build ID: ";
  const auto at = listing.out.find(marker);
  if (at == std::string::npos) return "";
  return listing.out.substr(at + marker.size(), listing.out.find('\n', at) - at - marker.size());
}

// The copy of an ELF file without its program header table (e_phnum 0).
std::string without_program_headers(std::string bytes) {
  const bool wide = bytes[4] == 2;  // EI_CLASS: ELFCLASS64
  const std::size_t phnum = wide ? 56 : 44;
  bytes[phnum] = 0;
  bytes[phnum + 1] = 0;
  return bytes;
}

TEST(BuildIds, AreTheGnuNoteThroughTheProgramHeadersOrTheNoteSection) {
  testing_support::TemporaryFolder folder;
  for (const char* arch : {"i386", "x86_64"}) {
    for (const char* name : {"sites", "cold_twins", "divisions_nodebug"}) {
      const std::string path = std::string(FIXTURE_DIR) + "/" + arch + "/" + name;
      SCOPED_TRACE(path);
      const std::string expected = readelf_build_id(path);
      ASSERT_EQ(expected.size(), 40u) << "the fixture has no build id note";
      EXPECT_EQ(image::read_build_id(path), expected);
      EXPECT_EQ(image::open_image(path)->build_id(), expected);
      testing_support::write_file(folder.file("no-headers"), without_program_headers(testing_support::read_file(path)));
      EXPECT_EQ(image::read_build_id(folder.file("no-headers")), expected);
    }
  }
  testing_support::write_file(folder.file("text"), "\x7f" "ELF but nothing after");
  EXPECT_EQ(image::read_build_id(folder.file("text")), std::nullopt);
  EXPECT_EQ(image::read_build_id(folder.path()), std::nullopt);
  EXPECT_EQ(image::read_build_id("/nonexistent"), std::nullopt);
}

}  // namespace
