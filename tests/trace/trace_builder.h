// Builds trace files byte by byte, the way the runtime lays them out, so the
// reader can be tested on exact, and exactly broken, input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "probes/trace_format.h"

namespace trace_testing {

namespace format = ombrel::trace_format;

class TraceBuilder {
 public:
  // `chunk_size`: the file header's, the largest chunk; each chunk has it
  // unless sized() says otherwise.
  explicit TraceBuilder(std::uint32_t chunk_size = format::kMinChunkSize) : chunk_size_(chunk_size) {}

  // An older format: before 5, records in 8-byte slots (the slot_ calls);
  // before 4, one chunk size for all and no size in the chunk headers.
  TraceBuilder& version(std::uint32_t version) {
    version_ = version;
    return *this;
  }

  TraceBuilder& executable(const std::string& path, std::uint64_t bias, const std::string& build_id) {
    module_section(format::kSectionExecutable, path, bias, build_id);
    return *this;
  }
  TraceBuilder& module(const std::string& path, std::uint64_t bias, const std::string& build_id) {
    module_section(format::kSectionModule, path, bias, build_id);
    return *this;
  }
  TraceBuilder& import(std::uint64_t slot, std::uint64_t value, const std::string& name) {
    std::string payload = pod(format::ImportRecord{slot, value, static_cast<std::uint32_t>(name.size()), 0}) + name;
    section(format::kSectionImport, payload);
    return *this;
  }
  TraceBuilder& pair(std::uint64_t ticks, std::uint64_t ns) {
    pairs_.push_back({ticks, ns, format::kPairValid, 0});
    return *this;
  }
  // The probe cost section: `ticks` and `calls` per kind; calls 0 leaves a
  // kind unmeasured (valid word 0).
  TraceBuilder& probe_costs(const std::vector<std::pair<std::uint64_t, std::uint32_t>>& costs) {
    std::string payload;
    for (const auto& [ticks, calls] : costs) {
      payload += pod(format::ProbeCost{ticks, calls, calls == 0 ? 0u : format::kCostValid});
    }
    return section(format::kSectionProbeCost, payload);
  }
  TraceBuilder& supply(std::uint64_t helper_chunks, std::uint64_t thread_chunks, std::uint64_t first_chunks,
                       std::uint32_t helpers) {
    return section(format::kSectionSupply, pod(format::SupplyRecord{helper_chunks, thread_chunks, first_chunks, helpers, 0}));
  }
  // A raw section, for broken ones.
  TraceBuilder& section(std::uint32_t tag, const std::string& payload) {
    sections_ += pod(format::SectionHeader{tag, static_cast<std::uint32_t>(payload.size())}) + payload;
    sections_.resize((sections_.size() + 7) & ~std::size_t{7}, '\0');
    return *this;
  }

  // A new chunk; records go into the latest.
  TraceBuilder& chunk(std::uint32_t thread, std::uint32_t sequence, std::uint64_t base_ticks, std::uint32_t tid = 4242,
                      std::uint64_t lost = 0, const std::string& name = "worker") {
    format::ChunkHeader header{};
    header.magic = format::kChunkMagic;
    header.thread_index = thread;
    header.sequence = sequence;
    header.tid = tid;
    header.base_ticks = base_ticks;
    header.lost_events = lost;
    std::memcpy(header.thread_name, name.data(), std::min(name.size(), sizeof header.thread_name));
    chunks_.push_back(pod(header));
    sizes_.push_back(chunk_size_);
    previous_ticks_ = base_ticks;
    return *this;
  }
  // Prepared and never used: magic 0, its size stated from version 4 on.
  TraceBuilder& unused_chunk() {
    chunks_.push_back(std::string(sizeof(format::ChunkHeader), '\0'));
    sizes_.push_back(chunk_size_);
    return *this;
  }
  // The latest chunk's size, in its header and in the file.
  TraceBuilder& sized(std::uint32_t size) {
    sizes_.back() = size;
    return *this;
  }
  // Version 5 records, word by word, into the latest chunk.
  TraceBuilder& word(std::uint32_t word) {
    chunks_.back() += pod(word);
    return *this;
  }
  TraceBuilder& empty_word() { return word(0); }
  TraceBuilder& head(std::uint32_t payload) { return word(format::head_word(payload)); }
  TraceBuilder& tail(std::uint32_t long_kind, std::uint32_t argument) { return word(format::tail_word(long_kind, argument)); }
  // A 64-bit value as its three heads.
  TraceBuilder& wide(std::uint64_t value) {
    return head(static_cast<std::uint32_t>(value)).head(static_cast<std::uint32_t>(value >> 30)).head(static_cast<std::uint32_t>(value >> 60));
  }
  // An event at counter `ticks`, which must be within reach of the thread's
  // previous counter value (chunk base, Time record or event): a Time record
  // goes first when it is not, as the runtime writes one.
  TraceBuilder& event(std::uint32_t kind, std::uint32_t id, std::uint64_t ticks) {
    const auto step = static_cast<std::int64_t>(ticks - previous_ticks_);
    if (step < -kReach || step >= kReach) time(ticks);
    previous_ticks_ = ticks;
    return word(format::event_word(kind, id, static_cast<std::uint32_t>(ticks)));
  }
  TraceBuilder& define_function(std::uint32_t id, std::uint64_t address) {
    return wide(address).tail(format::kLongDefineFunction, id);
  }
  TraceBuilder& define_pair(std::uint32_t id, std::uint64_t function, std::uint64_t destination) {
    return wide(function).wide(destination).tail(format::kLongDefinePair, id);
  }
  TraceBuilder& time(std::uint64_t ticks) {
    previous_ticks_ = ticks;
    return wide(ticks).tail(format::kLongTime, 0);
  }
  // Leaves the counter base alone, as the reader must.
  TraceBuilder& nested(std::uint32_t kind, std::uint64_t function, std::uint64_t destination, std::uint64_t ticks) {
    return wide(function).wide(destination).wide(ticks).tail(format::kLongNested, kind);
  }
  TraceBuilder& mark(std::uint32_t flags, std::uint64_t live_activations) {
    return wide(live_activations).tail(format::kLongMark, flags);
  }
  // A time off the processor, CLOCK_MONOTONIC ns; leaves the counter base alone.
  TraceBuilder& off(std::uint64_t out_ns, std::uint64_t in_ns, std::uint32_t flags = 0) {
    return wide(out_ns).wide(in_ns).tail(format::kLongOff, flags);
  }
  TraceBuilder& switches(std::uint32_t state, std::uint64_t spans, std::uint32_t threads = 1) {
    return section(format::kSectionSwitches, pod(format::SwitchRecord{state, 0, spans, 0, threads, 0}));
  }
  // The counter value the next event's 16 bits extend.
  std::uint64_t previous_ticks() const { return previous_ticks_; }

  // Versions 2-4 (set version() first): 8-byte slots.
  TraceBuilder& slot(std::uint32_t word0, std::uint32_t word1) {
    chunks_.back() += pod(word0) + pod(word1);
    return *this;
  }
  TraceBuilder& empty_slot() { return slot(0, 0); }
  TraceBuilder& slot_event(std::uint32_t kind, std::uint32_t function_id, std::uint32_t destination_id, std::uint32_t ticks) {
    return slot(ticks, format::v4::event_word1(kind, function_id, destination_id));
  }
  TraceBuilder& slot_define(std::uint32_t id, std::uint64_t address) {
    return slot(static_cast<std::uint32_t>(address), format::v4::kHeadMark)
        .slot(static_cast<std::uint32_t>(address >> 32), format::v4::tail_word1(format::v4::kLongDefine, id));
  }
  TraceBuilder& slot_time(std::uint64_t ticks) {
    return slot(static_cast<std::uint32_t>(ticks), format::v4::kHeadMark)
        .slot(static_cast<std::uint32_t>(ticks >> 32), format::v4::tail_word1(format::kLongTime, 0));
  }
  TraceBuilder& slot_nested(std::uint32_t kind, std::uint64_t function, std::uint64_t destination, std::uint64_t ticks) {
    return slot(static_cast<std::uint32_t>(function), format::v4::kHeadMark)
        .slot(static_cast<std::uint32_t>(function >> 32), format::v4::kHeadMark)
        .slot(static_cast<std::uint32_t>(destination), format::v4::kHeadMark)
        .slot(static_cast<std::uint32_t>(destination >> 32), format::v4::kHeadMark)
        .slot(static_cast<std::uint32_t>(ticks), format::v4::kHeadMark)
        .slot(static_cast<std::uint32_t>(ticks >> 32), format::v4::tail_word1(format::kLongNested, kind));
  }
  TraceBuilder& slot_mark(std::uint32_t flags, std::uint32_t live_activations) {
    return slot(live_activations, format::v4::tail_word1(format::kLongMark, flags));
  }

  // Where chunk `index` starts in the file bytes() returns.
  std::uint64_t chunk_offset(std::size_t index) const {
    std::uint64_t offset = chunk_area_offset();
    for (std::size_t i = 0; i < index; ++i) offset += i < sizes_.size() ? sizes_[i] : chunk_size_;
    return offset;
  }
  std::uint64_t chunk_area_offset() const {
    const std::uint64_t end = sizeof(format::FileHeader) + sections_end().size() + kPairCapacity * sizeof(format::CalibrationPair);
    return (end + format::kChunkGranule - 1) / format::kChunkGranule * format::kChunkGranule;
  }

  std::string bytes() const {
    const std::string sections = sections_end();
    format::FileHeader header{};
    std::memcpy(header.magic, format::kMagic, sizeof header.magic);
    header.version = version_;
    header.pointer_size = 8;
    header.chunk_size = chunk_size_;
    header.pid = 777;
    header.start_realtime_ns = 1'800'000'000'000'000'000ull;
    header.start_monotonic_ns = 5'000'000'000ull;
    header.sections_size = static_cast<std::uint32_t>(sections.size());
    header.calibration_offset = sizeof header + sections.size();
    header.calibration_capacity = kPairCapacity;
    header.chunk_area_offset = chunk_area_offset();
    std::string out = pod(header) + sections;
    for (std::uint32_t i = 0; i < kPairCapacity; ++i) {
      out += i < pairs_.size() ? pod(pairs_[i]) : std::string(sizeof(format::CalibrationPair), '\0');
    }
    out.resize(header.chunk_area_offset, '\0');
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      std::string padded = chunks_[i];
      if (version_ >= 4) std::memcpy(&padded[offsetof(format::ChunkHeader, size)], &sizes_[i], sizeof sizes_[i]);
      padded.resize(sizes_[i], '\0');
      out += padded;
    }
    return out;
  }

 private:
  static constexpr std::uint32_t kPairCapacity = 8;
  static constexpr std::int64_t kReach = std::int64_t{1} << (format::kTicksBits - 1);

  template <typename T>
  static std::string pod(const T& value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void module_section(std::uint32_t tag, const std::string& path, std::uint64_t bias, const std::string& build_id) {
    section(tag, pod(format::ModuleRecord{bias, static_cast<std::uint32_t>(build_id.size()),
                                          static_cast<std::uint32_t>(path.size())}) + build_id + path);
  }
  std::string sections_end() const {
    return sections_ + pod(format::SectionHeader{format::kSectionEnd, 0});
  }

  std::uint32_t chunk_size_;
  std::uint32_t version_ = format::kVersion;
  std::vector<std::uint32_t> sizes_;  // beside chunks_
  std::string sections_;
  std::vector<format::CalibrationPair> pairs_;
  std::vector<std::string> chunks_;
  std::uint64_t previous_ticks_ = 0;
};

}  // namespace trace_testing
