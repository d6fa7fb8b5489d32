#include <cinttypes>

#include "exports.h"

namespace ombrel::profile {

namespace {

// Microseconds with exactly three decimals from integer ns, so that after
// rounding a child never seems to outlive its parent.
std::string microseconds(uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ".%03" PRIu64, ns / 1000, ns % 1000);
  return text;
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

void ChromeTraceWriter::emit(const std::string& text) {
  if (events_++) buffer_ += ",\n";
  buffer_ += text;
  if (buffer_.size() > (1u << 20)) {
    out_.write(buffer_);
    buffer_.clear();
  }
}

void ChromeTraceWriter::slice(const Slice& slice) {
  std::string text = "{\"ph\":\"X\",\"name\":";
  text += json_string(names_.function_label(slice.key.kind, slice.key.address));
  text += ",\"cat\":\"";
  text += category(slice.key.kind);
  text += "\",\"ts\":";
  // An untrusted clock may put a frame before the recording's start.
  text += microseconds(slice.start_ns > slice.origin_ns ? slice.start_ns - slice.origin_ns : 0);
  text += ",\"dur\":";
  text += microseconds(slice.end_ns - slice.start_ns);
  text += ",\"pid\":";
  text += pid_;
  text += ",\"tid\":";
  text += std::to_string(slice.thread->info.id);
  std::string args;
  if (slice.key.tail_from) args += ",\"tail_jump_from\":" + json_string(names_.name(slice.key.tail_from));
  if (slice.left_by_exception) args += ",\"left_by_exception\":true";
  if (slice.left_by_longjmp) args += ",\"left_by_longjmp\":true";
  if (slice.open_at_end) args += ",\"open_at_end\":true";
  if (!args.empty()) {
    args[0] = '{';
    text += ",\"args\":" + args + "}";
  }
  text += "}";
  emit(text);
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
