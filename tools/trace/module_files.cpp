#include "trace/module_files.h"

#include <cctype>
#include <vector>

#include "common/printable.h"
#include "image.h"

namespace ombrel::trace {

// Needs a drive letter, a colon and a slash, so "C:name" does not count. The cast matters because
// isalpha is undefined for negative char values.
bool windows_path(const std::string& path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

std::optional<std::string> host_path(const std::string& path) {
  // Wine's drive Z: is the host's root folder; the other drives are the
  // prefix's own folders, which the trace does not name.
  if (!windows_path(path) || (path[0] != 'Z' && path[0] != 'z')) return std::nullopt;
  // Drops the drive but keeps the slash after it: "Z:\home\a.dll" becomes "/home/a.dll".
  std::string host = path.substr(2);
  for (char& c : host) {
    if (c == '\\') c = '/';
  }
  return host;
}

namespace {

// A Windows path's folders are split by backslashes.
std::string file_name(const std::string& path) {
  const auto slash = path.find_last_of(windows_path(path) ? "/\\" : "/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool has_folder(const std::string& path) {
  return path.find('/') != std::string::npos || (windows_path(path) && path.find('\\') != std::string::npos);
}

std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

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
    const auto found = image::read_build_id(candidate);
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
  // A module recorded without a folder gets no warning, and neither does one that was found; both
  // give an empty string.
  if (file.found() || !has_folder(module.path)) return {};
  // Text from the trace, escaped: this line is printed as it is.
  return "ombrel: warning: module '" + printable(module.path) + "': " + printable(file.problem) +
         "; its addresses stay unnamed: give its folder with --symbols DIR, or run 'ombrel archive' where the "
         "trace was recorded\n";
}

}  // namespace ombrel::trace
