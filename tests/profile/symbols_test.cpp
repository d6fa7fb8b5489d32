// A name looked up alone takes less finding than a whole symbol (no line
// table, no module file for an import slot), and must be the whole symbol's
// name wherever the address lies; reading the modules' tables ahead on
// another thread changes no lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "symbols.h"

namespace {

using namespace ombrel::profile;

TEST(Symbols, ANameAloneIsTheWholeSymbolsNameAtEveryAddress) {
  const uint64_t helper_bias = 0x7000'0000;
  std::vector<ModuleInfo> modules = {
      {"/opt/app/program", 0, 0, 0, "", std::string(MODULES) + "/program"},
      {"/opt/app/libhelper.so", 0, 0, helper_bias, "", std::string(MODULES) + "/libhelper.so"},
      {"/opt/app/libgone.so", 0x6000'0000, 0x6000'1000, 0x6000'0000, "", ""},  // its file not found
  };
  // An import the loader resolved into the helper, named otherwise than its
  // symbol there, and one at an address no module holds.
  const std::vector<ImportSlot> imports = {{helper_bias + 0x1000, "_Z11helper_workv"}, {0x10, "longjmp"}};
  const ModuleSymbolizer symbols(modules, imports);

  std::vector<uint64_t> addresses = {0, 0x10, 0x20, 0x6000'0010, helper_bias + 0x1000, ~uint64_t{0}};
  for (uint64_t a = 0x400ff0; a < 0x401480; a += 0x8) addresses.push_back(a);
  for (uint64_t a = helper_bias + 0xff0; a < helper_bias + 0x1040; a += 0x4) addresses.push_back(a);
  size_t from_symbols = 0;
  for (const uint64_t address : addresses) {
    SCOPED_TRACE(hex_address(address));
    const Symbol whole = symbols.lookup(address);
    EXPECT_EQ(symbols.name(address), whole.name);
    from_symbols += !whole.file.empty();
  }
  // The addresses cover what each way finds: imports, symbols with their
  // source lines, offsets into them, and addresses no module holds.
  EXPECT_EQ(symbols.name(helper_bias + 0x1000), "helper_work()");
  EXPECT_EQ(symbols.name(0x10), "longjmp");
  EXPECT_EQ(symbols.name(0x401000), "main");
  EXPECT_EQ(symbols.name(0x401104), "Thread_no_1+0x4");
  EXPECT_EQ(symbols.name(0x20), "0x20");
  EXPECT_GT(from_symbols, 0u);
}

// A preload running while other threads look addresses up (as the
// builder's parts and the report do), or stopped before it got far, leaves
// every lookup what a symbolizer without one gives.
TEST(Symbols, APreloadChangesNoLookupWhileItRunsOrOnceStopped) {
  const uint64_t helper_bias = 0x7000'0000;
  const std::vector<ModuleInfo> modules = {
      {"/opt/app/program", 0, 0, 0, "", std::string(MODULES) + "/program"},
      {"/opt/app/libhelper.so", 0, 0, helper_bias, "", std::string(MODULES) + "/libhelper.so"},
      {"/opt/app/libgone.so", 0x6000'0000, 0x6000'1000, 0x6000'0000, "", ""},
  };
  const std::vector<ImportSlot> imports = {{helper_bias + 0x1000, "_Z11helper_workv"}};
  std::vector<uint64_t> addresses = {0x20, 0x6000'0010};
  for (uint64_t a = 0x400ff0; a < 0x401480; a += 0x8) addresses.push_back(a);
  for (uint64_t a = helper_bias + 0xff0; a < helper_bias + 0x1040; a += 0x4) addresses.push_back(a);
  const auto text = [](const Symbol& s) {
    return s.name + " " + s.file + ":" + std::to_string(s.line) + " " + s.module + "@" + hex_address(s.module_start);
  };
  std::vector<std::string> want, want_names;
  {
    const ModuleSymbolizer alone(modules, imports);
    for (const uint64_t address : addresses) {
      want.push_back(text(alone.lookup(address)));
      want_names.push_back(alone.name(address));
    }
  }
  // The program's and the helper's symbols with their source lines are in
  // the comparison.
  for (const std::string shown : {"Thread_no_1 /", "program.S:11 ", "helper_work() /"}) {
    EXPECT_TRUE(std::any_of(want.begin(), want.end(), [&](const std::string& w) { return w.find(shown) != std::string::npos; }))
        << shown;
  }

  for (const bool stopped : {false, true}) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(std::string(stopped ? "stopped" : "running") + ", round " + std::to_string(round));
      const ModuleSymbolizer symbols(modules, imports);
      auto preload = preload_symbols(symbols, 0);
      ASSERT_TRUE(preload.joinable());
      if (stopped) preload = {};
      // Names alone on one thread, whole symbols on another, from opposite ends.
      std::vector<std::string> names(addresses.size()), whole(addresses.size());
      std::thread namer([&] {
        for (size_t i = addresses.size(); i-- > 0;) names[i] = symbols.name(addresses[i]);
      });
      for (size_t i = 0; i < addresses.size(); ++i) whole[i] = text(symbols.lookup(addresses[i]));
      namer.join();
      preload = {};
      for (size_t i = 0; i < addresses.size(); ++i) {
        EXPECT_EQ(whole[i], want[i]) << hex_address(addresses[i]);
        EXPECT_EQ(names[i], want_names[i]) << hex_address(addresses[i]);
      }
    }
  }
}

}  // namespace
