// The exception-table readers on hand-made bytes: landing pads in each
// encoding the call-site tables use, and refusal of every cut-short or
// unknown table rather than a read past its end.
#include <gtest/gtest.h>

#include <vector>

#include "exception_tables.h"
#include "image.h"

namespace image = ombrel::image;

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kFunction = 0x8049000;

struct LsdaCase {
  const char* what;
  Bytes bytes;
  std::vector<std::uint64_t> pads;
};

TEST(LandingPads, AreReadInEveryEncodingTheCallSiteTablesUse) {
  const LsdaCase cases[] = {
      {"uleb128 entries; a zero pad is no pad",
       {0xff, 0xff, 0x01, 8, /*start*/ 0x04, /*len*/ 0x10, /*pad*/ 0x00, 0, 0x14, 0x05, 0x40, 0},
       {kFunction + 0x40}},
      {"a pad listed twice counts once",
       {0xff, 0xff, 0x01, 8, 0x00, 0x04, 0x30, 0, 0x04, 0x04, 0x30, 1},
       {kFunction + 0x30}},
      {"a multi-byte uleb128 pad offset",
       {0xff, 0xff, 0x01, 5, 0x00, 0x04, 0x80, 0x02, 0},
       {kFunction + 0x100}},
      {"udata4 entries after a type table offset",
       {0xff, 0x9b, 0x02, 0x03, 13, 0, 0, 0, 0, 8, 0, 0, 0, 0x20, 0x01, 0, 0, 1},
       {kFunction + 0x120}},
      {"an explicit landing-pad base",
       {0x00, 0x00, 0x50, 0x00, 0x00, 0xff, 0x01, 4, 0x00, 0x04, 0x08, 0},
       {0x5008}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(image::parse_landing_pads(c.bytes, 0x804a000, kFunction, 4), c.pads);
  }
}

TEST(LandingPads, EveryCutShortTableIsRefused) {
  const Bytes whole = {0xff, 0x9b, 0x02, 0x03, 13, 0, 0, 0, 0, 8, 0, 0, 0, 0x20, 0x01, 0, 0, 1};
  ASSERT_NO_THROW(image::parse_landing_pads(whole, 0x1000, kFunction, 4));
  for (std::size_t length = 0; length < whole.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(length));
    EXPECT_THROW(image::parse_landing_pads(prefix, 0x1000, kFunction, 4), image::ImageError);
  }
}

TEST(LandingPads, UnknownOrUnsupportedEncodingsAreRefused) {
  const Bytes cases[] = {
      {0xff, 0xff, 0x07, 4, 0, 4, 8, 0},              // no such number format
      {0x30, 0, 0, 0, 0, 0xff, 0x01, 4, 0, 4, 8, 0},  // data-relative base: unknown here
      {0xff, 0xff, 0x01, 3, 0, 4, 8, 0},              // an entry runs past its table
      {0xff, 0xff, 0x01, 4, 0, 4, 0x80, 0x80},        // a LEB128 cut off by the section
  };
  for (const auto& bytes : cases) {
    EXPECT_THROW(image::parse_landing_pads(bytes, 0x1000, kFunction, 4), image::ImageError);
  }
}

// .eh_frame with one CIE (augmentation "zPLR") and one FDE, as GCC writes
// it for position-independent code: pc-relative signed 4-byte pointers.
class FrameBuilder {
 public:
  static constexpr std::uint64_t kSection = 0x2000;
  Bytes bytes;

  void u8(std::uint8_t v) { bytes.push_back(v); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void pcrel(std::uint64_t target) { u32(static_cast<std::uint32_t>(target - (kSection + bytes.size()))); }
  void patch_length(std::size_t at) {
    const auto length = static_cast<std::uint32_t>(bytes.size() - at - 4);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }

  static Bytes build(std::uint64_t begin, std::uint32_t range, std::uint64_t lsda) {
    FrameBuilder b;
    b.u32(0);
    b.u32(0);  // CIE id
    b.u8(1);
    for (char c : std::string("zPLR")) b.u8(static_cast<std::uint8_t>(c));
    b.u8(0);
    b.u8(1);     // code alignment
    b.u8(0x78);  // data alignment -8
    b.u8(16);    // return address register
    b.u8(7);     // augmentation data length
    b.u8(0x9b);
    b.pcrel(0x9000);  // personality (indirect, not followed)
    b.u8(0x1b);
    b.u8(0x1b);
    b.patch_length(0);
    const std::size_t fde = b.bytes.size();
    b.u32(0);
    b.u32(static_cast<std::uint32_t>(b.bytes.size()));  // back to the CIE at 0
    b.pcrel(begin);
    b.u32(range);
    b.u8(4);
    b.pcrel(lsda);
    b.patch_length(fde);
    b.u32(0);  // terminator
    return b.bytes;
  }
};

TEST(FrameDescriptions, GiveTheCodeRangeAndItsLanguageSpecificData) {
  const Bytes frames = FrameBuilder::build(0x1130, 0x42, 0x3010);
  const auto fdes = image::parse_eh_frame(frames, FrameBuilder::kSection, 8);
  ASSERT_EQ(fdes.size(), 1u);
  EXPECT_EQ(fdes[0].begin, 0x1130u);
  EXPECT_EQ(fdes[0].end, 0x1172u);
  EXPECT_EQ(fdes[0].lsda, std::optional<std::uint64_t>(0x3010));
}

TEST(FrameDescriptions, ACutShortOrMisdirectedEntryIsRefused) {
  const Bytes frames = FrameBuilder::build(0x1130, 0x42, 0x3010);
  const std::size_t terminator = frames.size() - 4;
  const std::size_t cie_end = 4 + frames[0];  // a cut between the two entries leaves a whole table
  for (std::size_t length = 1; length < terminator; ++length) {
    if (length == cie_end) continue;
    SCOPED_TRACE(length);
    const Bytes prefix(frames.begin(), frames.begin() + static_cast<long>(length));
    EXPECT_THROW(image::parse_eh_frame(prefix, FrameBuilder::kSection, 8), image::ImageError);
  }
  Bytes misdirected = frames;
  misdirected[0x1c + 4] = 0xf0;  // the FDE's CIE pointer reaches before the section
  EXPECT_THROW(image::parse_eh_frame(misdirected, FrameBuilder::kSection, 8), image::ImageError);
}

// An FDE whose length is too short for the fields it holds: they are read
// past its end, and a bounds check as `length > end - position` wraps and
// passes. The bytes at the shortened end are zero, so the walk over the
// section reads them as its terminator: only the entry's own checks see it.
TEST(FrameDescriptions, AnFdeShorterThanItsFieldsIsRefused) {
  const std::size_t fde = 4 + FrameBuilder::build(0, 0, 0)[0];
  struct Case {
    const char* what;
    std::uint64_t begin;
    std::uint32_t range;
    std::uint32_t length;  // the shortened length, counted from the CIE pointer
  };
  const Case cases[] = {
      // begin is pc-relative: this address encodes as zero bytes
      {"holding only its CIE pointer", FrameBuilder::kSection + fde + 8, 0x42, 4},
      {"ending before its code range's length", 0x1130, 0, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes frames = FrameBuilder::build(c.begin, c.range, 0x3010);
    ASSERT_NO_THROW(image::parse_eh_frame(frames, FrameBuilder::kSection, 8));
    for (int i = 0; i < 4; ++i) frames[fde + i] = static_cast<std::uint8_t>(c.length >> (8 * i));
    EXPECT_THROW(image::parse_eh_frame(frames, FrameBuilder::kSection, 8), image::ImageError);
  }
}

// The walk from .eh_frame to the landing pads, over an image of any format:
// only its sections are asked for.
class SectionsOnly final : public image::Image {
 public:
  explicit SectionsOnly(std::vector<image::Section> sections) : sections_(std::move(sections)) {}
  image::Architecture architecture() const override { return image::Architecture::x86_64; }
  std::string format_name() const override { return "sections only"; }
  const std::vector<image::Section>& sections() const override { return sections_; }
  const std::vector<image::FunctionSymbol>& function_symbols() const override { return functions_; }
  std::optional<image::SlotValue> slot(std::uint64_t) const override { return std::nullopt; }
  std::optional<std::string> import_stub(std::uint64_t) const override { return std::nullopt; }
  std::vector<std::string> imported_names() const override { return {}; }
  std::vector<image::HandlerEntry> handler_entries() const override { return {}; }
  std::string build_id() const override { return ""; }
  std::optional<std::string> startup_code(const image::FunctionSymbol&) const override { return std::nullopt; }
  image::CodeOrigin code_origin(std::uint64_t) const override { return {}; }
  std::optional<image::DataSymbol> data_object_at(std::uint64_t) const override { return std::nullopt; }

 private:
  std::vector<image::Section> sections_;
  std::vector<image::FunctionSymbol> functions_;
};

TEST(HandlerEntries, AreTheLandingPadsOfEveryFrameWithATableAndRefuseATableOutsideTheImage) {
  constexpr std::uint64_t kTable = 0x3000;
  // One call site whose pad is 0x40 into the function (uleb128 entries), in
  // a section that holds fewer bytes in the file than it spans.
  const Bytes table = {0xff, 0xff, 0x01, 4, 0x00, 0x04, 0x40, 0};
  const auto sections = [&](std::uint64_t lsda) {
    return std::vector<image::Section>{
        {".eh_frame", FrameBuilder::kSection, 0x100, false, false, FrameBuilder::build(0x1130, 0x42, lsda)},
        {".gcc_except_table", kTable, 0x100, false, false, table}};
  };
  const auto found = image::read_handler_entries(SectionsOnly(sections(kTable)), "prog");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].address, 0x1130u + 0x40);
  EXPECT_EQ(found[0].range_start, 0x1130u);

  for (const std::uint64_t outside : {kTable + table.size(), std::uint64_t{0x9000}}) {
    SCOPED_TRACE(outside);
    try {
      (void)image::read_handler_entries(SectionsOnly(sections(outside)), "prog");
      ADD_FAILURE() << "read a table outside the image";
    } catch (const image::ImageError& error) {
      EXPECT_EQ(std::string(error.what()), "cannot read image 'prog': the exception table of the FDE for 0x1130 at " +
                                               ombrel::hex(outside) + " lies outside the image");
    }
  }
}

}  // namespace
