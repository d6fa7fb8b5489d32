// Reading the Off records. The runtime writes them where it drains the
// system's buffer: first in a thread's chunk when it switches to it, and
// anywhere in its last chunk when the thread or the process ends. So a
// reader finds them all from the leading records of each chunk and the
// whole of the last one, without decoding the thread's events.
#include <algorithm>
#include <cstring>

#include "trace/off_cpu.h"
#include "trace/reader.h"

namespace ombrel::trace {

namespace format = trace_format;

namespace {

constexpr std::size_t kWindow = 64u << 10;

std::uint64_t wide(const std::uint32_t* heads) {
  return std::uint64_t{heads[0]} | std::uint64_t{heads[1]} << format::kHeadPayloadBits |
         std::uint64_t{heads[2]} << (2 * format::kHeadPayloadBits);
}

}  // namespace

// `whole`: every Off record of the chunk; otherwise only those before its
// first other record.
void Trace::read_off_records(std::uint64_t begin, std::uint64_t size, bool whole,
                             std::vector<OffCpuSpan>& spans) const {
  std::vector<unsigned char> window(kWindow);
  std::uint32_t heads[format::kOffHeads] = {};
  std::uint32_t count = 0;
  for (std::uint64_t at = begin + sizeof(format::ChunkHeader); at < begin + size;) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, begin + size - at));
    read_at(at, window.data(), length);
    for (std::size_t position = 0; position + format::kWordSize <= length; position += format::kWordSize) {
      std::uint32_t word;
      std::memcpy(&word, &window[position], sizeof word);
      if ((word & (format::kEventBit | format::kHeadBit)) == format::kHeadBit) {
        // Heads of any long record: only the last kOffHeads matter.
        if (count == format::kOffHeads) std::memmove(heads, heads + 1, sizeof heads - sizeof heads[0]);
        heads[count == format::kOffHeads ? count - 1 : count++] = word & format::kHeadPayloadMask;
        continue;
      }
      const bool off = (word >> format::kKindShift & format::kKindMask) == format::kLongKind &&
                       (word & format::kEventBit) != 0 &&
                       (word >> format::kLongKindShift & format::kLongKindMask) == format::kLongOff;
      if (off && count == format::kOffHeads) {
        const std::uint64_t offset = at + position;
        if ((word & format::kLongArgumentMask & ~format::kOffPreempted) != 0) {
          throw TraceError(offset, "time off the processor with unknown flags");
        }
        const OffCpuSpan span{wide(heads), wide(heads + format::kWideHeads),
                              (word & format::kOffPreempted) != 0};
        if (span.in_ns < span.out_ns) throw TraceError(offset, "time off the processor ends before it begins");
        spans.push_back(span);
      } else if (!whole) {
        return;
      }
      count = 0;
    }
    at += length;
  }
}

std::vector<OffCpuSpan> Trace::off_cpu(const ThreadInfo& thread) const {
  std::vector<OffCpuSpan> spans;
  if (!header_.switches || header_.switches->spans == 0) return spans;
  const std::size_t chunks = thread.chunk_offsets.size();
  for (std::size_t c = 0; c < chunks; ++c) {
    read_off_records(thread.chunk_offsets[c], thread.chunk_sizes[c], c + 1 == chunks, spans);
  }
  // One thread is off the processor once at a time: a span that overlaps
  // the one before (a clock step) starts where that one ended.
  std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.out_ns < b.out_ns; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    spans[i].out_ns = std::max(spans[i].out_ns, spans[i - 1].in_ns);
    spans[i].in_ns = std::max(spans[i].in_ns, spans[i].out_ns);
  }
  return spans;
}

std::string switches_note(const std::optional<SwitchRecording>& switches) {
  if (!switches) return "not recorded (a trace of an older runtime)";
  switch (switches->state) {
    case format::kSwitchesOff: return "not recorded (OMBREL_SWITCHES=0)";
    case format::kSwitchesRefused:
      return std::string("not recorded: perf_event_open refused (") + std::strerror(static_cast<int>(switches->error)) +
             ")";
    case format::kSwitchesUnsupported: return "not recorded: this system gives no record of them";
    default: break;
  }
  std::string note = "recorded for " + std::to_string(switches->threads) +
                     (switches->threads == 1 ? " thread" : " threads");
  if (switches->refused_threads != 0) note += ", refused to " + std::to_string(switches->refused_threads);
  if (switches->lost != 0) note += "; " + std::to_string(switches->lost) + " switches lost (the system's buffer was full)";
  return note;
}

}  // namespace ombrel::trace
