// The chronological view: each thread's activations and calls out in the
// order they began, indented by depth, with their durations, as the profile
// builder's stack model sees them. Streams: memory is the deepest stack.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "call_tree.h"
#include "symbols.h"

namespace ombrel::profile {

// A SliceObserver for ProfileBuilder. Frames the builder's filters leave out
// (shorter than --min-duration, deeper than --depth, outside the window, of
// other threads) are not shown; a frame that is shown brings its enclosing
// frames with it. A frame with nothing shown inside is one line,
// "f()  <duration>"; one with callees shown opens with "f() {" and closes
// with "} f  <duration>".
class Replay : public SliceObserver {
 public:
  Replay(const Names& names, std::ostream& out) : names_(names), out_(out) {}
  void opened(const ThreadProfile& thread, uint32_t node, uint32_t depth, uint64_t start_ns) override;
  void slice(const Slice& slice) override;
  void off_cpu(const OffCpuSlice& off) override;
  uint64_t lines() const { return lines_; }
  // The program's marks (ombrel_mark), in time order: each is shown in its
  // thread's lines before the first line at or after its time; finish_marks
  // shows those that came after their thread's last line.
  struct Mark {
    uint64_t time_ns = 0;
    uint64_t thread_id = 0;
    std::string text;
    bool shown = false;
  };
  void set_marks(std::vector<Mark> marks) { marks_ = std::move(marks); }
  void finish_marks(uint64_t origin_ns);

 private:
  struct Pending {
    FrameKey key;
    uint32_t depth;  // the builder's; the line is indented by the place in stack_
    uint64_t start_ns;
    bool shown;  // its opening line is out
  };
  void switch_to(const ThreadProfile& thread);
  void drop_deeper(uint32_t depth);
  void show_opening(size_t index, uint64_t origin_ns);
  void line(uint64_t at_ns, uint64_t origin_ns, const std::string& duration, uint32_t depth, const std::string& text);

  const Names& names_;
  std::ostream& out_;
  const ThreadProfile* thread_ = nullptr;
  std::vector<Pending> stack_;
  const ThreadProfile* header_for_ = nullptr;
  uint64_t lines_ = 0;
  std::vector<Mark> marks_;
  void show_marks(uint64_t until_ns, uint64_t origin_ns, uint32_t depth);
};

}  // namespace ombrel::profile
