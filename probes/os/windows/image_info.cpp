// What the trace header says about the process image on Windows: the exe and
// the DLLs loaded now, from the loader's module list, each with its CodeView
// record as its build id; the exe's import address table as the loader bound
// it.
#include <windows.h>
#include <psapi.h>

#include <cstring>

#include "image_info.h"

namespace ombrel::runtime {
namespace {

std::string utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();
  return out;
}

// The loaded image's headers; the loader has checked them.
const IMAGE_NT_HEADERS32* headers(HMODULE module) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  return reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
}

const IMAGE_DATA_DIRECTORY* directory(HMODULE module, unsigned index) {
  const auto& optional = headers(module)->OptionalHeader;
  if (index >= optional.NumberOfRvaAndSizes) return nullptr;
  const auto& entry = optional.DataDirectory[index];
  return entry.VirtualAddress != 0 && entry.Size != 0 ? &entry : nullptr;
}

// The RSDS record's GUID and age, 20 bytes as the image holds them: what the
// link's --build-id writes and the tools read as the image's build id.
std::string build_id(HMODULE module) {
  const auto* base = reinterpret_cast<const unsigned char*>(module);
  const auto* debug = directory(module, IMAGE_DIRECTORY_ENTRY_DEBUG);
  if (debug == nullptr) return {};
  const auto* entries = reinterpret_cast<const IMAGE_DEBUG_DIRECTORY*>(base + debug->VirtualAddress);
  for (std::size_t i = 0; i < debug->Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
    const auto& entry = entries[i];
    if (entry.Type != IMAGE_DEBUG_TYPE_CODEVIEW || entry.AddressOfRawData == 0 || entry.SizeOfData < 24) continue;
    const auto* record = base + entry.AddressOfRawData;
    if (std::memcmp(record, "RSDS", 4) != 0) continue;
    return std::string(reinterpret_cast<const char*>(record + 4), 20);
  }
  return {};
}

LoadedModule describe(HMODULE module) {
  LoadedModule described;
  wchar_t path[MAX_PATH * 4];
  const DWORD length = GetModuleFileNameW(module, path, sizeof path / sizeof path[0]);
  if (length > 0 && length < sizeof path / sizeof path[0]) described.path = utf8(path);
  // As on ELF: what is added to an address of the image's own (ImageBase
  // plus RVA) to get the loaded address.
  described.load_bias = reinterpret_cast<std::uintptr_t>(module) - headers(module)->OptionalHeader.ImageBase;
  described.build_id = build_id(module);
  return described;
}

}  // namespace

std::vector<LoadedModule> loaded_modules() {
  const HMODULE executable = GetModuleHandleW(nullptr);
  std::vector<LoadedModule> modules{describe(executable)};
  std::vector<HMODULE> handles(256);
  DWORD needed = 0;
  for (;;) {
    const auto bytes = static_cast<DWORD>(handles.size() * sizeof(HMODULE));
    if (EnumProcessModules(GetCurrentProcess(), handles.data(), bytes, &needed) == 0) return modules;
    if (needed <= bytes) break;
    handles.resize(needed / sizeof(HMODULE));
  }
  handles.resize(needed / sizeof(HMODULE));
  for (const HMODULE module : handles) {
    if (module != executable) modules.push_back(describe(module));
  }
  return modules;
}

std::vector<ImportSlot> executable_imports() {
  std::vector<ImportSlot> imports;
  const HMODULE executable = GetModuleHandleW(nullptr);
  const auto* base = reinterpret_cast<const unsigned char*>(executable);
  const auto* table = directory(executable, IMAGE_DIRECTORY_ENTRY_IMPORT);
  if (table == nullptr) return imports;
  for (const auto* dll = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + table->VirtualAddress);
       dll->Name != 0; ++dll) {
    // The names from the lookup table (the bound table has addresses now).
    const DWORD lookup = dll->OriginalFirstThunk != 0 ? dll->OriginalFirstThunk : dll->FirstThunk;
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA32*>(base + lookup);
    const auto* slots = reinterpret_cast<const IMAGE_THUNK_DATA32*>(base + dll->FirstThunk);
    for (std::size_t i = 0; names[i].u1.AddressOfData != 0; ++i) {
      if (IMAGE_SNAP_BY_ORDINAL32(names[i].u1.Ordinal)) continue;
      const auto* name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData);
      ImportSlot slot;
      slot.slot_address = reinterpret_cast<std::uintptr_t>(&slots[i]);
      slot.value = slots[i].u1.Function;
      slot.name = reinterpret_cast<const char*>(name->Name);
      imports.push_back(std::move(slot));
    }
  }
  return imports;
}

}  // namespace ombrel::runtime
