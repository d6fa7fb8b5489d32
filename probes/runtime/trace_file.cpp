#include "trace_file.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "probes/trace_format.h"

namespace ombrel::runtime {

namespace {

// What is at `path` is replaced only when it is a regular file of this
// user's, with no other name, that begins like a trace, that no live
// recording holds and that this process did not record: a process that ran
// a new program (exec) keeps its pid and its trace, whose lock went with
// the old image. Where there is no exec, the same pid is only an earlier
// process's, ended (Wine gives ids out again at once). kNoFile and `why`
// otherwise.
system::NativeFile reuse_finished_trace(const std::string& path, std::uint32_t pid, std::string& why) {
  const system::NativeFile file = system::open_unshared_file(path, why);
  if (file == system::kNoFile) return file;
  const auto refuse = [&](const char* cause) {
    why = cause;
    system::close_file(file);
    return system::kNoFile;
  };
  char magic[sizeof trace_format::kMagic] = {};
  if (!system::read_file_at(file, magic, sizeof magic, 0) || std::memcmp(magic, trace_format::kMagic, sizeof magic) != 0) {
    return refuse("not a trace");
  }
  std::uint32_t recorded_by = 0;
  if (system::kExecKeepsPid &&
      system::read_file_at(file, &recorded_by, sizeof recorded_by, offsetof(trace_format::FileHeader, pid)) &&
      recorded_by == pid) {
    return refuse("recorded by this process before it ran a new program");
  }
  if (!system::resize_file(file, 0) || !system::make_owner_only(file)) return refuse(std::strerror(errno));
  return file;
}

// "run.trace" -> "run.<pid>.trace", then "run.<pid>-2.trace", ...; without
// an extension, the suffix goes at the end.
std::string distinct_name(const std::string& wanted, std::uint32_t pid, int attempt) {
  const auto slash = wanted.find_last_of(system::kPathSeparators);
  const auto dot = wanted.rfind('.');
  const bool has_extension = dot != std::string::npos && dot > (slash == std::string::npos ? 0 : slash + 1);
  const std::string stem = has_extension ? wanted.substr(0, dot) : wanted;
  const std::string extension = has_extension ? wanted.substr(dot) : "";
  std::string suffix = "." + std::to_string(pid);
  if (attempt > 1) suffix += "-" + std::to_string(attempt);
  return stem + suffix + extension;
}

}  // namespace

std::string expand_output(const std::string& setting, std::uint32_t pid) {
  std::string out;
  for (std::size_t i = 0; i < setting.size(); ++i) {
    if (setting[i] == '%' && i + 1 < setting.size() && (setting[i + 1] == 'p' || setting[i + 1] == '%')) {
      out += setting[i + 1] == 'p' ? std::to_string(pid) : "%";
      ++i;
    } else {
      out += setting[i];
    }
  }
  return out;
}

TraceFile create_trace_file(const std::string& wanted, std::uint32_t pid) {
  TraceFile file;
  file.file = system::create_exclusive_file(wanted);
  if (file.file != system::kNoFile || errno != EEXIST) {
    file.path = wanted;
    return file;
  }
  file.file = reuse_finished_trace(wanted, pid, file.detour);
  if (file.file != system::kNoFile) {
    file.path = wanted;
    file.detour.clear();
    return file;
  }
  const std::string detour = file.detour;
  file = create_trace_file_beside(wanted, pid);
  file.detour = detour;
  return file;
}

TraceFile create_trace_file_beside(const std::string& wanted, std::uint32_t pid) {
  TraceFile file;
  constexpr int kAttempts = 100;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    file.path = distinct_name(wanted, pid, attempt);
    file.file = system::create_exclusive_file(file.path);
    if (file.file != system::kNoFile || errno != EEXIST) return file;
  }
  return file;
}

bool file_shorter_than(system::NativeFile file, std::uint64_t floor) {
  std::uint64_t size = 0;
  return system::file_size(file, size) && size < floor;
}

bool chunks_intact(system::NativeFile file, std::uint64_t chunk_area, std::uint64_t end) {
  if (file_shorter_than(file, end)) return false;
  for (std::uint64_t offset = chunk_area; offset < end;) {
    std::uint32_t size = 0;
    if (!system::read_file_at(file, &size, sizeof size, offset + offsetof(trace_format::ChunkHeader, size))) return false;
    if (size < trace_format::kMinChunkSize || size % trace_format::kChunkGranule != 0 || size > end - offset) return false;
    offset += size;
  }
  return true;
}

}  // namespace ombrel::runtime
