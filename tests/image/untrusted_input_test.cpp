// Damaged images: cut short or with bytes overwritten, each either reads and
// verifies or is refused with an ImageError, never a crash or another error.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "placement_rules.h"
#include "subprocess.h"

namespace image = ombrel::image;

namespace {

// Only ImageError is caught, so any other exception escapes and fails the calling test. What the
// verifier finds is dropped: a damaged image may well break rules, and all that counts here is
// that reading and verifying come to an end.
void expect_read_or_refused(const std::string& path) {
  try {
    const auto loaded = image::open_image(path);
    (void)image::verify_placement(*loaded);
  } catch (const image::ImageError&) {
    // refused with a message: fine
  }
}

class DamagedImage : public testing::TestWithParam<const char*> {};

TEST_P(DamagedImage, IsReadOrRefusedWhereverItIsCut) {
  const std::string whole = testing_support::read_file(std::string(FIXTURE_DIR) + "/" + GetParam() + "/sites");
  ASSERT_GT(whole.size(), 1000u);
  testing_support::TemporaryFolder folder;
  // The steps run from 1 to 47 of 48, so the cut file is neither empty nor whole. The size check
  // above leaves even the shortest cut some bytes: 1001 * 1 / 48 is 20.
  for (std::size_t step = 1; step < 48; ++step) {
    const std::size_t length = whole.size() * step / 48;
    SCOPED_TRACE(length);
    testing_support::write_file(folder.file("cut"), whole.substr(0, length));
    expect_read_or_refused(folder.file("cut"));
  }
}

TEST_P(DamagedImage, IsReadOrRefusedWithBytesOverwritten) {
  const std::string whole = testing_support::read_file(std::string(FIXTURE_DIR) + "/" + GetParam() + "/sites");
  testing_support::TemporaryFolder folder;
  // The seed is fixed, so each run makes the same damage and a failing variant comes back under
  // the same number. The state carries on from one variant to the next.
  std::uint32_t state = 12345;
  const auto next = [&] { return state = state * 1103515245u + 12345u; };
  for (int variant = 0; variant < 150; ++variant) {
    std::string damaged = whole;
    // The shifts drop the low bits, which repeat soon in a generator of this kind. The new value
    // is drawn before the position, as the right side of an assignment is evaluated first.
    // Positions may coincide, so at most 24 bytes change.
    for (int k = 0; k < 24; ++k) damaged[(next() >> 8) % damaged.size()] = static_cast<char>(next() >> 16);
    SCOPED_TRACE(variant);
    testing_support::write_file(folder.file("damaged"), damaged);
    expect_read_or_refused(folder.file("damaged"));
  }
}

INSTANTIATE_TEST_SUITE_P(BothArchitectures, DamagedImage, testing::Values("i386", "x86_64"));

// Where an ELF file's parts begin, as its header gives them.
struct ElfLayout {
  std::uint64_t header_size, segments, segments_end, sections, sections_end;
};

template <typename Header>
ElfLayout layout_of(const std::string& bytes) {
  // Copied out, as the string's buffer need not be aligned for Header. The bytes must hold a whole
  // header, which the caller's size check ensures.
  Header header;
  std::memcpy(&header, bytes.data(), sizeof header);
  // The entry count is widened before it is multiplied, so the product is 64 bits wide: 9 entries
  // of 32 bytes from offset 52 end at 340.
  return {sizeof header, header.e_phoff, header.e_phoff + std::uint64_t{header.e_phnum} * header.e_phentsize,
          header.e_shoff, header.e_shoff + std::uint64_t{header.e_shnum} * header.e_shentsize};
}

class CutImage : public testing::TestWithParam<const char*> {};

// Cut anywhere, the program is refused as damaged with one line: libelf
// reads what there is and gives the rest as missing, which the verifier
// took for a program without code and reported as rules broken.
TEST_P(CutImage, IsRefusedAsDamagedWhereverItIsCut) {
  const std::string path = std::string(FIXTURE_DIR) + "/" + GetParam();
  const std::string whole = testing_support::read_file(path);
  ASSERT_GT(whole.size(), 1000u);
  const bool wide = whole[EI_CLASS] == ELFCLASS64;
  const ElfLayout layout = wide ? layout_of<Elf64_Ehdr>(whole) : layout_of<Elf32_Ehdr>(whole);
  // With the section headers last, every shortened copy loses part of them, even the one that
  // lacks a single byte.
  ASSERT_EQ(layout.sections_end, whole.size()) << "the section headers are not last";
  struct Cut {
    const char* where;
    std::uint64_t length;
  };
  const Cut cuts[] = {
      {"one byte", 1},
      {"the magic alone", 4},
      {"inside the file header", layout.header_size - 8},
      {"the file header alone", layout.header_size},
      {"inside the program headers", (layout.segments + layout.segments_end) / 2},
      {"after the program headers", layout.segments_end},
      {"half the file", whole.size() / 2},
      {"everything before the section headers", layout.sections},
      {"inside the section headers", (layout.sections + layout.sections_end) / 2},
      {"all but the last byte", whole.size() - 1},
  };
  // The uncut file must not end in the status 3 expected below, or the cuts would prove nothing.
  const auto whole_run = testing_support::run({.argv = {OMBREL, "verify", path}});
  ASSERT_TRUE(whole_run.exit_status == 0 || whole_run.exit_status == 1) << whole_run.describe();
  testing_support::TemporaryFolder folder;
  const std::string cut_path = folder.file("cut");
  for (const auto& cut : cuts) {
    SCOPED_TRACE(std::string(cut.where) + ": " + std::to_string(cut.length) + " bytes");
    testing_support::write_file(cut_path, whole.substr(0, cut.length));
    const auto result = testing_support::run({.argv = {OMBREL, "verify", cut_path}});
    EXPECT_EQ(result.exit_status, 3) << result.describe() << result.out.substr(0, 2000);
    // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
    // reason after it open.
    EXPECT_EQ(result.err.rfind("ombrel: error: cannot read image '" + cut_path + "': ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(CompiledPrograms, CutImage, testing::Values("i386/sites", "x86_64/sites", "i386/cold_twins", "x86_64/cold_twins"),
                         [](const auto& test_info) {
                           // GoogleTest takes only letters, digits and underscores in a test name:
                           // i386/cold_twins becomes i386_cold_twins.
                           std::string name = test_info.param;
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name;
                         });

}  // namespace
