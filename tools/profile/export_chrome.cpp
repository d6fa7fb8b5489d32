#include <algorithm>
#include <cstdio>
#include <cstring>

#include "exports.h"

namespace ombrel::profile {

namespace {

// Two digits at a time: half the divisions of one at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

unsigned decimal_digits(uint64_t value) {
  for (unsigned digits = 1;; digits += 4, value /= 10000) {
    if (value < 10) return digits;
    if (value < 100) return digits + 1;
    if (value < 1000) return digits + 2;
    if (value < 10000) return digits + 3;
  }
}

char* put_decimal(char* at, uint64_t value) {
  const unsigned digits = decimal_digits(value);
  char* const end = at + digits;
  char* p = end;
  while (value >= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (value % 100), 2);
    value /= 100;
  }
  if (value >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * value, 2);
  } else {
    *--p = static_cast<char>('0' + value);
  }
  return end;
}

// Microseconds with exactly three decimals from integer ns, so that after
// rounding a child never seems to outlive its parent.
char* put_microseconds(char* at, uint64_t ns) {
  at = put_decimal(at, ns / 1000);
  const auto fraction = static_cast<unsigned>(ns % 1000);
  at[0] = '.';
  at[1] = static_cast<char>('0' + fraction / 100);
  std::memcpy(at + 2, kDigitPairs + 2 * (fraction % 100), 2);
  return at + 4;
}

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

const char* category(FrameKind kind) {
  switch (kind) {
    case FrameKind::Function: return "function";
    case FrameKind::Handler: return "handler";
    case FrameKind::CallOut: return "call-out";
    case FrameKind::TailOut: return "call-out,tail-jump";
  }
  return "function";
}

constexpr std::string_view kSeparator = ",\n";
// Two times of up to 20 digits each, ",\"dur\":" and the closing brace.
constexpr size_t kTimesBytes = 2 * (20 + 4) + 7 + 1;
// Beyond this a slice's fixed text is appended in pieces, not in one room.
constexpr size_t kLongText = BlockWriter::kBlockBytes / 4;

}  // namespace

SliceCensus::SliceCensus() {
  steps_.push_back(0);
  // Eleven a decade: slices crowd into narrow bands of duration (3 million
  // of the program's between 500 ns and 1 us), and a coarser step would
  // keep a hundredth of what fits.
  for (uint64_t decade = 100; decade <= 1'000'000'000; decade *= 10) {
    for (const uint64_t tenths : {10, 12, 15, 20, 25, 30, 40, 50, 60, 70, 80}) steps_.push_back(decade * tenths / 10);
  }
  steps_.push_back(10'000'000'000);
  counts_.assign(steps_.size(), 0);
}

void SliceCensus::slice(const Slice& slice) {
  const uint64_t duration = slice.end_ns - slice.start_ns;
  const auto at = std::upper_bound(steps_.begin(), steps_.end(), duration) - steps_.begin() - 1;
  ++counts_[static_cast<size_t>(at)];
  ++slices_;
}

SliceCensus::Bound SliceCensus::bound(uint64_t budget, uint64_t at_least) const {
  if (slices_ <= budget) return {at_least, slices_};
  // Slices from steps_[i] on, for each i from the longest down.
  std::vector<uint64_t> from(steps_.size() + 1, 0);
  for (size_t i = steps_.size(); i-- > 0;) from[i] = from[i + 1] + counts_[i];
  size_t chosen = steps_.size() - 1;
  for (size_t i = 1; i < steps_.size(); ++i) {
    if (steps_[i] > at_least && from[i] <= budget) {
      chosen = i;
      break;
    }
  }
  return {steps_[chosen], from[chosen]};
}

ChromeTraceWriter::ChromeTraceWriter(Output& out, const Names& names, ProcessInfo process)
    : blocks_(out), names_(names), process_(std::move(process)), pid_(std::to_string(process_.pid)) {
  blocks_.append("{\"traceEvents\":[\n");
}

void ChromeTraceWriter::emit(const std::string& text) {
  if (events_++) blocks_.append(kSeparator);
  blocks_.append(text);
}

// Everything of a slice before its start time, looked up and escaped once
// per frame: a slice per activation would otherwise pay a symbol lookup
// and a category each.
const std::string& ChromeTraceWriter::prefix(const FrameKey& key) {
  auto& by_address = prefixes_[static_cast<size_t>(key.kind) & 3];
  auto [it, added] = by_address.try_emplace(key.address);
  if (added) {
    it->second = std::string(kSeparator) + "{\"ph\":\"X\",\"name\":" +
                 json_string(names_.function_label(key.kind, key.address)) + ",\"cat\":\"" + category(key.kind) +
                 "\",\"ts\":";
  }
  return it->second;
}

// The slice's prefix by its call-tree node: one vector index per slice
// once the node has been seen.
const std::string& ChromeTraceWriter::node_prefix(const Slice& slice) {
  if (slice.thread != current_thread_) {
    current_thread_ = slice.thread;
    thread_text_ = &by_thread_[slice.thread];
    if (thread_text_->ids.empty()) {
      thread_text_->ids = ",\"pid\":" + pid_ + ",\"tid\":" + std::to_string(slice.thread->info.id);
    }
  }
  auto& prefixes = thread_text_->prefixes;
  if (slice.node >= prefixes.size()) prefixes.resize(slice.node + 1, nullptr);
  const std::string*& text = prefixes[slice.node];
  if (text == nullptr) text = &prefix(slice.key);
  return *text;
}

void ChromeTraceWriter::slice(const Slice& slice) {
  const std::string& prefix = node_prefix(slice);
  const std::string& ids = thread_text_->ids;
  // The first event has no separator before it.
  const std::string_view head = std::string_view(prefix).substr(events_++ ? 0 : kSeparator.size());
  char* at;
  if (head.size() + ids.size() <= kLongText) {
    at = put(blocks_.room(head.size() + ids.size() + kTimesBytes), head);
  } else {
    blocks_.append(head);
    at = blocks_.room(ids.size() + kTimesBytes);
  }
  // An untrusted clock may put a frame before the recording's start.
  at = put_microseconds(at, slice.start_ns > slice.origin_ns ? slice.start_ns - slice.origin_ns : 0);
  at = put(at, ",\"dur\":");
  at = put_microseconds(at, slice.end_ns - slice.start_ns);
  at = put(at, ids);
  if (slice.key.tail_from || slice.left_by_exception || slice.left_by_longjmp || slice.open_at_end) {
    blocks_.done(at);
    std::string args;
    if (slice.key.tail_from) args += ",\"tail_jump_from\":" + json_string(names_.name(slice.key.tail_from));
    if (slice.left_by_exception) args += ",\"left_by_exception\":true";
    if (slice.left_by_longjmp) args += ",\"left_by_longjmp\":true";
    if (slice.open_at_end) args += ",\"open_at_end\":true";
    args[0] = '{';
    blocks_.append(",\"args\":" + args + "}");
    at = blocks_.room(1);
  }
  *at++ = '}';
  blocks_.done(at);
}

void ChromeTraceWriter::off_cpu(const OffCpuSlice& off) {
  char times[2 * 32 + 16];
  char* at = put_microseconds(times, off.from_ns > off.origin_ns ? off.from_ns - off.origin_ns : 0);
  at = put(at, ",\"dur\":");
  at = put_microseconds(at, off.to_ns - off.from_ns);
  emit("{\"ph\":\"X\",\"name\":\"off the processor\",\"cat\":\"off-cpu\",\"ts\":" + std::string(times, at) + ",\"pid\":" +
       pid_ + ",\"tid\":" + std::to_string(off.thread->info.id) + ",\"args\":{\"preempted\":" +
       (off.preempted ? "true" : "false") + "}}");
}

void ChromeTraceWriter::finish(const Profile& profile) {
  const std::string& program = process_.program;
  const std::string name = program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
  emit("{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":" + pid_ + ",\"tid\":0,\"args\":{\"name\":" +
       json_string(name.empty() ? "process " + pid_ : name) + "}}");
  // The program's marks: instant events on their threads.
  for (const auto& mark : process_.marks) {
    const uint64_t at = mark.time_ns > profile.origin_ns ? mark.time_ns - profile.origin_ns : 0;
    char ts[32];
    std::snprintf(ts, sizeof ts, "%.3f", static_cast<double>(at) / 1000);
    emit("{\"ph\":\"i\",\"s\":\"t\",\"name\":" + json_string(mark.text) + ",\"cat\":\"mark\",\"ts\":" + ts +
         ",\"pid\":" + pid_ + ",\"tid\":" + std::to_string(mark.tid) + "}");
  }
  int index = 0;
  for (const auto& thread : profile.threads) {
    const std::string tid = std::to_string(thread.info.id);
    emit("{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":" + pid_ + ",\"tid\":" + tid + ",\"args\":{\"name\":" +
         json_string(thread.name) + "}}");
    emit("{\"ph\":\"M\",\"name\":\"thread_sort_index\",\"pid\":" + pid_ + ",\"tid\":" + tid +
         ",\"args\":{\"sort_index\":" + std::to_string(index++) + "}}");
  }
  blocks_.append("\n],\"displayTimeUnit\":\"ns\",\"otherData\":{\"exporter\":\"ombrel\",\"executable\":");
  blocks_.append(json_string(program));
  blocks_.append(",\"overhead_compensation\":");
  blocks_.append(json_string(describe_compensation(profile.event_cost_ns)));
  if (!process_.filter.empty()) {
    blocks_.append(",\"recording_filter\":");
    blocks_.append(json_string(process_.filter));
  }
  if (!left_out_.empty()) {
    blocks_.append(",\"left_out\":");
    blocks_.append(json_string(left_out_));
  }
  blocks_.append("}}\n");
  blocks_.finish();
}

}  // namespace ombrel::profile
