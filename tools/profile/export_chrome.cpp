#include <charconv>
#include <cstring>
#include <cinttypes>

#include "exports.h"

namespace ombrel::profile {

namespace {

// Microseconds with exactly three decimals from integer ns, so that after
// rounding a child never seems to outlive its parent.
// Microseconds with exactly three decimals from integer ns, so that after
// rounding a child never seems to outlive its parent.
char* put_microseconds(char* at, char* end, uint64_t ns) {
  at = std::to_chars(at, end, ns / 1000).ptr;
  const auto fraction = static_cast<unsigned>(ns % 1000);
  *at++ = '.';
  *at++ = static_cast<char>('0' + fraction / 100);
  *at++ = static_cast<char>('0' + fraction / 10 % 10);
  *at++ = static_cast<char>('0' + fraction % 10);
  return at;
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

}  // namespace

ChromeTraceWriter::ChromeTraceWriter(Output& out, const Names& names, ProcessInfo process)
    : out_(out), names_(names), process_(std::move(process)), pid_(std::to_string(process_.pid)) {
  buffer_ = "{\"traceEvents\":[\n";
}

// Written in blocks of about a megabyte: few system calls, little memory.
void ChromeTraceWriter::flush_if_full() {
  if (buffer_.size() > (1u << 20)) {
    out_.write(buffer_);
    buffer_.clear();
  }
}

void ChromeTraceWriter::emit(const std::string& text) {
  if (events_++) buffer_ += ",\n";
  buffer_ += text;
  flush_if_full();
}

const std::string& ChromeTraceWriter::quoted_label(const FrameKey& key) {
  auto& by_address = labels_[static_cast<size_t>(key.kind) & 3];
  auto [it, added] = by_address.try_emplace(key.address);
  if (added) it->second = json_string(names_.function_label(key.kind, key.address));
  return it->second;
}

// The frame's name by its call-tree node: one vector index per slice once
// the node has been seen.
const std::string& ChromeTraceWriter::node_label(const Slice& slice) {
  if (slice.thread != label_thread_) {
    label_thread_ = slice.thread;
    node_labels_ = &labels_by_thread_[slice.thread];
  }
  auto& labels = *node_labels_;
  if (slice.node >= labels.size()) labels.resize(slice.node + 1, nullptr);
  const std::string*& label = labels[slice.node];
  if (label == nullptr) label = &quoted_label(slice.key);
  return *label;
}

// Three appends per slice: the fixed parts go through a small array first.
void ChromeTraceWriter::slice(const Slice& slice) {
  buffer_ += events_++ ? ",\n{\"ph\":\"X\",\"name\":" : "{\"ph\":\"X\",\"name\":";
  buffer_ += node_label(slice);
  char text[256];
  char* const end = text + sizeof text;
  char* at = put(text, ",\"cat\":\"");
  at = put(at, category(slice.key.kind));
  at = put(at, "\",\"ts\":");
  // An untrusted clock may put a frame before the recording's start.
  at = put_microseconds(at, end, slice.start_ns > slice.origin_ns ? slice.start_ns - slice.origin_ns : 0);
  at = put(at, ",\"dur\":");
  at = put_microseconds(at, end, slice.end_ns - slice.start_ns);
  at = put(at, ",\"pid\":");
  at = put(at, pid_);
  at = put(at, ",\"tid\":");
  at = std::to_chars(at, end, slice.thread->info.id).ptr;
  buffer_.append(text, at);
  if (slice.key.tail_from || slice.left_by_exception || slice.left_by_longjmp || slice.open_at_end) {
    std::string args;
    if (slice.key.tail_from) args += ",\"tail_jump_from\":" + json_string(names_.name(slice.key.tail_from));
    if (slice.left_by_exception) args += ",\"left_by_exception\":true";
    if (slice.left_by_longjmp) args += ",\"left_by_longjmp\":true";
    if (slice.open_at_end) args += ",\"open_at_end\":true";
    args[0] = '{';
    buffer_ += ",\"args\":" + args + "}";
  }
  buffer_ += '}';
  flush_if_full();
}

void ChromeTraceWriter::finish(const Profile& profile) {
  const std::string& program = process_.program;
  const std::string name = program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
  emit("{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":" + pid_ + ",\"tid\":0,\"args\":{\"name\":" +
       json_string(name.empty() ? "process " + pid_ : name) + "}}");
  int index = 0;
  for (const auto& thread : profile.threads) {
    const std::string tid = std::to_string(thread.info.id);
    emit("{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":" + pid_ + ",\"tid\":" + tid + ",\"args\":{\"name\":" +
         json_string(thread.name) + "}}");
    emit("{\"ph\":\"M\",\"name\":\"thread_sort_index\",\"pid\":" + pid_ + ",\"tid\":" + tid +
         ",\"args\":{\"sort_index\":" + std::to_string(index++) + "}}");
  }
  buffer_ += "\n],\"displayTimeUnit\":\"ns\",\"otherData\":{\"exporter\":\"ombrel\",\"executable\":";
  buffer_ += json_string(program);
  buffer_ += ",\"overhead_ns_per_event\":";
  buffer_ += json_string(std::to_string(profile.overhead_ns_per_event));
  buffer_ += "}}\n";
  out_.write(buffer_);
  buffer_.clear();
}

}  // namespace ombrel::profile
