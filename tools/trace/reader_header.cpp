// The trace reader's first part: the file header and its sections, the
// calibration pairs, and the index of each thread's chunks, with where a
// trace cut short stops being readable.
#include "trace/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "checked_arithmetic.h"
#include "control_sections.h"
#include "probes/trace_format.h"
#include "reader_parts.h"

namespace ombrel::trace {

namespace format = trace_format;

namespace {

// The trace's cost section holds one entry a kind: a new kind is a new format.
static_assert(probes::kKindCount == format::kProbeKinds);
constexpr std::uint64_t kMaxHeaderSize = 64u << 20;
constexpr std::uint32_t kMaxThreads = 1u << 20;
constexpr std::size_t kHoleWindow = 64u << 10;

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : bytes) {
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

// The header is at most kMaxHeaderSize bytes, so its offsets fit size_t.
const unsigned char* at_byte(const std::vector<unsigned char>& bytes, std::uint64_t offset) {
  return bytes.data() + static_cast<std::size_t>(offset);
}

using parts::load;

// The sections between the file header and the calibration pairs.
class SectionParser {
 public:
  SectionParser(const std::vector<unsigned char>& bytes, std::uint64_t begin, std::uint64_t end)
      : bytes_(bytes), at_(begin), end_(end) {}

  void parse(Header& header) {
    for (;;) {
      const std::uint64_t start = at_;
      need(sizeof(format::SectionHeader), start, "section header");
      const auto section = load<format::SectionHeader>(at_byte(bytes_, at_));
      at_ += sizeof section;
      need(section.size, start, "section");
      const std::uint64_t payload = at_;
      at_ += (std::uint64_t{section.size} + 7) & ~std::uint64_t{7};
      if (at_ > end_) at_ = end_;
      switch (section.tag) {
        case format::kSectionEnd: return;
        case format::kSectionExecutable:
          header.executable = module(payload, section.size, start);
          break;
        case format::kSectionModule: header.modules.push_back(module(payload, section.size, start)); break;
        case format::kSectionImport: header.imports.push_back(import(payload, section.size, start)); break;
        case format::kSectionProbeCost:
          if (seen_costs_) throw TraceError(start, "a second probe cost section");
          seen_costs_ = true;
          header.probe_costs = costs(payload, section.size, start);
          break;
        case format::kSectionStop:
          if (seen_stop_) throw TraceError(start, "a second stop section");
          seen_stop_ = true;
          header.stop = stop(payload, section.size, start);
          break;
        case format::kSectionSupply:
          if (header.supply) throw TraceError(start, "a second supply section");
          header.supply = supply(payload, section.size, start);
          break;
        case format::kSectionFork:
          if (header.fork) throw TraceError(start, "a second fork section");
          header.fork = fork(payload, section.size, start);
          break;
        case format::kSectionSwitches:
          if (header.switches) throw TraceError(start, "a second switches section");
          header.switches = switches(payload, section.size, start);
          break;
        case format::kSectionFilter:
        case format::kSectionControl:
        case format::kSectionDropped:
          parse_control_section(section.tag, at_byte(bytes_, payload), section.size, start, header);
          break;
        default: throw TraceError(start, "unknown section tag " + std::to_string(section.tag));
      }
    }
  }

 private:
  void need(std::uint64_t size, std::uint64_t where, const char* what) const {
    if (!checked::fits(at_, size, end_)) throw TraceError(where, std::string(what) + " runs past the end of the header");
  }

  SwitchRecording switches(std::uint64_t at, std::uint32_t size, std::uint64_t where) const {
    if (size != sizeof(format::SwitchRecord)) {
      throw TraceError(where, "switches section has " + std::to_string(size) + " bytes, expected " +
                                  std::to_string(sizeof(format::SwitchRecord)));
    }
    const auto record = load<format::SwitchRecord>(at_byte(bytes_, at));
    if (record.state > format::kSwitchesUnsupported) {
      throw TraceError(where, "switches section has unknown state " + std::to_string(record.state));
    }
    return {record.state, record.error, record.spans, record.lost, record.threads, record.refused_threads};
  }

  Module module(std::uint64_t at, std::uint32_t size, std::uint64_t where) const {
    if (size < sizeof(format::ModuleRecord)) throw TraceError(where, "module record too short");
    const auto record = load<format::ModuleRecord>(at_byte(bytes_, at));
    const auto names = checked::add(record.build_id_size, record.path_size);
    if (!names || !checked::fits(sizeof record, *names, size)) {
      throw TraceError(where, "module record's names run past the record");
    }
    const char* text = reinterpret_cast<const char*>(at_byte(bytes_, at + sizeof record));
    return Module{std::string(text + record.build_id_size, record.path_size), record.load_bias,
                  hex(std::string_view(text, record.build_id_size))};
  }

  ImportSlot import(std::uint64_t at, std::uint32_t size, std::uint64_t where) const {
    if (size < sizeof(format::ImportRecord)) throw TraceError(where, "import record too short");
    const auto record = load<format::ImportRecord>(at_byte(bytes_, at));
    if (!checked::fits(sizeof record, record.name_size, size)) throw TraceError(where, "import name runs past the record");
    const char* text = reinterpret_cast<const char*>(at_byte(bytes_, at + sizeof record));
    return ImportSlot{record.slot_address, record.value, std::string(text, record.name_size)};
  }

  // All seven kinds, or none: a process that did not end normally measured
  // nothing, and one killed while writing them left some unmarked.
  std::vector<ProbeCost> costs(std::uint64_t at, std::uint32_t size, std::uint64_t where) const {
    constexpr std::uint32_t expected = format::kProbeKinds * sizeof(format::ProbeCost);
    if (size != expected) {
      throw TraceError(where, "probe cost section has " + std::to_string(size) + " bytes, expected " +
                                  std::to_string(expected));
    }
    std::vector<ProbeCost> costs;
    for (std::uint32_t kind = 0; kind < format::kProbeKinds; ++kind) {
      const std::uint64_t record_at = at + kind * sizeof(format::ProbeCost);
      const auto record = load<format::ProbeCost>(at_byte(bytes_, record_at));
      if (record.valid == 0) continue;
      if (record.valid != format::kCostValid) throw TraceError(record_at + 12, "probe cost record is corrupt");
      if (record.calls == 0) throw TraceError(record_at + 8, "probe cost record counts no calls");
      costs.push_back({record.ticks, record.calls});
    }
    if (costs.size() != format::kProbeKinds) costs.clear();
    return costs;
  }

  std::optional<RecordingStop> stop(std::uint64_t at, std::uint32_t size, std::uint64_t where) const {
    if (size != sizeof(format::StopRecord)) {
      throw TraceError(where, "stop section has " + std::to_string(size) + " bytes, expected " +
                                  std::to_string(sizeof(format::StopRecord)));
    }
    const auto record = load<format::StopRecord>(at_byte(bytes_, at));
    if (record.first_stop_ticks == 0 && record.threads_without_chunk == 0) return std::nullopt;
    return RecordingStop{record.first_stop_ticks, record.error, record.threads_without_chunk,
                         record.events_without_chunk};
  }

  ChunkSupply supply(std::uint64_t at, std::uint32_t size, std::uint64_t where) const {
    if (size != sizeof(format::SupplyRecord)) {
      throw TraceError(where, "supply section has " + std::to_string(size) + " bytes, expected " +
                                  std::to_string(sizeof(format::SupplyRecord)));
    }
    const auto record = load<format::SupplyRecord>(at_byte(bytes_, at));
    return ChunkSupply{record.helper_chunks, record.thread_chunks, record.thread_first_chunks, record.helpers};
  }

  ForkOrigin fork(std::uint64_t at, std::uint32_t size, std::uint64_t where) const {
    if (size != sizeof(format::ForkRecord)) {
      throw TraceError(where, "fork section has " + std::to_string(size) + " bytes, expected " +
                                  std::to_string(sizeof(format::ForkRecord)));
    }
    const auto record = load<format::ForkRecord>(at_byte(bytes_, at));
    return ForkOrigin{record.parent_pid, record.forked_tid};
  }

  const std::vector<unsigned char>& bytes_;
  std::uint64_t at_;
  std::uint64_t end_;
  bool seen_costs_ = false;
  bool seen_stop_ = false;
};

}  // namespace

TraceError::TraceError(std::uint64_t at, const std::string& cause)
    : std::runtime_error("at offset " + std::to_string(at) + ": " + cause), offset(at) {}

Calibration::Calibration(std::vector<CalibrationPair> pairs) : pairs_(std::move(pairs)) {
  std::sort(pairs_.begin(), pairs_.end(), [](const auto& a, const auto& b) { return a.ticks < b.ticks; });
  if (pairs_.size() < 2) return;
  const auto& first = pairs_.front();
  const auto& last = pairs_.back();
  if (last.ticks <= first.ticks || last.monotonic_ns <= first.monotonic_ns) return;
  ticks_per_ns_ = static_cast<double>(last.ticks - first.ticks) / static_cast<double>(last.monotonic_ns - first.monotonic_ns);
  calibrated_ = true;
}

std::optional<double> Calibration::monotonic_ns(std::uint64_t ticks) const {
  if (!calibrated_) return std::nullopt;
  const auto& first = pairs_.front();
  const double delta = ticks >= first.ticks ? static_cast<double>(ticks - first.ticks)
                                            : -static_cast<double>(first.ticks - ticks);
  return static_cast<double>(first.monotonic_ns) + delta / ticks_per_ns_;
}

Trace::Trace(Trace&& other) noexcept { *this = std::move(other); }

Trace& Trace::operator=(Trace&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    file_size_ = other.file_size_;
    readable_end_ = other.readable_end_;
    chunk_area_offset_ = other.chunk_area_offset_;
    header_ = std::move(other.header_);
    calibration_ = std::move(other.calibration_);
    threads_ = std::move(other.threads_);
    cut_short_ = std::move(other.cut_short_);
  }
  return *this;
}

Trace::~Trace() {
  if (fd_ >= 0) ::close(fd_);
}

void Trace::read_at(std::uint64_t offset, void* buffer, std::size_t size) const {
  if (!checked::fits(offset, size, file_size_)) throw TraceError(offset, "the file ends early (truncated)");
  auto* out = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::pread(fd_, out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw TraceError(offset, got < 0 ? std::strerror(errno) : "the file ends early (truncated)");
    out += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
}

// Every chunk's offset and header, in file order, up to the file's end or
// a cut (cut_short_). Before version 4 every chunk has the file header's
// size; from version 4 each states its size and the next follows it. Where
// the file ends inside a chunk, a chunk never used (magic 0) is a process
// killed while adding it, and is left out; a used one was cut short while
// recorded, and is read up to the file's end. A size of 0 is a header the
// cut took and the file grew back over (as zeros, or a thread's stores into
// a mapping of it): the runtime states a chunk's size before anything else,
// and where the next chunk begins is lost with it.
std::vector<std::pair<std::uint64_t, format::ChunkHeader>> Trace::walk_chunks(const format::FileHeader& file) {
  std::vector<std::pair<std::uint64_t, format::ChunkHeader>> chunks;
  const bool sized = file.version >= 4;
  for (std::uint64_t offset = file.chunk_area_offset; offset < file_size_;) {
    if (file_size_ - offset < sizeof(format::ChunkHeader)) {
      cut_short_ = CutShort{offset, "the file ends inside a chunk header"};
      break;
    }
    format::ChunkHeader chunk{};
    read_at(offset, &chunk, sizeof chunk);
    std::uint32_t size = file.chunk_size;
    if (sized) {
      size = chunk.size;
      if (size == 0) {
        cut_short_ = CutShort{offset, "a chunk header there lost its size, so the file was cut and grew again"};
        // The cut lies in the chunk before, the only one it can have
        // taken records of without taking its header.
        if (!chunks.empty() && chunks.back().second.magic != 0) {
          const auto& [before, header] = chunks.back();
          if (const std::uint64_t hole = hole_in_records(before, header.size, file.version); hole != 0) {
            cut_short_ = CutShort{hole, "records there read as zeros up to records written later, so the file was "
                                        "cut and grew again"};
            readable_end_ = hole;
          }
        }
        break;
      }
      if (size < format::kMinChunkSize || size > file.chunk_size || size % format::kChunkGranule != 0) {
        throw TraceError(offset + offsetof(format::ChunkHeader, size),
                         "chunk size " + std::to_string(size) + " out of range (" +
                             std::to_string(format::kMinChunkSize) + " to " + std::to_string(file.chunk_size) +
                             ", a multiple of " + std::to_string(format::kChunkGranule) + ")");
      }
    }
    if (!checked::fits(offset, size, file_size_)) {
      if (sized && chunk.magic == 0) break;
      cut_short_ = CutShort{file_size_, "the file ends inside a chunk"};
      chunk.size = size;  // open() reads it up to the file's end
      chunks.emplace_back(offset, chunk);
      break;
    }
    chunk.size = size;
    chunks.emplace_back(offset, chunk);
    offset += size;  // below file_size_ + 2^28: no wrap
  }
  return chunks;
}

// Where records of the chunk at `offset` stop at empty words that run into
// a page of the file with records after them, or 0. The runtime leaves
// empty words only at a chunk's end, and a few where a killed process was
// writing: a run into a new page inside the records is a cut that the file
// grew back over (the pages past the cut come back as zeros), with the
// stores that came after it.
std::uint64_t Trace::hole_in_records(std::uint64_t offset, std::uint32_t size, std::uint32_t version) const {
  const std::size_t unit = parts::reads_words(version) ? format::kWordSize : format::v4::kSlotSize;
  std::vector<unsigned char> window(kHoleWindow);
  std::uint64_t zeros_from = 0;  // 0: the last unit read was a record
  for (std::uint64_t at = offset + sizeof(format::ChunkHeader); at < offset + size;) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(window.size(), offset + size - at));
    read_at(at, window.data(), length);
    for (std::size_t i = 0; i + unit <= length; i += unit) {
      const bool empty = std::all_of(&window[i], &window[i] + unit, [](unsigned char byte) { return byte == 0; });
      if (empty) {
        if (zeros_from == 0) zeros_from = at + i;
        continue;
      }
      const std::uint64_t page = (zeros_from + format::kChunkGranule - 1) / format::kChunkGranule * format::kChunkGranule;
      if (zeros_from != 0 && page < at + i) return zeros_from;
      zeros_from = 0;
    }
    at += length;
  }
  return 0;
}

Trace Trace::open(const std::string& path) {
  Trace trace;
  trace.path_ = path;
  trace.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (trace.fd_ < 0) throw TraceError(0, std::strerror(errno));
  struct stat status{};
  if (::fstat(trace.fd_, &status) != 0) throw TraceError(0, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) throw TraceError(0, "not a regular file");
  trace.file_size_ = static_cast<std::uint64_t>(status.st_size);
  trace.readable_end_ = trace.file_size_;

  format::FileHeader file{};
  if (trace.file_size_ < sizeof file) throw TraceError(trace.file_size_, "the file ends inside the trace header (truncated)");
  trace.read_at(0, &file, sizeof file);
  if (std::memcmp(file.magic, format::kMagic, sizeof file.magic) != 0) throw TraceError(0, "not an ombrel trace");
  if (file.version < format::kOldestReadVersion || file.version > format::kVersion) {
    throw TraceError(8, "format version " + std::to_string(file.version) + ", this tool reads " +
                            std::to_string(format::kOldestReadVersion) + " to " + std::to_string(format::kVersion));
  }
  if (file.pointer_size != 4 && file.pointer_size != 8) throw TraceError(12, "pointer size must be 4 or 8");
  if (file.chunk_size < format::kMinChunkSize || file.chunk_size > format::kMaxChunkSize ||
      file.chunk_size % format::kChunkGranule != 0) {
    throw TraceError(24, "chunk size " + std::to_string(file.chunk_size) + " out of range");
  }
  // The header area is, in order: this header, the sections, the pairs, then
  // the chunks. Each part must end inside the area, without wrapping.
  if (file.chunk_area_offset % format::kChunkGranule != 0 || file.chunk_area_offset > kMaxHeaderSize) {
    throw TraceError(16, "header layout is inconsistent: chunk area offset " + std::to_string(file.chunk_area_offset));
  }
  const std::uint64_t sections_end = sizeof file + std::uint64_t{file.sections_size};
  if (!checked::fits(sizeof file, file.sections_size, file.chunk_area_offset)) {
    throw TraceError(60, "header layout is inconsistent: the sections run past the chunk area");
  }
  if (file.calibration_offset < sections_end ||
      !checked::fits(file.calibration_offset, file.calibration_capacity, sizeof(format::CalibrationPair),
                     file.chunk_area_offset)) {
    throw TraceError(48, "header layout is inconsistent: the calibration pairs lie outside their area");
  }
  // The runtime puts the pairs right after the sections: anywhere else, the
  // offset is damage, not a trace without pairs.
  if (file.calibration_offset != sections_end) {
    throw TraceError(48, "header layout is inconsistent: the calibration pairs begin at " +
                             std::to_string(file.calibration_offset) + ", where the sections end at " +
                             std::to_string(sections_end));
  }
  if (file.chunk_area_offset > trace.file_size_) {
    throw TraceError(trace.file_size_, "the file ends inside the trace header (truncated)");
  }
  trace.chunk_area_offset_ = file.chunk_area_offset;
  auto& header = trace.header_;
  header.version = file.version;
  header.pointer_size = file.pointer_size;
  header.pid = file.pid;
  header.chunk_size = file.chunk_size;
  header.start_realtime_ns = file.start_realtime_ns;
  header.start_monotonic_ns = file.start_monotonic_ns;

  std::vector<unsigned char> bytes(static_cast<std::size_t>(file.chunk_area_offset));
  trace.read_at(0, bytes.data(), bytes.size());
  SectionParser(bytes, sizeof file, sections_end).parse(header);

  std::vector<CalibrationPair> pairs;
  for (std::uint32_t i = 0; i < file.calibration_capacity; ++i) {
    const auto pair = load<format::CalibrationPair>(
        at_byte(bytes, file.calibration_offset + std::uint64_t{i} * sizeof(format::CalibrationPair)));
    // A pair is whole, or was never written or being written (valid 0).
    if (pair.valid == format::kPairValid && pair.reserved == 0) {
      pairs.push_back({pair.ticks, pair.monotonic_ns});
    } else if (pair.valid != 0 || pair.reserved != 0) {
      throw TraceError(file.calibration_offset + std::uint64_t{i} * sizeof(format::CalibrationPair) +
                           offsetof(format::CalibrationPair, valid),
                       "calibration pair " + std::to_string(i) + " is corrupt");
    }
  }
  trace.calibration_ = Calibration(std::move(pairs));

  struct Found {
    std::uint32_t sequence;
    std::uint64_t offset;
    std::uint32_t size;
  };
  std::map<std::uint32_t, std::vector<Found>> by_thread;
  for (const auto& [offset, chunk] : trace.walk_chunks(file)) {
    if (chunk.magic == 0) continue;  // prepared, never used
    if (chunk.magic != format::kChunkMagic) throw TraceError(offset, "chunk header is corrupt");
    if (chunk.thread_index >= kMaxThreads) throw TraceError(offset + 4, "thread index out of range");
    by_thread[chunk.thread_index].push_back({chunk.sequence, offset, chunk.size});
  }
  for (auto& [index, chunks] : by_thread) {
    std::sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.sequence < b.sequence; });
    ThreadInfo thread;
    thread.index = index;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // A thread takes chunks in any file order: a cut may take one and
      // leave a later one, which cannot be read without it.
      if (chunks[i].sequence > i && trace.cut_short_) {
        thread.cut_short = true;
        break;
      }
      if (chunks[i].sequence != i) {
        throw TraceError(chunks[i].offset, "thread " + std::to_string(index) + " has no chunk " + std::to_string(i) +
                                               " before chunk " + std::to_string(chunks[i].sequence));
      }
      std::uint32_t size = chunks[i].size;
      const bool cut_inside = chunks[i].offset + size > trace.readable_end_;
      if (cut_inside) {
        // Whole records' units only, what the decoders take.
        const std::uint64_t unit = parts::reads_words(file.version) ? format::kWordSize : format::v4::kSlotSize;
        size = static_cast<std::uint32_t>((trace.readable_end_ - chunks[i].offset) / unit * unit);
        thread.cut_short = true;
      }
      format::ChunkHeader chunk{};
      trace.read_at(chunks[i].offset, &chunk, sizeof chunk);
      thread.lost_events += chunk.lost_events;
      if (chunk.stop_ticks != 0) {
        thread.stop_ticks = chunk.stop_ticks;
        thread.stop_error = chunk.stop_error;
      }
      // Each chunk has the name the thread had when it took it (its last,
      // the name it ended with): the name is the latest.
      thread.name = std::string(chunk.thread_name, strnlen(chunk.thread_name, sizeof chunk.thread_name));
      if (i == 0) {
        thread.tid = chunk.tid;
        thread.first_name = thread.name;
        thread.starts_inside = trace.header_.fork && trace.header_.fork->forked_tid == chunk.tid;
      }
      thread.chunk_offsets.push_back(chunks[i].offset);
      thread.chunk_sizes.push_back(size);
      // Its later chunks, wherever they lie, continue what the cut took.
      if (cut_inside) break;
    }
    if (!thread.chunk_offsets.empty()) trace.threads_.push_back(std::move(thread));
  }
  return trace;
}

std::optional<double> Trace::seconds_since_start(std::uint64_t ticks) const {
  const auto ns = calibration_.monotonic_ns(ticks);
  if (!ns) return std::nullopt;
  return (*ns - static_cast<double>(header_.start_monotonic_ns)) / 1e9;
}

std::optional<double> Trace::probe_cost_ns(probes::Kind kind) const {
  const auto index = probes::index(kind);
  if (!calibration_.calibrated() || index >= header_.probe_costs.size()) return std::nullopt;
  const auto& cost = header_.probe_costs[index];
  return static_cast<double>(cost.ticks) / cost.calls / calibration_.ticks_per_ns();
}

std::optional<double> Trace::overhead_ns_per_event() const {
  if (header_.probe_costs.empty()) return std::nullopt;
  double sum = 0;
  for (const auto kind : ombrel::probes::kAllKinds) {
    const auto cost = probe_cost_ns(kind);
    if (!cost) return std::nullopt;
    sum += *cost;
  }
  return sum / probes::kKindCount;
}

std::string recording_stop_note(const Trace& trace) {
  const auto& stop = trace.header().stop;
  if (!stop) return "";
  std::uint64_t stopped = stop->threads_without_chunk, given_up = stop->events_without_chunk;
  for (const auto& thread : trace.threads()) {
    if (thread.stop_ticks == 0) continue;
    ++stopped;
    given_up += thread.lost_events;
  }
  std::string when;
  if (stop->first_ticks != 0) {
    if (const auto seconds = trace.seconds_since_start(stop->first_ticks)) {
      char text[64];
      std::snprintf(text, sizeof text, " from %.6f s", *seconds);
      when = text;
    } else {
      when = " from tick " + std::to_string(stop->first_ticks);
    }
  }
  return "recording stopped early" + when + ": " + std::to_string(stopped) +
         (stopped == 1 ? " thread" : " threads") + " could get no further chunk of the trace (" +
         std::strerror(static_cast<int>(stop->error)) + "); " + std::to_string(given_up) +
         " of their events were given up after";
}

std::string cut_short_note(const Trace& trace) {
  const auto& cut = trace.cut_short();
  if (!cut) return "";
  return "cut short at offset " + std::to_string(cut->offset) + " (" + cut->cause +
         "); only the events recorded before it were read";
}

const ImportSlot* Trace::import_at(std::uint64_t address) const {
  for (const auto& slot : header_.imports) {
    if (slot.value == address) return &slot;
  }
  return nullptr;
}

std::pair<std::uint64_t, std::uint64_t> Trace::chunk_extent(const ThreadInfo& thread, std::size_t chunk) const {
  return {thread.chunk_offsets.at(chunk), thread.chunk_sizes.at(chunk)};
}

}  // namespace ombrel::trace
