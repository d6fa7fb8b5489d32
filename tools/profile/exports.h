// The five export formats. Each streams the built profile (chrome: each
// finished frame as it goes by) into an Output in the form its usual viewer
// opens; docs/report.md says which viewer and how. Memory beyond the
// profile itself stays within the number of call paths and the deepest
// stack, however large the output.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "block_writer.h"
#include "call_tree.h"
#include "output.h"
#include "symbols.h"

namespace ombrel::profile {

// What the recording says about the process, for the formats that show it.
struct ProcessInfo {
  std::string program;  // the executable's path
  uint64_t pid = 0;     // 0: not recorded
  std::string filter;   // what the recording left out (trace::filter_note), or empty
  struct Mark {
    uint64_t time_ns = 0;  // on the events' clock
    uint64_t tid = 0;
    std::string text;
  };
  std::vector<Mark> marks;  // the program's, in time order
};

// A thread's call tree as child lists, for walking it depth first without
// recursion (an untrusted trace may nest tens of thousands of frames).
class ChildLists {
 public:
  explicit ChildLists(const ThreadProfile& thread);
  // Children in the order the profile met them; 0 ends the list.
  uint32_t first(uint32_t node) const { return first_[node]; }
  uint32_t next(uint32_t node) const { return next_[node]; }

 private:
  std::vector<uint32_t> first_, next_;
};

// What the stack-shaped exports (folded, svg, pprof) may fold before they
// are written, for viewers that drown in deep recursion: every direct
// recursion (a frame calling the same frame) merged into its outermost
// call, and every frame deeper than `max_depth` merged into its ancestor at
// that depth. Merged time becomes the receiving frame's own; calls, minimum
// and maximum stay those of the outermost activations, and inclusive time
// counts each span of time once.
struct StackShape {
  bool merge_recursion = false;
  uint32_t max_depth = 0;  // 0: no cap
  bool folds() const { return merge_recursion || max_depth != 0; }
};
// Each thread's tree folded as `shape` says. The per-function figures are
// left as they are.
Profile shaped_stacks(Profile profile, const StackShape& shape);

// Folded stacks: "thread;root;…;leaf <exclusive ns>" per call path.
void write_folded_stacks(const Profile& profile, const Names& names, Output& out);

// Callgrind profile format, events in ns, one part. `thread` null: all
// threads merged.
void write_callgrind_profile(const Profile& profile, const Names& names, const ThreadProfile* thread,
                             const ProcessInfo& process, Output& out);
// Where the part of `thread` goes beside `path`: "<folder>/<thread>.<name>".
// Never "<name>.…" or "<name>-…": a viewer that opens `path` loads those
// as further parts of the same profile and would count every figure twice.
std::string callgrind_part_path(const std::string& path, const ThreadProfile& thread);

// profile.proto, gzip-compressed: samples (calls, exclusive ns) per thread
// and call path, labelled with the thread's name.
void write_pprof_profile(const Profile& profile, const Names& names, const std::vector<ModuleInfo>& modules,
                         Output& out);

// Compresses into `out` as bytes arrive; finish() writes the gzip trailer.
class GzipOutput : public Output {
 public:
  explicit GzipOutput(Output& out);
  ~GzipOutput() override;
  GzipOutput(const GzipOutput&) = delete;
  GzipOutput& operator=(const GzipOutput&) = delete;
  void write(std::string_view bytes) override;
  void finish();

 private:
  void deflate_into(int flush);
  struct Stream;
  Output& out_;
  std::unique_ptr<Stream> stream_;
};

// An interactive flame graph, one self-contained SVG with inline script:
// it fills the window, one section per thread, a tooltip per frame, click
// to zoom, search with the share of time it matches.
void write_flame_graph_svg(const Profile& profile, const Names& names, const std::string& title, Output& out);

// Counts a build's slices by duration, for a chrome export that must stay
// small enough for a browser viewer: which round duration (100 ns, 120 ns,
// 150 ns, 200 ns, 250 ns, 300 ns, 400 ns, ... 10 s) to keep slices from so
// that at most a number of them remain.
class SliceCensus : public SliceObserver {
 public:
  SliceCensus();
  void slice(const Slice& slice) override;
  uint64_t slices() const { return slices_; }
  struct Bound {
    uint64_t min_duration_ns;  // keep slices at least this long
    uint64_t kept;             // how many there are
  };
  // The shortest round duration above `at_least` that keeps at most
  // `budget` slices (the longest of them when none does); `at_least` itself,
  // keeping every slice, when they are no more than `budget`.
  Bound bound(uint64_t budget, uint64_t at_least) const;

 private:
  std::vector<uint64_t> steps_;   // the round durations, ascending
  std::vector<uint64_t> counts_;  // slices from steps_[i] to steps_[i + 1]; counts_[0] the shorter ones
  uint64_t slices_ = 0;
};

// Trace Event JSON: one "X" slice per activation and call out, written as
// frames finish, so memory stays flat however long the trace. The bytes go
// to `out` on a thread of their own, so building never waits for the disk.
class ChromeTraceWriter : public SliceObserver {
 public:
  ChromeTraceWriter(Output& out, const Names& names, ProcessInfo process);
  void slice(const Slice& slice) override;
  // A slice "off the processor" (category "off-cpu") inside the frames open.
  void off_cpu(const OffCpuSlice& off) override;
  // Thread names and the closing bracket; call after ProfileBuilder::finish.
  // Nothing reaches `out` for sure before it returns.
  void finish(const Profile& profile);
  uint64_t events() const { return events_; }
  // What the file leaves out and why, for its metadata ("otherData"); set
  // before finish().
  void set_left_out(std::string text) { left_out_ = std::move(text); }

 private:
  // The text every slice of a thread ends with, and the text before the
  // start time of each of its call-tree nodes.
  struct ThreadText {
    std::string ids;
    std::vector<const std::string*> prefixes;  // by node
  };
  void emit(const std::string& text);
  const std::string& prefix(const FrameKey& key);
  const std::string& node_prefix(const Slice& slice);
  BlockWriter blocks_;
  const Names& names_;
  ProcessInfo process_;
  std::string pid_;
  std::string left_out_;
  uint64_t events_ = 0;
  std::unordered_map<uint64_t, std::string> prefixes_[4];  // by FrameKind, then address
  std::unordered_map<const ThreadProfile*, ThreadText> by_thread_;
  const ThreadProfile* current_thread_ = nullptr;
  ThreadText* thread_text_ = nullptr;
};

}  // namespace ombrel::profile
