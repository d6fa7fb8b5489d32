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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure("input '" + path + "': cannot be read", kInputDamaged);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the name that an input gets in the output folder. Folders are dropped, so
// "build/x.cpp.obj" becomes "x.cpp.obj", then "x.cpp.o", then "x.cpp.s"; a name such as "x.s"
// stays as it is. Both the check for duplicates and the writing loop use it, so they agree on the
// name.
std::string output_name(const std::string& input) {
  std::string name = std::filesystem::path(input).filename().string();
  // CMake names the compiler's -S output as an object: x.cpp.o, or x.cpp.obj
  // on Windows; either becomes x.cpp.s.
  if (name.ends_with(".obj")) name.resize(name.size() - 2);
  // The size check leaves a file named just ".o" alone, as it has no stem.
  if (name.size() > 2 && name.ends_with(".o")) name.back() = 's';
  return name;
}

struct InstrumentArguments {
  std::string architecture, out_dir;
  // Holds when --format isn't given, since that option, unlike --arch, isn't required.
  std::string format = "elf";
  bool list = false;
  std::vector<std::string> inputs;
};

void instrument_options(CLI::App& table, InstrumentArguments& arguments) {
  table.description(
      "Writes each FILE (g++ -S output) to DIR under its own name, with probe sites; a name ending in .o "
      "(assembly that a build system named as an object) is written ending in .s instead. All files of a "
      "program go in one run, so that a back-stop after a call into another file is decided from what the "
      "callee contains. Prints the sites placed per kind.");
  options::positionals(table, "FILE", arguments.inputs, "the program's assembly files, all of them");
  options::choice(table, "--arch", arguments.architecture, {"i386", "x86_64"}, "the architecture of the assembly")
      ->required();
  options::choice(table, "--format", arguments.format, {"elf", "pe"},
                  "the object format the assembly is written for: elf (default), or pe for mingw's i386 "
                  "assembly of a Windows image");
  options::text(table, "--out-dir", arguments.out_dir, "DIR", "the folder to write to (made if missing)")->required();
  options::flag(table, "--list", arguments.list,
                "also print every site placed, one per line, and every indirect jump proven to stay in its "
                "function (jump tables, computed goto)");
}

int run_instrument(const InstrumentArguments& arguments) {
  const auto architecture = assembly::architecture_named(arguments.architecture);
  const auto format = assembly::object_format_named(arguments.format);
  if (*format == assembly::ObjectFormat::Pe && *architecture != assembly::Architecture::i386)
    throw UsageError("object format 'pe': only with --arch i386");
  const std::string& out_dir = arguments.out_dir;
  const bool list = arguments.list;
  const std::vector<std::string>& inputs = arguments.inputs;

  std::set<std::string> names;
  std::vector<assembly::InputFile> files;
  for (const auto& path : inputs) {
    if (!names.insert(output_name(path)).second)
      throw Failure("input '" + path + "': another input has the same name '" + output_name(path) + "'", kUsage);
    files.push_back({path, read_file(path)});
  }
  assembly::InstrumentResult result;
  try {
    result = assembly::instrument({*architecture, *format}, std::move(files), {.describe = list});
  } catch (const assembly::AssemblyError& error) {
    throw Failure(error.what(), kInputDamaged);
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
    for (const auto& site : result.sites) std::cout << printable(site) << '\n';
    for (const auto& jump : result.inside_jumps) std::cout << printable(jump) << '\n';
  }
  size_t total = 0;
  std::cout << "ombrel instrument: " << inputs.size() << " files;";
  for (probes::Kind kind : probes::kAllKinds) {
    std::cout << ' ' << probes::site_word(kind) << ' ' << result.counts[probes::index(kind)];
    total += result.counts[probes::index(kind)];
  }
  std::cout << '\n';
  if (total == 0) std::cerr << "ombrel: warning: no probe site placed: no function in the input\n";
  return kSuccess;
}

}  // namespace

OMBREL_COMMAND_WITH_OPTIONS("instrument", "insert probe sites into a program's g++ assembly", instrument_options,
                            run_instrument);

}  // namespace ombrel
