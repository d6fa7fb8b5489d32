// The linker's map as the PE verifier reads it: input sections on one line or
// with a long name on a line of its own, fills and symbol lines, the part
// before the memory map skipped; and which inputs are the toolchain's.
#include <gtest/gtest.h>

#include <string>

#include "linker_map.h"

namespace image = ombrel::image;

namespace {

using image::LinkerMap;

// Shaped as GNU ld 2.40 writes it for a mingw-w64 i686 link (trimmed).
constexpr const char* kMap = R"(Archive member included to satisfy reference by file (symbol)

/usr/lib/gcc/i686-w64-mingw32/12-win32/libgcc.a(_chkstk_ms.o)
                              obj/main.cpp.s.obj (__chkstk_ms)

Discarded input sections

 .text$_ZNKSt5ctypeIcE8do_widenEc
                0x00000000       0x20 obj/other.cpp.s.obj

Memory Configuration

Name             Origin             Length             Attributes
*default*        0x00000000         0xffffffff

Linker script and memory map

                0x00400000                __image_base__ = 0x400000

.text           0x00401000     0x2e54
 *(.init)
 *(.text)
 .text          0x00401000      0x4f0 /usr/lib/gcc/i686-w64-mingw32/12-win32/../../../../i686-w64-mingw32/lib/../lib/crt2u.o
                0x004014c0                _mainCRTStartup
 .text          0x004014f0       0x98 /usr/lib/gcc/i686-w64-mingw32/12-win32/crtbegin.o
 *fill*         0x00401588        0x8 
 .text          0x00401590      0x240 obj/main.cpp.s.obj
                0x00401590                _wmain
 .text$_ZNKSt5ctypeIcE8do_widenEc
                0x004017d0       0x20 obj/main.cpp.s.obj
                0x004017d0                __ZNKSt5ctypeIcE8do_widenEc
 .text          0x004017f0        0x0 obj/empty.cpp.s.obj
 .text          0x004017f0       0x2c /usr/lib/gcc/i686-w64-mingw32/12-win32/libgcc.a(_chkstk_ms.o)
                0x004017f0                ___chkstk_ms
                0x00401820                ___CTOR_LIST__ = .

.data           0x00404000      0x100
 .data          0x00404000       0x10 obj/dir with space/main.cpp.s.obj
)";

// The sample is cut down to the shapes that differ: one-line pieces, a long name whose address and
// size stand on the next line, a path with spaces, and lines that place nothing. The result must
// keep the order of the map.
TEST(LinkerMap, ReadsEachInputSectionWithItsAddressSizeAndInput) {
  const auto map = LinkerMap::parse(kMap);
  struct Expected {
    const char* output;
    const char* input_section;
    std::uint64_t address, size;
    const char* input;
  };
  // Four things in the sample have no row here: the discarded piece of obj/other.cpp.s.obj, which
  // stands before the memory map, the patterns such as *(.text), the fill at 0x401588, and the
  // piece of obj/empty.cpp.s.obj, whose size is 0.
  const Expected expected[] = {
      {".text", ".text", 0x401000, 0x4f0,
       "/usr/lib/gcc/i686-w64-mingw32/12-win32/../../../../i686-w64-mingw32/lib/../lib/crt2u.o"},
      {".text", ".text", 0x4014f0, 0x98, "/usr/lib/gcc/i686-w64-mingw32/12-win32/crtbegin.o"},
      {".text", ".text", 0x401590, 0x240, "obj/main.cpp.s.obj"},
      {".text", ".text$_ZNKSt5ctypeIcE8do_widenEc", 0x4017d0, 0x20, "obj/main.cpp.s.obj"},
      {".text", ".text", 0x4017f0, 0x2c, "/usr/lib/gcc/i686-w64-mingw32/12-win32/libgcc.a(_chkstk_ms.o)"},
      {".data", ".data", 0x404000, 0x10, "obj/dir with space/main.cpp.s.obj"},
  };
  // This has to stop the test on a mismatch, because the loop indexes both lists by the same i and
  // a shorter list would be read past its end.
  ASSERT_EQ(map.contributions().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto& piece = map.contributions()[i];
    EXPECT_EQ(piece.output_section, expected[i].output);
    EXPECT_EQ(piece.input_section, expected[i].input_section);
    EXPECT_EQ(piece.address, expected[i].address);
    EXPECT_EQ(piece.size, expected[i].size);
    EXPECT_EQ(piece.input, expected[i].input);
  }
}

// A piece covers its address up to, but not including, address plus size, so the probes sit on
// both sides of the edges. An address that no piece covers gives a null pointer.
TEST(LinkerMap, FindsTheInputThatCoversAnAddress) {
  const auto map = LinkerMap::parse(kMap);
  EXPECT_EQ(map.at(0x400fff), nullptr);
  ASSERT_NE(map.at(0x401000), nullptr);
  // The last byte of the first piece: 0x401000 + 0x4f0 = 0x4014f0, which is already the start of
  // crtbegin.o.
  EXPECT_EQ(map.at(0x4014ef)->address, 0x401000u);
  // The piece of crtbegin.o ends here, as 0x4014f0 + 0x98 = 0x401588, and the next one starts 8
  // bytes later at 0x401590.
  EXPECT_EQ(map.at(0x401588), nullptr);  // the fill between two inputs
  EXPECT_EQ(map.at(0x4017d0)->input_section, ".text$_ZNKSt5ctypeIcE8do_widenEc");
  // Two pieces are placed at 0x4017f0, one of them empty; the one with bytes has to answer. It
  // ends at 0x4017f0 + 0x2c = 0x40181c, so this is its last byte and the next line is one past it.
  EXPECT_EQ(map.at(0x40181b)->address, 0x4017f0u);
  EXPECT_EQ(map.at(0x40181c), nullptr);
}

// Both lines with an equals sign, __image_base__ and ___CTOR_LIST__, must stay out. The others
// come in the order of the map, each with its own address and not that of its piece.
TEST(LinkerMap, ListsThePlacedSymbolsButNotAssignments) {
  const auto map = LinkerMap::parse(kMap);
  const std::vector<std::pair<std::string, std::uint64_t>> expected{
      {"_mainCRTStartup", 0x4014c0}, {"_wmain", 0x401590}, {"__ZNKSt5ctypeIcE8do_widenEc", 0x4017d0},
      {"___chkstk_ms", 0x4017f0}};
  EXPECT_EQ(map.symbols(), expected);
}

// Text that does not fit gives an empty list and no exception. The four inputs are an empty text,
// a memory map with no lines, a section line without the heading before it, and lines after the
// heading with a bad number or with no size and input.
TEST(LinkerMap, TextOfAnotherKindYieldsNothing) {
  for (const char* text : {"", "Linker script and memory map\n", "not a map\n.text 0x1 0x2 a.o\n",
                           "Linker script and memory map\n .text 0xZZ 0x10 a.o\n .text 0x10\n"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(LinkerMap::parse(text).contributions().empty());
  }
}

// The name of an archive member keeps its archive in front, and a backslash ends a folder just as
// a slash does. The last two inputs guard against too loose a match: "crt" at the start of a
// folder or of an object's own name does not make it the toolchain's.
TEST(LinkerMap, TellsTheToolchainsInputsFromTheProgramsAndNamesThem) {
  struct Case {
    const char* input;
    bool toolchain;
    const char* name;
  };
  const Case cases[] = {
      {"/usr/lib/gcc/i686-w64-mingw32/12-win32/libgcc.a(_chkstk_ms.o)", true, "libgcc.a(_chkstk_ms.o)"},
      {"/usr/i686-w64-mingw32/lib/libkernel32.a(libkernel32s01478.o)", true, "libkernel32.a(libkernel32s01478.o)"},
      {"/usr/i686-w64-mingw32/lib/../lib/crt2u.o", true, "crt2u.o"},
      {"/usr/lib/gcc/i686-w64-mingw32/12-win32/crtbegin.o", true, "crtbegin.o"},
      {"/usr/i686-w64-mingw32/lib/dllcrt2.o", true, "dllcrt2.o"},
      {"driver/CMakeFiles/threeworkers.dir/threeworkers.ombrel/main.cpp.s.obj", false, "main.cpp.s.obj"},
      {"crtools/parse.o", false, "parse.o"},
      {"C:\\build\\crt_helpers.obj", false, "crt_helpers.obj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(image::toolchain_input(c.input), c.toolchain);
    EXPECT_EQ(image::input_name(c.input), c.name);
  }
}

}  // namespace
