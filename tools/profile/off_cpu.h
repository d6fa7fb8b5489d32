// A thread's times off the processor on the profile's clock, and how much of
// any stretch of its time they cover: what a frame's time on the processor
// is its wall time less.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ombrel::profile {

struct OffSpan {
  uint64_t from_ns = 0, to_ns = 0;  // on the events' clock
  bool preempted = false;           // left runnable, not to wait
};

class OffCpuTimeline {
 public:
  // `spans` in order, none overlapping the next.
  explicit OffCpuTimeline(std::vector<OffSpan> spans);
  const std::vector<OffSpan>& spans() const { return spans_; }
  // Off the processor within [from, to].
  uint64_t within(uint64_t from, uint64_t to) const { return to > from ? before(to) - before(from) : 0; }
  uint64_t total_ns() const { return prefix_.empty() ? 0 : prefix_.back(); }

 private:
  uint64_t before(uint64_t t) const;  // off the processor before t
  std::vector<OffSpan> spans_;
  std::vector<uint64_t> prefix_;  // prefix_[i]: spans_[0..i] in all
};

using SharedTimeline = std::shared_ptr<const OffCpuTimeline>;

}  // namespace ombrel::profile
