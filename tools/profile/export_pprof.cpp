/*
 * Writes the profile as a gzip-compressed protobuf message in pprof's format. Message encodes each
 * field in memory, and GzipOutput compresses it and passes it on to the Output. Each call-tree
 * node that has calls becomes a sample whose stack is a list of location ids; locations, functions
 * and strings get their ids on first use. The string table is written last, and finish must follow
 * it to complete the gzip stream.
 */
#include <zlib.h>

#include <algorithm>
#include <map>

#include "exports.h"

namespace ombrel::profile {

namespace {

// The protobuf wire format, as much as profile.proto needs: varints and
// length-delimited fields.
class Message {
 public:
  // Seven bits a byte, lowest first, with the top bit set while more follow; the cast drops the
  // higher bits. 300 becomes 0xAC 0x02, and zero still takes one byte.
  void varint(uint64_t value) {
    while (value >= 0x80) {
      bytes_ += static_cast<char>(value | 0x80);
      value >>= 7;
    }
    bytes_ += static_cast<char>(value);
  }
  void integer(uint32_t field, uint64_t value) {
    varint(uint64_t{field} << 3);
    varint(value);
  }
  void bytes(uint32_t field, std::string_view value) {
    // The low three bits of a tag hold the wire type: 2 for length-delimited here, 0 for a varint
    // in integer(). Field 3 gives 0x1A.
    varint(uint64_t{field} << 3 | 2);
    varint(value.size());
    bytes_ += value;
  }
  void message(uint32_t field, const Message& value) { bytes(field, value.bytes_); }
  // One tag and one length cover all the values: {1, 300} in field 1 becomes 0A 03 01 AC 02.
  void packed(uint32_t field, const std::vector<uint64_t>& values) {
    Message inner;
    for (uint64_t v : values) inner.varint(v);
    bytes(field, inner.bytes_);
  }
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

// An index handed out is the string's position in strings_, so entries must never be reordered or
// removed. The same text gets the same index again.
class StringTable {
 public:
  StringTable() { (*this)(""); }  // the reader insists that string 0 is empty
  uint64_t operator()(const std::string& text) {
    const auto [it, added] = index_.try_emplace(text, strings_.size());
    if (added) strings_.push_back(text);
    return it->second;
  }
  const std::vector<std::string>& strings() const { return strings_; }

 private:
  std::map<std::string, uint64_t> index_;
  std::vector<std::string> strings_;
};

}  // namespace

struct GzipOutput::Stream {
  z_stream z{};
  bool finished = false;
};

GzipOutput::GzipOutput(Output& out) : out_(out), stream_(std::make_unique<Stream>()) {
  // 15 + 16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    // When the constructor throws, the destructor does not run, so deflateEnd is not called on a
    // stream that never started; stream_ is still freed.
    throw Error("gzip: cannot start compression");
  }
}

// Only releases zlib's state. Without an earlier finish() the output lacks its last data and the
// gzip trailer.
GzipOutput::~GzipOutput() { deflateEnd(&stream_->z); }

void GzipOutput::deflate_into(int flush) {
  char chunk[1 << 16];
  z_stream& z = stream_->z;
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int status = deflate(&z, flush);
    if (status == Z_STREAM_ERROR) throw Error("gzip: compression failed");
    out_.write(std::string_view(chunk, sizeof chunk - z.avail_out));
  } while (z.avail_out == 0);
}

void GzipOutput::write(std::string_view bytes) {
  z_stream& z = stream_->z;
  while (!bytes.empty()) {
    // zlib counts in uInt; feed it in pieces that fit.
    const size_t piece = std::min<size_t>(bytes.size(), 1u << 30);
    // zlib may declare next_in without const, but deflate only reads from it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(piece);
    deflate_into(Z_NO_FLUSH);
    // deflate_into returns with room left in the chunk, which means that deflate has consumed the
    // whole piece.
    bytes.remove_prefix(piece);
  }
}

void GzipOutput::finish() {
  if (stream_->finished) return;
  // No new input: this call only drains what zlib still holds and adds the trailer. The finished
  // flag makes a second finish() do nothing.
  stream_->z.avail_in = 0;
  deflate_into(Z_FINISH);
  stream_->finished = true;
}

void write_pprof_profile(const Profile& profile, const Names& names, const std::vector<ModuleInfo>& modules,
                         Output& output) {
  // A Profile message is a sequence of fields, so each top-level field goes
  // out compressed as soon as it is known; only the string table, which
  // must name every string used, waits for the end.
  GzipOutput out_stream(output);
  StringTable strings;
  auto field = [&](uint32_t number, const Message& m) {
    Message wrapper;
    wrapper.message(number, m);
    out_stream.write(wrapper.str());
  };
  auto integer_field = [&](uint32_t number, uint64_t value) {
    Message wrapper;
    wrapper.integer(number, value);
    out_stream.write(wrapper.str());
  };
  auto value_type = [&](const char* type, const char* unit) {
    Message m;
    m.integer(1, strings(type));
    m.integer(2, strings(unit));
    return m;
  };
  // The order of these two types fixes the order of the values in every sample below: calls, then
  // nanoseconds.
  field(1, value_type("calls", "count"));
  field(1, value_type("wall", "nanoseconds"));

  // Mappings: the recorded modules, the main program first as they come.
  for (size_t i = 0; i < modules.size(); ++i) {
    const auto& module = modules[i];
    Message m;
    // Ids start at 1 because 0 means no mapping; mapping_of returns the same numbers.
    m.integer(1, i + 1);
    m.integer(2, module.start);
    m.integer(3, module.end);
    m.integer(4, 0);
    m.integer(5, strings(module.path));
    if (!module.build_id.empty()) m.integer(6, strings(module.build_id));
    m.integer(7, 1);
    field(3, m);
  }
  auto mapping_of = [&](uint64_t address) -> uint64_t {
    for (size_t i = 0; i < modules.size(); ++i) {
      if (address >= modules[i].start && address < modules[i].end) return i + 1;
    }
    return 0;
  };

  std::map<std::string, uint64_t> function_ids, location_ids;
  // Locations are keyed by label, not by address: frames with the same label share one location,
  // which keeps the address and line of the first one met. The definitions are written on that
  // first use only.
  auto location_for = [&](const FrameKey& key) {
    const std::string label = names.label(key);
    const auto [it, added] = location_ids.try_emplace(label, location_ids.size() + 1);
    if (!added) return it->second;
    const Symbol& symbol = names.symbol(key.address);
    const bool own_code = key.kind == FrameKind::Function || key.kind == FrameKind::Handler;
    const auto [fn, new_function] = function_ids.try_emplace(label, function_ids.size() + 1);
    if (new_function) {
      Message f;
      f.integer(1, fn->second);
      f.integer(2, strings(label));
      f.integer(3, strings(names.full_label(key)));  // system_name: the whole name beside a short one
      if (own_code && !symbol.file.empty()) f.integer(4, strings(symbol.file));
      if (own_code) f.integer(5, symbol.line);
      field(5, f);
    }
    Message line;
    line.integer(1, fn->second);
    if (own_code) line.integer(2, symbol.line);
    Message location;
    location.integer(1, it->second);
    if (const uint64_t mapping = mapping_of(key.address)) location.integer(2, mapping);
    location.integer(3, key.address);
    location.message(4, line);
    field(4, location);
    return it->second;
  };

  const uint64_t thread_key = strings("thread");
  uint64_t duration = 0;
  std::vector<uint64_t> stack;  // leaf first
  for (const auto& thread : profile.threads) {
    // Threads overlap in time, so the duration is that of the longest one, not the sum.
    duration = std::max(duration, thread.traced_ns());
    const uint64_t thread_name = strings(thread.name);
    std::vector<uint64_t> location_of(thread.nodes.size(), 0);
    for (size_t i = 1; i < thread.nodes.size(); ++i) {
      const auto& node = thread.nodes[i];
      // Set before the check for calls, since the stacks of deeper nodes may pass through a node
      // without any. Those stacks read their ancestors' entries, so a parent must come before its
      // children in nodes.
      location_of[i] = location_for(node.key);
      if (node.stats.calls == 0) continue;
      stack.clear();
      for (size_t n = i; n != 0; n = thread.nodes[n].parent) stack.push_back(location_of[n]);
      Message sample;
      sample.packed(1, stack);
      sample.packed(2, {node.stats.calls, node.stats.exclusive_ns});
      Message label;
      label.integer(1, thread_key);
      label.integer(2, thread_name);
      sample.message(3, label);
      field(2, sample);
    }
  }
  integer_field(10, duration);
  field(11, value_type("wall", "nanoseconds"));
  integer_field(12, 1);
  if (compensates(profile.event_cost_ns)) {
    integer_field(13, strings("overhead compensation: " + describe_compensation(profile.event_cost_ns) +
                              " subtracted"));
  }
  // The sample type that pprof shows by default, by the same string index as the second type
  // above.
  integer_field(14, strings("wall"));
  // The table goes last: every string above has its index by now.
  for (const auto& s : strings.strings()) {
    Message entry;
    entry.bytes(6, s);
    out_stream.write(entry.str());
  }
  out_stream.finish();
}

}  // namespace ombrel::profile
