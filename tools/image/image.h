// A linked executable as the verifier sees it: code and data by run-time
// address, the functions its symbol table names, what its pointer-sized slots
// hold once the loader has run, and where its exception tables enter code.
// The interface knows no file format; ELF is one implementation of it, and a
// PE reader only has to answer the same questions.
#pragma once

#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "architecture.h"
#include "probes/probe_kinds.h"
#include "hex.h"

namespace ombrel::image {

// Thrown for a file that cannot be read as an image at all. The text follows
// the tool's error format: <what> '<value>': <cause>.
struct ImageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using ombrel::Architecture;
using ombrel::architecture_name;

struct Section {
  std::string name;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  bool executable = false;
  bool writable = false;
  std::vector<std::uint8_t> bytes;  // empty when the section occupies no file space
};

struct FunctionSymbol {
  std::string name;  // as the symbol table spells it (mangled)
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  bool global = false;
  std::string section;
  // A file-local symbol's translation unit: the symbol table lists each
  // object's local symbols after a file symbol of its own, so two files'
  // same-named static functions (and their cold parts) stay apart. -1 for a
  // global symbol; `unit_name` is the file symbol's text (may be empty).
  int unit = -1;
  std::string unit_name;
  bool weak = false;  // ELF STB_WEAK: one of several copies, the others linked away
};

// A data object the symbol table names (a label-address array of a
// computed goto, for example).
struct DataSymbol {
  std::string name;
  std::uint64_t address = 0;
  std::uint64_t size = 0;
};

// What a pointer-sized word of the image holds at run time.
struct SlotValue {
  enum class Kind { ImportedFunction, Address };
  Kind kind = Kind::Address;
  std::string import;         // ImportedFunction: the name the loader binds
  std::uint64_t address = 0;  // Address: an address inside this image
};

struct CodeOrigin {
  enum class Kind {
    Unknown,        // the image has no compile units: nothing is known
    CompileUnit,    // a compile unit's ranges cover the address
    NoCompileUnit,  // the image has compile units, none of them covers it
  };
  Kind kind = Kind::Unknown;
  std::string unit;  // CompileUnit: the unit's name (its source file)
};

// A place where the exception machinery enters code by itself (a landing pad),
// with the start of the code range whose table lists it.
struct HandlerEntry {
  std::uint64_t address = 0;
  std::uint64_t range_start = 0;
};

class Image {
 public:
  virtual ~Image() = default;

  virtual Architecture architecture() const = 0;
  virtual std::string format_name() const = 0;
  virtual const std::vector<Section>& sections() const = 0;
  virtual const std::vector<FunctionSymbol>& function_symbols() const = 0;
  // The run-time content of the word at `address`, if the image fixes it:
  // an import slot, a relocated address, or a constant of an image that is
  // loaded where it was linked. Nothing for a word the image leaves open.
  virtual std::optional<SlotValue> slot(std::uint64_t address) const = 0;
  // The code stubs that forward to an import (lazy-binding tables).
  virtual std::optional<std::string> import_stub(std::uint64_t address) const = 0;
  // A stub that forwards to a function of this image (a shared library's
  // call of its own interposable function): where it leads.
  virtual std::optional<std::uint64_t> forwarding_stub(std::uint64_t) const { return std::nullopt; }
  virtual std::vector<std::string> imported_names() const = 0;
  virtual std::vector<HandlerEntry> handler_entries() const = 0;
  // The image's identity as its build recorded it, lower-case hex; empty if none.
  virtual std::string build_id() const = 0;
  // Whether the toolchain's start-up code is what this function is, by the
  // names the C runtime gives it: the answer for an image without debug
  // information, where code_origin() knows nothing.
  virtual std::optional<std::string> startup_code(const FunctionSymbol& function) const = 0;
  // What the debug information says about where the code at `address` came
  // from: a compile unit of the program, or none at all (code linked in from
  // a library built without it, such as libgcc.a's helpers and the C
  // runtime's start files).
  virtual CodeOrigin code_origin(std::uint64_t address) const = 0;
  // The functions and cold parts that instrumented files say they define
  // (their function lists, kept by the link), each with the number of files
  // that define one of that name, or null when the image has none: with
  // code_origin() the answer to what the program built, and the only one
  // without debug information.
  virtual const std::map<std::string, unsigned>* built_functions() const { return nullptr; }
  // The data object that covers `address`, if the symbol table names one.
  virtual std::optional<DataSymbol> data_object_at(std::uint64_t address) const = 0;

  unsigned pointer_size() const { return architecture() == Architecture::i386 ? 4 : 8; }
  const Section* section_at(std::uint64_t address) const;
  // `size` bytes of file content at `address`, or an empty span when any of
  // them lies outside a section's file content.
  std::span<const std::uint8_t> bytes_at(std::uint64_t address, std::uint64_t size) const;
};

std::unique_ptr<Image> open_image(const std::string& path);

// The build id of the image file at `path`, as its Image::build_id() spells
// it, "" when it has none; nothing when the path is not a readable regular
// ELF or PE file. Only what leads to the id is read (an ELF file's notes, a
// PE image's headers, section table and CodeView record), so that a module
// search may ask it of any file a trace names, of any size.
std::optional<std::string> read_build_id(const std::string& path);

using ombrel::hex;

}  // namespace ombrel::image
