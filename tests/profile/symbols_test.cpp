// A name looked up alone takes less finding than a whole symbol (no line
// table, no module file for an import slot), and must be the whole symbol's
// name wherever the address lies; reading the modules' tables ahead on
// another thread changes no lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/symbol_names.h"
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

namespace short_names {

using ombrel::distinct_short_names;
using ombrel::NameDetail;
using ombrel::shortened_name;

TEST(ShortNames, TemplateArgumentsAndParametersAreElidedAndOperatorsKeptWhole) {
  struct Case {
    const char* full;
    const char* short_form;
    const char* with_parameters;
  };
  const Case cases[] = {
      {"DoWork_with_Files()", "DoWork_with_Files()", "DoWork_with_Files()"},
      {"std::ostream::write(char const*, long)", "std::ostream::write(...)", "std::ostream::write(char const*, long)"},
      {"std::basic_filebuf<char, std::char_traits<char> >::close()", "std::basic_filebuf<...>::close()",
       "std::basic_filebuf<...>::close()"},
      {"void std::__introsort_loop<__gnu_cxx::__normal_iterator<int*, std::vector<int, std::allocator<int> > >, long, "
       "__gnu_cxx::__ops::_Iter_less_iter>(__gnu_cxx::__normal_iterator<int*, std::vector<int, std::allocator<int> > "
       ">, __gnu_cxx::__normal_iterator<int*, std::vector<int, std::allocator<int> > >, long, "
       "__gnu_cxx::__ops::_Iter_less_iter)",
       "void std::__introsort_loop<...>(...)",
       "void std::__introsort_loop<...>(__gnu_cxx::__normal_iterator<...>, __gnu_cxx::__normal_iterator<...>, long, "
       "__gnu_cxx::__ops::_Iter_less_iter)"},
      {"std::thread::_State_impl<std::thread::_Invoker<std::tuple<void (*)(int), int> > >::_M_run()",
       "std::thread::_State_impl<...>::_M_run()", "std::thread::_State_impl<...>::_M_run()"},
      {"std::basic_ostream<char, std::char_traits<char> >& std::operator<< <std::char_traits<char> "
       ">(std::basic_ostream<char, std::char_traits<char> >&, char const*)",
       "std::basic_ostream<...>& std::operator<< <...>(...)",
       "std::basic_ostream<...>& std::operator<< <...>(std::basic_ostream<...>&, char const*)"},
      {"Matrix::operator()(int, int) const", "Matrix::operator()(...) const", "Matrix::operator()(int, int) const"},
      {"bool operator< <int>(Box<int> const&, Box<int> const&)", "bool operator< <...>(...)",
       "bool operator< <...>(Box<...> const&, Box<...> const&)"},
      {"Node::operator->()", "Node::operator->()", "Node::operator->()"},
      // A class local to an operator<: its '<' is not a list the later '>' closes.
      {"Outer::operator<(Inner) const::Local::operator->()", "Outer::operator<(...) const::Local::operator->()",
       "Outer::operator<(Inner) const::Local::operator->()"},
      {"(anonymous namespace)::worker(void*)", "(anonymous namespace)::worker(...)",
       "(anonymous namespace)::worker(void*)"},
      {"main::{lambda(int)#1}::operator()(int) const", "main::{lambda(int)#1}::operator()(...) const",
       "main::{lambda(int)#1}::operator()(int) const"},
      {"f(int) [cold]", "f(...) [cold]", "f(int) [cold]"},
      {"broken<unclosed(", "broken<unclosed(", "broken<unclosed("},
      {"0x401000", "0x401000", "0x401000"},
      {"memcpy", "memcpy", "memcpy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(shortened_name(c.full, NameDetail::Short), c.short_form);
    EXPECT_EQ(shortened_name(c.full, NameDetail::Parameters), c.with_parameters);
    EXPECT_EQ(shortened_name(c.full, NameDetail::Full), c.full);
    // Templates: every template argument kept, only the parameters elided.
    const std::string templates = shortened_name(c.full, NameDetail::Templates);
    EXPECT_EQ(shortened_name(templates, NameDetail::Short), c.short_form);
  }
}

TEST(ShortNames, TwoFunctionsNeverShareAShortName) {
  const std::vector<std::string> names = {
      "sort(std::vector<int, std::allocator<int> >&)",   // overloads: told apart by their parameters
      "sort(std::list<int, std::allocator<int> >&)",
      "Box<int>::size() const",                          // instances: told apart by their arguments
      "Box<long>::size() const",
      "std::vector<int, std::allocator<int> >::push_back(int const&)",  // alone: short
      "pick<int>(std::vector<int, std::allocator<int> >&)",    // told apart by their arguments
      "pick<long>(std::vector<int, std::allocator<int> >&)",
      "put<int>(int)",  // apart in the whole name only; the others by their parameters or arguments
      "put<int>(long)",
      "put<long>(int)",
      "std::vector<int, std::allocator<int> >::push_back(int const&)",  // a repeat is one name
  };
  const auto shown = distinct_short_names(names);
  const std::map<std::string, std::string> expected = {
      {names[0], "sort(std::vector<...>&)"},
      {names[1], "sort(std::list<...>&)"},
      {names[2], "Box<int>::size() const"},
      {names[3], "Box<long>::size() const"},
      {names[4], "std::vector<...>::push_back(...)"},
      {names[5], "pick<int>(...)"},
      {names[6], "pick<long>(...)"},
      {names[7], names[7]},
      {names[8], "put<...>(long)"},
      {names[9], "put<long>(...)"},
  };
  const std::map<std::string, std::string> got(shown.begin(), shown.end());
  EXPECT_EQ(got, expected);
  std::set<std::string> distinct;
  for (const auto& [full, short_form] : shown) EXPECT_TRUE(distinct.insert(short_form).second) << short_form;
}

}  // namespace short_names
