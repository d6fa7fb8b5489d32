// Finding the file of a module that a trace names, by its build id
// (image::read_build_id, which reads no more of a file than leads to it), wherever
// the trace has travelled: the path recorded at run time (a Windows path on
// Wine's Z: mapped to the host's) when the file there is still the one that ran, then the trace's own folder, then folders the
// user gives, then a `.build-id/xx/rest` tree under those folders.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "trace/reader.h"

namespace ombrel::trace {

// Whether a module path is a Windows one ("C:\\dir\\x.exe"), as a trace
// recorded under Wine names its modules.
bool windows_path(const std::string& path);
// The host's path of a Windows path on Wine's drive Z: (the host's root:
// "Z:\\work\\x.exe" is "/work/x.exe"); nothing for another path.
std::optional<std::string> host_path(const std::string& path);

struct ModuleSearch {
  std::string trace_folder;          // the trace's own folder ("" for none)
  std::vector<std::string> folders;  // given with --symbols, in order
};

// Where a module's file was found, or why it was not.
struct ModuleFile {
  std::string path;     // empty when not found
  std::string problem;  // when not found: "not found" or "its build id ... differs"
  bool found() const { return !path.empty(); }
};

// A module without a recorded build id can only be taken on trust: at its
// recorded path, or under its file name in the folders.
ModuleFile locate_module(const Module& module, const ModuleSearch& search);

// The one warning line for a module that was not found, with what to do.
// Empty for the kernel's virtual object (a name without a folder), which no
// file holds.
std::string missing_module_warning(const Module& module, const ModuleFile& file);

}  // namespace ombrel::trace
