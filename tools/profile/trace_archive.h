// Traces that travel: `ombrel archive` bundles a trace with the files of the
// modules its header names, and every reading command takes such an archive
// where it takes a trace.
//
// An archive is a tar file: the trace under its own file name at the top,
// each module at `.build-id/xx/rest` by its build id, the layout that module
// lookup searches. It is untrusted input like a trace: only that layout of
// regular files is accepted, and it is unpacked into a private temporary
// folder, removed again when the TraceFile goes, or on an interrupting
// signal (common/cleanup.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/cleanup.h"

namespace ombrel::profile {

// A trace named on the command line, or the trace inside an archive.
class TraceFile {
 public:
  // Throws Error "cannot read archive '<argument>': <cause>" for a damaged
  // archive; a file that is not an archive is taken as a trace, which its
  // reader then judges.
  explicit TraceFile(const std::string& argument);
  ~TraceFile();
  TraceFile(TraceFile&&) noexcept;
  TraceFile& operator=(TraceFile&&) noexcept;

  const std::string& argument() const { return argument_; }  // for messages
  const std::string& path() const { return path_; }          // the trace file to read
  const std::string& folder() const { return folder_; }      // its own folder, where modules are looked for first
  bool from_archive() const { return !unpacked_.empty(); }

 private:
  std::string argument_, path_, folder_;
  std::string unpacked_;  // the private folder an archive was unpacked into
  std::vector<cleanup::Registration> registered_;  // it and what it holds, for a signal's cleanup
};

struct ArchiveMember {
  std::string name;  // inside the archive
  std::string file;  // where its bytes are read from
};

// Writes the members into `output` atomically, in order. Throws Error.
// Returns the bytes written.
uint64_t write_archive(const std::string& output, const std::vector<ArchiveMember>& members);

// ".build-id/5d/180e68...": where an archive keeps the module with that id.
std::string archive_member_name(const std::string& build_id);

}  // namespace ombrel::profile
