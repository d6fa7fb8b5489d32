#include "symbols.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "common/hex.h"
#include "common/symbol_names.h"
#include "image.h"
#include "module_symbols.h"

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

// One module's symbol and line tables.
struct ModuleSymbolizer::Tables {
  image::ModuleSymbols symbols;
};

namespace {

// A file that cannot be read names nothing: its module's addresses stay bare.
std::unique_ptr<ModuleSymbolizer::Tables> open_tables(const std::string& path) {
  auto tables = std::make_unique<ModuleSymbolizer::Tables>();
  try {
    tables->symbols = image::ModuleSymbols::open(path);
  } catch (const image::ImageError&) {
  }
  return tables;
}

}  // namespace

ModuleSymbolizer::ModuleSymbolizer(std::vector<ModuleInfo> modules, std::vector<ImportSlot> imports) {
  // Modules recorded without their extent get it from their files' segments;
  // one whose file was not found has none and so holds no address: better a
  // bare address than a neighbour's name with an offset far outside it.
  std::vector<std::pair<ModuleInfo, std::unique_ptr<Tables>>> opened;
  for (auto& module : modules) {
    std::unique_ptr<Tables> tables;
    if (module.end == 0 && !module.file.empty()) {
      tables = open_tables(module.file);
      if (const auto extent = tables->symbols.extent()) {
        module.start = module.bias + extent->first;
        module.end = module.bias + extent->second;
      }
    }
    opened.emplace_back(std::move(module), std::move(tables));
  }
  std::stable_sort(opened.begin(), opened.end(), [](const auto& a, const auto& b) { return a.first.start < b.first.start; });
  for (auto& [module, tables] : opened) {
    modules_.push_back(std::move(module));
    tables_.push_back(std::move(tables));
  }
  locks_ = std::vector<std::mutex>(modules_.size());
  for (auto& slot : imports) imports_.emplace(slot.value, demangle(slot.name));
}

ModuleSymbolizer::~ModuleSymbolizer() = default;

ModuleSymbolizer::Tables& ModuleSymbolizer::tables(size_t index) const {
  auto& tables = tables_[index];
  if (!tables) tables = open_tables(modules_[index].file);
  return *tables;
}

// What find() reads of a module on its first lookups there: the symbol
// table (from a separate debug file when the module's own has none) and
// each compile unit's line table. The module's lock is taken a unit at a
// time, so that a lookup there or a stop waits for one unit's reading.
void ModuleSymbolizer::preload(std::stop_token stop) const {
  for (size_t i = 0; i < modules_.size(); ++i) {
    if (modules_[i].end <= modules_[i].start) continue;  // holds no address: never looked in
    const image::ModuleSymbols* symbols = nullptr;
    {
      std::lock_guard lock(locks_[i]);
      if (stop.stop_requested()) return;
      symbols = &tables(i).symbols;
      symbols->read_symbol_table();
    }
    for (;;) {
      std::lock_guard lock(locks_[i]);
      if (stop.stop_requested() || !symbols->read_next_line_table()) break;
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
  const image::ModuleSymbols& symbols = tables(index).symbols;
  const uint64_t file_address = address - module->bias;
  if (symbol.name.empty()) {
    if (const auto name = symbols.name(file_address)) {
      symbol.name = demangle(name->symbol);
      if (name->offset) symbol.name += "+" + hex_address(name->offset);
    }
  }
  if (source) {
    if (const auto line = symbols.line(file_address)) {
      symbol.file = line->file;
      symbol.line = line->line;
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
