// Damaged images: cut short or with bytes overwritten, each either reads and
// verifies or is refused with an ImageError, never a crash or another error.
#include <gtest/gtest.h>

#include <string>

#include "image.h"
#include "placement_rules.h"
#include "subprocess.h"

namespace {

// Catches ImageError alone: any other exception leaves the function and fails the test, and a
// crash ends the test program. The verification result is dropped, since only the way the call
// ends matters here.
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
  // Tries 47 cuts, leaving out the empty file and the whole one. With 1001 bytes the first cut
  // keeps 20 and the last 980.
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
  std::uint32_t state = 12345;
  const auto next = [&] { return state = state * 1103515245u + 12345u; };
  for (int variant = 0; variant < 150; ++variant) {
    std::string damaged = whole;
    // The byte value is drawn before the offset, as C++17 orders an assignment. The shifts drop
    // the low bits, which repeat with short periods when the arithmetic wraps at 2^32. Offsets may
    // coincide, so at most 24 bytes change.
    for (int k = 0; k < 24; ++k) damaged[(next() >> 8) % damaged.size()] = static_cast<char>(next() >> 16);
    SCOPED_TRACE(variant);
    testing_support::write_file(folder.file("damaged"), damaged);
    expect_read_or_refused(folder.file("damaged"));
  }
}

INSTANTIATE_TEST_SUITE_P(BothArchitectures, DamagedImage, testing::Values("i386", "x86_64"));

}  // namespace
