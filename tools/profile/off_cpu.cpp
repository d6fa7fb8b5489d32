#include "off_cpu.h"

#include <algorithm>

namespace ombrel::profile {

OffCpuTimeline::OffCpuTimeline(std::vector<OffSpan> spans) : spans_(std::move(spans)) {
  uint64_t sum = 0;
  prefix_.reserve(spans_.size());
  for (const OffSpan& span : spans_) prefix_.push_back(sum += span.to_ns - span.from_ns);
}

uint64_t OffCpuTimeline::before(uint64_t t) const {
  // The first span that ends after t; those before it lie wholly before t.
  const auto at = std::upper_bound(spans_.begin(), spans_.end(), t, [](uint64_t value, const OffSpan& span) {
    return value < span.to_ns;
  });
  const auto i = static_cast<size_t>(at - spans_.begin());
  uint64_t off = i == 0 ? 0 : prefix_[i - 1];
  if (at != spans_.end() && t > at->from_ns) off += t - at->from_ns;
  return off;
}

}  // namespace ombrel::profile
