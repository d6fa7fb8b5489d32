// ombrel instrument: inserts the probe sites into a whole program's g++
// assembly, all files in one run, so that a back-stop after a call into
// another file is decided from what the callee contains.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "command.h"
#include "instrument.h"

namespace ombrel {
namespace {

constexpr std::string_view kUsage =
    "--arch i386|x86_64 [--format elf|pe] --out-dir DIR [--list] FILE...\n"
    "  Writes each FILE (g++ -S output) to DIR under its own name, with probe\n"
    "  sites; a name ending in .o (assembly that a build system named as an\n"
    "  object) is written ending in .s instead.\n"
    "  --format the object format the assembly is written for (default elf;\n"
    "           pe: mingw's i386 assembly for a Windows image)\n"
    "  --list   also print every site placed, one per line, and every indirect\n"
    "           jump proven to stay in its function (jump tables, computed goto)";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("input '" + path + "': cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string output_name(const std::string& input) {
  std::string name = std::filesystem::path(input).filename().string();
  if (name.size() > 2 && name.compare(name.size() - 2, 2, ".o") == 0) name.back() = 's';
  return name;
}

int run_instrument(std::span<const std::string> arguments) {
  std::optional<assembly::Architecture> architecture;
  assembly::ObjectFormat format = assembly::ObjectFormat::Elf;
  std::string out_dir;
  bool list = false;
  std::vector<std::string> inputs;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--arch" || a == "--out-dir" || a == "--format") {
      if (i + 1 == arguments.size()) throw UsageError("option '" + a + "': needs a value");
      const std::string& value = arguments[++i];
      if (a == "--out-dir") {
        out_dir = value;
      } else if (a == "--format") {
        const auto named = assembly::object_format_named(value);
        if (!named) throw UsageError("object format '" + value + "': not elf or pe");
        format = *named;
      } else if (!(architecture = assembly::architecture_named(value))) {
        throw UsageError("architecture '" + value + "': not i386 or x86_64");
      }
    } else if (a == "--list") {
      list = true;
    } else if (!a.empty() && a[0] == '-') {
      throw UsageError("option '" + a + "': unknown");
    } else {
      inputs.push_back(a);
    }
  }
  if (!architecture) throw UsageError("option '--arch': required");
  if (format == assembly::ObjectFormat::Pe && *architecture != assembly::Architecture::i386)
    throw UsageError("object format 'pe': only with --arch i386");
  if (out_dir.empty()) throw UsageError("option '--out-dir': required");
  if (inputs.empty()) throw UsageError("input files: none given");

  std::set<std::string> names;
  std::vector<assembly::InputFile> files;
  for (const auto& path : inputs) {
    if (!names.insert(output_name(path)).second)
      throw Failure("input '" + path + "': another input has the same name '" + output_name(path) + "'");
    files.push_back({path, read_file(path)});
  }
  assembly::InstrumentResult result;
  try {
    result = assembly::instrument({*architecture, format}, files);
  } catch (const assembly::AssemblyError& error) {
    throw Failure(error.what());
  }

  std::error_code error;
  std::filesystem::create_directories(out_dir, error);
  if (error) throw Failure("output folder '" + out_dir + "': " + error.message());
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string path = (std::filesystem::path(out_dir) / output_name(inputs[i])).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << result.outputs[i];
    if (!out.flush()) throw Failure("output '" + path + "': cannot be written");
  }

  if (list) {
    for (const auto& site : result.sites) std::cout << site << '\n';
    for (const auto& jump : result.inside_jumps) std::cout << jump << '\n';
  }
  size_t total = 0;
  std::cout << "ombrel instrument: " << inputs.size() << " files;";
  for (SiteKind kind : kAllSiteKinds) {
    std::cout << ' ' << site_kind_name(kind) << ' ' << result.counts[static_cast<size_t>(kind)];
    total += result.counts[static_cast<size_t>(kind)];
  }
  std::cout << '\n';
  if (total == 0) std::cerr << "ombrel: warning: no probe site placed: no function in the input\n";
  return 0;
}

}  // namespace

OMBREL_COMMAND("instrument", "insert probe sites into a program's g++ assembly", kUsage, &run_instrument);

}  // namespace ombrel
