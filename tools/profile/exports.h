// The five export formats. Each takes the built profile (chrome: each
// finished frame as it streams by) and writes a file that its usual viewer
// opens; /docs/report.md says which viewer and how.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "call_tree.h"
#include "output.h"
#include "symbols.h"

namespace ombrel::profile {

// Folded stacks: "thread;root;…;leaf <exclusive ns>" per call path.
std::string folded_stacks(const Profile& profile, const Names& names);

// Callgrind profile format, events in ns. `thread` null: all threads merged.
std::string callgrind_profile(const Profile& profile, const Names& names, const ThreadProfile* thread,
                              const std::string& command);
// Where the part of `thread` goes beside `path`: "<path>-<thread name>".
std::string callgrind_part_path(const std::string& path, const ThreadProfile& thread);

// profile.proto, gzip-compressed: samples (calls, exclusive ns) per thread
// and call path, labelled with the thread's name.
std::string pprof_profile(const Profile& profile, const Names& names, const std::vector<ModuleInfo>& modules);
std::string gzip(std::string_view bytes);

// A flame graph drawn as SVG, one tower per thread, a tooltip per frame.
std::string flame_graph_svg(const Profile& profile, const Names& names, const std::string& title);

// Trace Event JSON: one "X" slice per activation and call out, written as
// frames finish, so memory stays flat however long the trace.
class ChromeTraceWriter : public SliceObserver {
 public:
  ChromeTraceWriter(AtomicFile& file, const Names& names);
  void slice(const Slice& slice) override;
  // Thread names and the closing bracket; call after ProfileBuilder::finish.
  void finish(const Profile& profile);
  uint64_t events() const { return events_; }

 private:
  void emit(const std::string& text);
  AtomicFile& file_;
  const Names& names_;
  uint64_t events_ = 0;
  std::string buffer_;
};

}  // namespace ombrel::profile
