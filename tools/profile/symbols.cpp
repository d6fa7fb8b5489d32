#include "symbols.h"

#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "common/hex.h"
#include "common/symbol_names.h"
#include "pe_debug_elf.h"
#include "pe_image.h"

namespace ombrel::profile {

// Mangled names only: the demangler also reads a bare C name such as "i" as
// a type ("int").
std::string demangle(const std::string& name) { return name.rfind("_Z", 0) == 0 ? readable_name(name) : name; }

std::string hex_address(uint64_t address) { return ombrel::hex(address); }

Symbol TableSymbolizer::lookup(uint64_t address) const {
  const auto it = table_.find(address);
  if (it != table_.end()) return it->second;
  return Symbol{hex_address(address), {}, 0, {}, 0};
}

// One module's symbol and line tables. libdwfl places an ET_DYN file at
// bias 0, so file addresses are what it looks up.
struct ModuleSymbolizer::Elf {
  Dwfl* dwfl = nullptr;
  Dwfl_Module* module = nullptr;
  ~Elf() {
    if (dwfl) dwfl_end(dwfl);
  }
};

namespace {

const Dwfl_Callbacks offline_callbacks = {
    .find_elf = dwfl_build_id_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

std::unique_ptr<ModuleSymbolizer::Elf> open_elf(const std::string& path) {
  auto elf = std::make_unique<ModuleSymbolizer::Elf>();
  // The path comes from an untrusted trace: a FIFO or a device must not
  // block or feed the reader forever.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return elf;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return elf;
  }
  // A PE image (a trace recorded on Windows) carries DWARF that libdw reads
  // once the image is presented to it as an ELF file at the image's own
  // addresses, which is what a PE module's load bias is taken from.
  char magic[2] = {};
  if (pread(fd, magic, sizeof magic, 0) == sizeof magic && magic[0] == 'M' && magic[1] == 'Z') {
    close(fd);
    try {
      fd = image::debug_elf_descriptor(*image::open_pe_image(path, image::PeContents::Symbols));
    } catch (const image::ImageError&) {
      return elf;
    }
  }
  elf->dwfl = dwfl_begin(&offline_callbacks);
  // dwfl_report_elf takes the descriptor over when it succeeds.
  if (elf->dwfl) elf->module = dwfl_report_elf(elf->dwfl, path.c_str(), path.c_str(), fd, 0, false);
  if (elf->dwfl) dwfl_report_end(elf->dwfl, nullptr, nullptr);
  if (!elf->module) close(fd);
  return elf;
}

}  // namespace

ModuleSymbolizer::ModuleSymbolizer(std::vector<ModuleInfo> modules, std::vector<ImportSlot> imports) {
  // Modules recorded without their extent get it from their files' segments;
  // one whose file was not found has none and so holds no address: better a
  // bare address than a neighbour's name with an offset far outside it.
  std::vector<std::pair<ModuleInfo, std::unique_ptr<Elf>>> opened;
  for (auto& module : modules) {
    std::unique_ptr<Elf> elf;
    if (module.end == 0 && !module.file.empty()) {
      elf = open_elf(module.file);
      Dwarf_Addr low = 0, high = 0;
      if (elf->module && dwfl_module_info(elf->module, nullptr, &low, &high, nullptr, nullptr, nullptr, nullptr)) {
        module.start = module.bias + low;
        module.end = module.bias + high;
      }
    }
    opened.emplace_back(std::move(module), std::move(elf));
  }
  std::stable_sort(opened.begin(), opened.end(), [](const auto& a, const auto& b) { return a.first.start < b.first.start; });
  for (auto& [module, elf] : opened) {
    modules_.push_back(std::move(module));
    elves_.push_back(std::move(elf));
  }
  locks_ = std::vector<std::mutex>(modules_.size());
  for (auto& slot : imports) imports_.emplace(slot.value, demangle(slot.name));
}

ModuleSymbolizer::~ModuleSymbolizer() = default;

ModuleSymbolizer::Elf& ModuleSymbolizer::elf(size_t index) const {
  auto& elf = elves_[index];
  if (!elf) elf = open_elf(modules_[index].file);
  return *elf;
}

// What find() reads of a module on its first lookups there: the symbol
// table (from a separate debug file when the module's own has none) and
// each compile unit's line table. The module's lock is taken a unit at a
// time, so that a lookup there or a stop waits for one unit's reading.
void ModuleSymbolizer::preload(std::stop_token stop) const {
  for (size_t i = 0; i < modules_.size(); ++i) {
    if (modules_[i].end <= modules_[i].start) continue;  // holds no address: never looked in
    Dwfl_Module* module = nullptr;
    {
      std::lock_guard lock(locks_[i]);
      if (stop.stop_requested()) return;
      module = elf(i).module;
      if (module) dwfl_module_getsymtab(module);
    }
    Dwarf_Die* unit = nullptr;
    while (module) {
      std::lock_guard lock(locks_[i]);
      if (stop.stop_requested()) return;
      Dwarf_Addr bias = 0;
      unit = dwfl_module_nextcu(module, unit, &bias);
      if (!unit) break;
      size_t lines = 0;
      dwfl_getsrclines(unit, &lines);
    }
  }
}

std::jthread preload_symbols(const ModuleSymbolizer& symbols, unsigned jobs) {
  if (jobs == 1) return {};
  // With a debuginfod server configured, reading every module ahead would ask
  // it for each one that has no symbols here, not only those a lookup needs,
  // and a download would hold up the report: lookups read on demand then.
  const char* servers = std::getenv("DEBUGINFOD_URLS");
  if (servers != nullptr && *servers != '\0') return {};
  return std::jthread([&symbols](std::stop_token stop) { symbols.preload(stop); });
}

Symbol ModuleSymbolizer::lookup(uint64_t address) const { return find(address, true); }

std::string ModuleSymbolizer::name(uint64_t address) const { return find(address, false).name; }

// Without `source`, only the name is sure to be filled in.
Symbol ModuleSymbolizer::find(uint64_t address, bool source) const {
  Symbol symbol;
  const ModuleInfo* module = nullptr;
  size_t index = 0;
  for (size_t i = 0; i < modules_.size(); ++i) {
    const auto& m = modules_[i];
    if (address >= m.start && address < m.end) {
      module = &m;
      index = i;
    }
  }
  if (module) {
    symbol.module = module->path;
    symbol.module_start = module->start;
  }
  if (const auto it = imports_.find(address); it != imports_.end()) symbol.name = it->second;
  if (!module) {
    if (symbol.name.empty()) symbol.name = hex_address(address);
    return symbol;
  }
  if (!source && !symbol.name.empty()) return symbol;
  std::lock_guard lock(locks_[index]);
  const Elf& opened = elf(index);
  const uint64_t file_address = address - module->bias;
  if (opened.module) {
    GElf_Sym sym;
    GElf_Off offset = 0;
    const char* name = dwfl_module_addrinfo(opened.module, file_address, &offset, &sym, nullptr, nullptr, nullptr);
    if (name && symbol.name.empty()) {
      symbol.name = demangle(name);
      if (offset) symbol.name += "+" + hex_address(offset);
    }
    Dwfl_Line* line = source ? dwfl_module_getsrc(opened.module, file_address) : nullptr;
    if (line) {
      int number = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
        symbol.file = file;
        symbol.line = static_cast<unsigned>(std::max(number, 0));
      }
    }
  }
  if (symbol.name.empty()) {
    const auto slash = module->path.rfind('/');
    symbol.name = module->path.substr(slash == std::string::npos ? 0 : slash + 1) + "+" + hex_address(file_address);
  }
  return symbol;
}

const Symbol& Names::symbol(uint64_t address) const {
  auto it = cache_.find(address);
  if (it == cache_.end()) it = cache_.emplace(address, symbols_.lookup(address)).first;
  return it->second;
}

const std::string& Names::shown(uint64_t address) const {
  if (short_.empty()) return name(address);
  const auto found = short_.find(address);
  return found == short_.end() ? name(address) : found->second;
}

std::string Names::function_label(FrameKind kind, uint64_t address) const {
  std::string label = shown(address);
  if (kind == FrameKind::Handler) label += " [handler]";
  return label;
}

std::string Names::label(const FrameKey& key) const {
  std::string label = function_label(key.kind, key.address);
  if (key.tail_from) label += " [tail jump from " + shown(key.tail_from) + "]";
  return label;
}

std::string Names::full_label(const FrameKey& key) const {
  std::string label = name(key.address);
  if (key.kind == FrameKind::Handler) label += " [handler]";
  if (key.tail_from) label += " [tail jump from " + name(key.tail_from) + "]";
  return label;
}

void Names::use_short_names(const Profile& profile) {
  std::set<uint64_t> addresses;
  for (const auto& thread : profile.threads) {
    for (const auto& node : thread.nodes) {
      if (&node == &thread.nodes.front()) continue;  // the root names nothing
      addresses.insert(node.key.address);
      if (node.key.tail_from) addresses.insert(node.key.tail_from);
    }
    for (const auto& f : thread.functions) addresses.insert(f.address);
    for (const auto& key : thread.open_at_end) {
      addresses.insert(key.address);
      if (key.tail_from) addresses.insert(key.tail_from);
    }
  }
  std::vector<std::string> full;
  full.reserve(addresses.size());
  for (const uint64_t address : addresses) full.push_back(name(address));
  const auto short_names = distinct_short_names(full);
  short_.clear();
  for (const uint64_t address : addresses) short_.emplace(address, short_names.at(name(address)));
}

}  // namespace ombrel::profile
