// The manual pages and shell completions of every command, made of their
// option tables (common/option_pages.h); the build writes the pages and
// the scripts with these, and `make install` puts them in place.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "command.h"
#include "common/option_pages.h"

#ifndef OMBREL_VERSION
#define OMBREL_VERSION "0.0.0"
#endif

namespace ombrel {
namespace {

std::vector<options::Documented> documented() {
  std::vector<options::Documented> all;
  for (const auto& command : commands()) {
    all.push_back({std::string(command.name), std::string(command.summary), &option_table(command)});
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return all;
}

// Written whole under a temporary name, then renamed: a page or script is
// never seen half-written.
void write_whole(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw Failure("output '" + path.string() + "': " + std::strerror(errno));
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) throw Failure("output '" + path.string() + "': " + error.message());
}

}  // namespace

int write_manual_pages(std::span<const std::string> arguments) {
  if (arguments.size() != 1) throw Failure("--manual-pages: expected one folder to write the pages into", kUsage);
  const std::filesystem::path folder(arguments[0]);
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    throw Failure("--manual-pages '" + arguments[0] + "': not a folder", kUsage);
  }
  const auto all = documented();
  write_whole(folder / "ombrel.1", options::overview_page(all, OMBREL_VERSION));
  for (const auto& command : all) {
    write_whole(folder / ("ombrel-" + command.name + ".1"), options::manual_page(command, OMBREL_VERSION));
  }
  return kSuccess;
}

int print_completion(std::span<const std::string> arguments) {
  if (arguments.empty() || arguments.size() > 2 || (arguments[0] != "bash" && arguments[0] != "zsh")) {
    throw Failure("--completion '" + (arguments.empty() ? std::string() : arguments[0]) +
                      "': expected bash or zsh, and maybe a file to write",
                  kUsage);
  }
  const auto all = documented();
  const std::string script = arguments[0] == "bash" ? options::bash_completion(all) : options::zsh_completion(all);
  if (arguments.size() == 2) {
    write_whole(arguments[1], script);
    return kSuccess;
  }
  std::cout << script;
  return std::cout.flush() ? kSuccess : kFailed;
}

}  // namespace ombrel
