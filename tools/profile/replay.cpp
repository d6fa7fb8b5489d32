#include "replay.h"

#include <cstdio>

#include "common/printable.h"
#include "output.h"

namespace ombrel::profile {

namespace {

std::string text_of(const Names& names, const FrameKey& key) {
  std::string text = printable(names.label(key));
  if (key.kind == FrameKind::CallOut) text = "call " + text;
  if (key.kind == FrameKind::TailOut) text = "jump " + text;
  return text;
}

std::string endings(const Slice& slice) {
  if (slice.left_by_exception) return "  [left by exception]";
  if (slice.left_by_longjmp) return "  [left by longjmp]";
  if (slice.open_at_end) return "  [open at end]";
  return {};
}

}  // namespace

void Replay::switch_to(const ThreadProfile& thread) {
  if (thread_ == &thread) return;
  thread_ = &thread;
  stack_.clear();
}

// Frames at `depth` or deeper that are still pending have ended without
// being shown: the filters left them out.
void Replay::drop_deeper(uint32_t depth) {
  while (!stack_.empty() && stack_.back().depth >= depth) stack_.pop_back();
}

void Replay::opened(const ThreadProfile& thread, uint32_t node, uint32_t depth, uint64_t start_ns) {
  switch_to(thread);
  drop_deeper(depth);
  stack_.push_back(Pending{thread.nodes[node].key, depth, start_ns, false});
}

void Replay::line(uint64_t at_ns, uint64_t origin_ns, const std::string& duration, uint32_t depth,
                  const std::string& text) {
  if (lines_ == 0 || header_for_ != thread_) {
    header_for_ = thread_;
    out_ << (lines_ ? "\n" : "") << "== thread " << printable(thread_->name) << " (id " << thread_->info.id << ")\n"
         << "           time      duration  call\n";
  }
  show_marks(at_ns, origin_ns, depth);
  char at[32];
  std::snprintf(at, sizeof at, "%12.3f us", static_cast<double>(at_ns >= origin_ns ? at_ns - origin_ns : 0) / 1000);
  out_ << at << (duration.size() < 14 ? std::string(14 - duration.size(), ' ') : "") << duration << "  "
       << std::string(2 * (depth > 0 ? depth - 1 : 0), ' ') << text << '\n';
  ++lines_;
}

// Shows the opening lines of the pending frames up to `index`, outermost
// first: a frame that is shown brings the frames around it.
void Replay::show_opening(size_t index, uint64_t origin_ns) {
  for (size_t i = 0; i < index; ++i) {
    Pending& p = stack_[i];
    if (p.shown) continue;
    p.shown = true;
    line(p.start_ns, origin_ns, "", static_cast<uint32_t>(i + 1), text_of(names_, p.key) + " {");
  }
}

void Replay::slice(const Slice& slice) {
  switch_to(*slice.thread);
  drop_deeper(slice.depth + 1);
  // The pending frame this slice closes is the innermost at its depth; a
  // filtered builder may deliver a slice whose opening the stack never saw
  // (a window that starts inside it), which is shown as it ends.
  const bool known = !stack_.empty() && stack_.back().depth == slice.depth && stack_.back().key == slice.key;
  const size_t below = known ? stack_.size() - 1 : stack_.size();
  show_opening(below, slice.origin_ns);
  const std::string duration = format_duration(slice.end_ns - slice.start_ns);
  const auto depth = static_cast<uint32_t>(below + 1);
  if (known && stack_.back().shown) {
    line(slice.end_ns, slice.origin_ns, duration, depth, "} " + printable(names_.label(slice.key)) + endings(slice));
  } else {
    line(slice.start_ns, slice.origin_ns, duration, depth, text_of(names_, slice.key) + endings(slice));
  }
  if (known) stack_.pop_back();
}

// A time off the processor is a line of its own inside the frames open
// then, which it brings with it as a frame does.
void Replay::off_cpu(const OffCpuSlice& off) {
  switch_to(*off.thread);
  drop_deeper(off.depth + 1);
  show_opening(stack_.size(), off.origin_ns);
  line(off.from_ns, off.origin_ns, format_duration(off.to_ns - off.from_ns), static_cast<uint32_t>(stack_.size() + 1),
       off.preempted ? "(off the processor: preempted)" : "(off the processor: waiting)");
}

void Replay::show_marks(uint64_t until_ns, uint64_t origin_ns, uint32_t depth) {
  for (Mark& mark : marks_) {
    if (mark.time_ns > until_ns) break;
    if (mark.shown || mark.thread_id != thread_->info.id) continue;
    mark.shown = true;
    char at[32];
    std::snprintf(at, sizeof at, "%12.3f us",
                  static_cast<double>(mark.time_ns >= origin_ns ? mark.time_ns - origin_ns : 0) / 1000);
    out_ << at << std::string(16, ' ') << std::string(2 * (depth > 0 ? depth - 1 : 0), ' ') << "-- mark "
         << printable(mark.text) << '\n';
  }
}

void Replay::finish_marks(uint64_t origin_ns) {
  bool any = false;
  for (const Mark& mark : marks_) {
    if (mark.shown) continue;
    if (!any) out_ << (lines_ ? "\n" : "") << "== marks after the last line of their thread\n";
    any = true;
    char at[32];
    std::snprintf(at, sizeof at, "%12.3f us",
                  static_cast<double>(mark.time_ns >= origin_ns ? mark.time_ns - origin_ns : 0) / 1000);
    out_ << at << "  tid " << mark.thread_id << "  -- mark " << printable(mark.text) << '\n';
  }
}

}  // namespace ombrel::profile
