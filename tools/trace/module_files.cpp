#include "trace/module_files.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/printable.h"
#include "image/codeview_id.h"

namespace ombrel::trace {

bool windows_path(const std::string& path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

std::optional<std::string> host_path(const std::string& path) {
  // Wine's drive Z: is the host's root folder; the other drives are the
  // prefix's own folders, which the trace does not name.
  if (!windows_path(path) || (path[0] != 'Z' && path[0] != 'z')) return std::nullopt;
  std::string host = path.substr(2);
  for (char& c : host) {
    if (c == '\\') c = '/';
  }
  return host;
}

namespace {

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  std::string hex;
  char digits[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    hex += digits;
  }
  return hex;
}

std::optional<std::string> build_id_of(Elf* elf) {
  // Program headers first (what the loader maps, so what the runtime saw),
  // then sections, for files whose program headers were stripped away.
  std::size_t count = 0;
  if (elf_getphdrnum(elf, &count) == 0) {
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Phdr header;
      if (gelf_getphdr(elf, static_cast<int>(i), &header) == nullptr || header.p_type != PT_NOTE) continue;
      Elf_Data* data = elf_getdata_rawchunk(elf, header.p_offset, header.p_filesz, ELF_T_NHDR);
      if (data == nullptr) continue;
      GElf_Nhdr note;
      std::size_t offset = 0, name_at = 0, desc_at = 0;
      while ((offset = gelf_getnote(data, offset, &note, &name_at, &desc_at)) > 0) {
        const auto* base = static_cast<const unsigned char*>(data->d_buf);
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(base + name_at, "GNU", 4) == 0) {
          return to_hex(base + desc_at, note.n_descsz);
        }
      }
    }
  }
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section; section = elf_nextscn(elf, section)) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_NOTE) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr) continue;
    GElf_Nhdr note;
    std::size_t offset = 0, name_at = 0, desc_at = 0;
    while ((offset = gelf_getnote(data, offset, &note, &name_at, &desc_at)) > 0) {
      const auto* base = static_cast<const unsigned char*>(data->d_buf);
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(base + name_at, "GNU", 4) == 0) {
        return to_hex(base + desc_at, note.n_descsz);
      }
    }
  }
  return std::string();
}

// A Windows path's folders are split by backslashes.
std::string file_name(const std::string& path) {
  const auto slash = path.find_last_of(windows_path(path) ? "/\\" : "/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has_folder(const std::string& path) {
  return path.find('/') != std::string::npos || (windows_path(path) && path.find('\\') != std::string::npos);
}

// The CodeView signature and age of a PE image; "" when it has none;
// nothing when it cannot be read as one. Only the structures that lead to
// the record are read: a module path may name a file of any size.
std::optional<std::string> pe_build_id(int fd, const struct stat& status) {
  const auto size = static_cast<std::uint64_t>(status.st_size);
  return image::codeview_build_id_read([&](std::uint64_t at, std::size_t length, std::uint8_t* out) {
    if (at > size || length > size - at) return false;
    std::size_t done = 0;
    while (done < length) {
      const auto got = ::pread(fd, out + done, length - done, static_cast<off_t>(at + done));
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  });
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

std::optional<std::string> read_build_id(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  char magic[2] = {};
  if (::pread(fd, magic, sizeof magic, 0) == 2 && magic[0] == 'M' && magic[1] == 'Z') {
    const auto id = pe_build_id(fd, status);
    ::close(fd);
    return id;
  }
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  std::optional<std::string> id;
  if (elf != nullptr && elf_kind(elf) == ELF_K_ELF) id = build_id_of(elf);
  if (elf != nullptr) elf_end(elf);
  ::close(fd);
  return id;
}

ModuleFile locate_module(const Module& module, const ModuleSearch& search) {
  const std::string name = file_name(module.path);
  std::vector<std::string> folders;
  if (!search.trace_folder.empty()) folders.push_back(search.trace_folder);
  folders.insert(folders.end(), search.folders.begin(), search.folders.end());

  std::vector<std::string> candidates;
  if (const auto host = host_path(module.path)) {
    candidates.push_back(*host);
  } else if (module.path.find('/') != std::string::npos) {
    candidates.push_back(module.path);
  }
  if (!name.empty()) {
    for (const auto& folder : folders) candidates.push_back(join(folder, name));
  }
  // The layout of debuginfod caches and /usr/lib/debug: the first byte of
  // the id names a folder, the rest the file, ".debug" for debug-only files.
  const std::string& id = module.build_id;
  if (id.size() > 2) {
    for (const auto& folder : folders) {
      const std::string stem = join(folder, ".build-id/" + id.substr(0, 2) + "/" + id.substr(2));
      candidates.push_back(stem);
      candidates.push_back(stem + ".debug");
    }
  }

  std::string differs;
  for (const auto& candidate : candidates) {
    const auto found = read_build_id(candidate);
    if (!found) continue;
    if (id.empty() || *found == id) return ModuleFile{candidate, {}};
    if (differs.empty()) {
      differs = "'" + candidate + "' has build id '" + (found->empty() ? "none" : *found) + "', not the trace's '" +
                id + "'";
    }
  }
  return ModuleFile{{}, differs.empty() ? "not found (build id " + (id.empty() ? std::string("none") : id) + ")" : differs};
}

std::string missing_module_warning(const Module& module, const ModuleFile& file) {
  if (file.found() || !has_folder(module.path)) return {};
  // Text from the trace, escaped: this line is printed as it is.
  return "ombrel: warning: module '" + printable(module.path) + "': " + printable(file.problem) +
         "; its addresses stay unnamed: give its folder with --symbols DIR, or run 'ombrel archive' where the "
         "trace was recorded\n";
}

}  // namespace ombrel::trace
