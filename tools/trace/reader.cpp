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

namespace ombrel::trace {

namespace format = trace_format;

namespace {

// The trace's cost section holds one entry a kind: a new kind is a new format.
static_assert(probes::kKindCount == format::kProbeKinds);
// The most heads in a row a decoder takes before it calls the run corrupt: the
// longest record's (Nested) in version 5, eight in the slot formats.
constexpr std::uint32_t kMaxWordHeads = format::kNestedHeads;
constexpr std::uint32_t kMaxSlotHeads = 8;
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

// Copies instead of casting the pointer, because records can lie at offsets that are not aligned
// for T.
template <typename T>
T load(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The sections between the file header and the calibration pairs.
class SectionParser {
 public:
  // Keeps a reference, so the bytes must outlive the parser. They start at file offset 0, which
  // lets begin, end and the offsets in errors serve as both buffer and file offsets.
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
  // Errors are reported at `where`, the start of the section, rather than at the place the check
  // had reached.
  void need(std::uint64_t size, std::uint64_t where, const char* what) const {
    if (!checked::fits(at_, size, end_)) throw TraceError(where, std::string(what) + " runs past the end of the header");
  }

  // The payload is a fixed record, then the build id's bytes, then the path, with no terminators.
  // Both sizes come from the file, so their sum is checked before either is used to build a
  // string.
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

  // The name follows the fixed record directly, and its size is checked against the section before
  // the string is made.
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
      // An unmarked record is skipped here, which leaves the list short and makes the check after
      // the loop drop all of it.
      if (record.valid == 0) continue;
      // The added 12, like the 8 below, points the error into the record at the value that failed
      // rather than at the section.
      if (record.valid != format::kCostValid) throw TraceError(record_at + 12, "probe cost record is corrupt");
      // probe_cost_ns divides by this count, so zero has to be refused here.
      if (record.calls == 0) throw TraceError(record_at + 8, "probe cost record counts no calls");
      costs.push_back({record.ticks, record.calls});
    }
    // probe_cost_ns finds a cost by its position in this list, so a gap would hand later kinds the
    // wrong cost. An incomplete list is therefore emptied.
    if (costs.size() != format::kProbeKinds) costs.clear();
    return costs;
  }

  std::optional<RecordingStop> stop(std::uint64_t at, std::uint32_t size, std::uint64_t where) const {
    if (size != sizeof(format::StopRecord)) {
      throw TraceError(where, "stop section has " + std::to_string(size) + " bytes, expected " +
                                  std::to_string(sizeof(format::StopRecord)));
    }
    const auto record = load<format::StopRecord>(at_byte(bytes_, at));
    // The section can be present although nothing stopped early; both values are zero then, and
    // the header reports no stop.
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

  const std::vector<unsigned char>& bytes_;
  std::uint64_t at_;
  std::uint64_t end_;
  bool seen_costs_ = false;
  bool seen_stop_ = false;
};

}  // namespace

// The offset goes into the message as text and is also kept as a member, for callers that need the
// number.
TraceError::TraceError(std::uint64_t at, const std::string& cause)
    : std::runtime_error("at offset " + std::to_string(at) + ": " + cause), offset(at) {}

// Takes the rate from the earliest and the latest pair only; the pairs between them do not affect
// it. Fewer than two pairs, or a clock that did not advance between the two ends, leaves the
// object uncalibrated. Pairs of (1000 ticks, 500 ns) and (4000 ticks, 1500 ns) give 3000 / 1000 =
// 3 ticks per ns.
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
  // Ticks are unsigned, so the smaller is subtracted from the larger and the sign is put back
  // afterwards. With a first pair of (1000 ticks, 500 ns) and 3 ticks per ns, tick 700 gives a
  // delta of -300 and a result of 400 ns.
  const double delta = ticks >= first.ticks ? static_cast<double>(ticks - first.ticks)
                                            : -static_cast<double>(first.ticks - ticks);
  return static_cast<double>(first.monotonic_ns) + delta / ticks_per_ns_;
}

// The assignment closes any descriptor this object already holds, so fd_ must start out negative
// by its default initializer.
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

// Fills the whole buffer or throws. The first check uses the size seen when the file was opened; a
// pread that returns 0 after it means the file has shrunk since then. Short reads continue where
// they stopped, and a read interrupted by a signal is repeated.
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
  const std::size_t unit = version >= 5 ? format::kWordSize : format::v4::kSlotSize;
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
        const std::uint64_t unit = file.version >= 5 ? format::kWordSize : format::v4::kSlotSize;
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

// Relative to the monotonic start time in the header; a tick before that start gives a negative
// value. Without a calibration there is no result.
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

// Adds two groups: threads that got no chunk at all, known only from the stop section, and threads
// whose own chunks record a stop. One thread without a chunk that gave up 5 events, plus two
// stopped threads that lost 10 and 20, are reported as 3 threads and 35 events. Returns "" when
// the trace records no early stop.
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
      // Without a calibration the tick cannot be turned into seconds, so the raw number is shown.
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

// Searches by the value the slot held, not by the slot's own address. If several slots held the
// same value, the first in file order is returned; null if none did. The pointer refers into this
// trace's header and must not outlive it.
const ImportSlot* Trace::import_at(std::uint64_t address) const {
  for (const auto& slot : header_.imports) {
    if (slot.value == address) return &slot;
  }
  return nullptr;
}

namespace {
// Big enough that a read costs little per event, small enough that what the
// kernel copies is still in cache when it is decoded. Reads, not a mapping:
// a trace that shrinks while it is read (the runtime trims its unused chunks
// at exit) must be a TraceError, not SIGBUS.
constexpr std::size_t kWindowSize = 64u << 10;
constexpr std::size_t kScanWindow = kWindowSize;
// scan moves on by whole windows and carries no leftover bytes over, so a window must hold a whole
// number of slots and of words.
static_assert(kScanWindow % format::v4::kSlotSize == 0 && kScanWindow % format::kWordSize == 0);

// Version 5 brought the one-word records; earlier versions use two-word slots. The choice decides
// the decoder and the layout of the id table.
bool reads_words(std::uint32_t version) { return version >= 5; }

// A 64-bit value from the three heads at `heads`: bits 0-29, 30-59, 60-63.
// The caller has checked that the third holds no more than 4 bits.
std::uint64_t wide_value(const std::uint32_t* heads) {
  // Each head is widened before its shift, since a 32-bit shift would lose the upper bits. Heads
  // 5, 1, 0 give 5 + 2^30 = 1073741829.
  return std::uint64_t{heads[0]} | std::uint64_t{heads[1]} << format::kHeadPayloadBits |
         std::uint64_t{heads[2]} << (2 * format::kHeadPayloadBits);
}

// 64 - 2 * 30 leaves 4 bits for the third head, so the limit is 16 and the largest accepted value
// is 15.
constexpr std::uint32_t kWideTopLimit = 1u << (64 - 2 * format::kHeadPayloadBits);

// The heads each long kind of version 5 takes; 0 for an unknown kind.
std::uint32_t heads_of(std::uint32_t long_kind) {
  switch (long_kind) {
    case format::kLongDefineFunction:
    case format::kLongTime:
    case format::kLongMark: return format::kWideHeads;
    case format::kLongNested: return format::kNestedHeads;
    case format::kLongDefinePair: return 2 * format::kWideHeads;
    default: return 0;
  }
}

// Whether every wide value of `count` heads has a third head of at most 4
// bits; if not, `bad` is the index of the first that does not.
bool wide_values_fit(const std::uint32_t* heads, std::uint32_t count, std::uint32_t& bad) {
  // Looks at the third head of each group of three: indexes 2, 5 and 8 when there are nine heads.
  for (std::uint32_t top = format::kWideHeads - 1; top < count; top += format::kWideHeads) {
    if (heads[top] >= kWideTopLimit) {
      bad = top;
      return false;
    }
  }
  return true;
}
}  // namespace

IdTable Trace::undefined_ids() const {
  // In version 5 one table serves both id spaces: function n sits at n and pair n at kIdCount + n.
  // Older versions have a single space.
  return IdTable(reads_words(header_.version) ? 2 * kIdCount : kV4IdCount);
}

EventStream::EventStream(const Trace& trace, const ThreadInfo& thread, StreamPosition begin, StreamPosition end,
                         const IdTable* ids)
    : trace_(&trace),
      thread_(&thread),
      words_(reads_words(trace.header().version)),
      next_chunk_(std::min(begin.chunk, thread.chunk_offsets.size())),
      end_chunk_(std::min(end.offset != 0 ? end.chunk + 1 : end.chunk, thread.chunk_offsets.size())),
      first_chunk_(begin.chunk),
      start_offset_(begin.offset),
      start_ticks_(begin.ticks),
      stop_offset_(end.offset) {
  // A stream that starts in the middle misses the defines before it, so the caller passes in the
  // ids bound up to that point. Without them, the ids start out undefined and are bound by the
  // defines the stream meets.
  if (words_) {
    bindings_.assign(2 * kIdCount, Binding{});
    if (ids) std::copy_n(ids->begin(), std::min(ids->size(), bindings_.size()), bindings_.begin());
  } else {
    addresses_.assign(kV4IdCount + 1, kUndefinedId);
    if (ids) {
      for (std::size_t i = 0; i < std::min<std::size_t>(ids->size(), kV4IdCount); ++i) addresses_[i] = (*ids)[i].function;
    }
    // The extra entry past the real ids holds address 0 instead of the undefined mark, so looking
    // it up is not an error. The copy above stops before it.
    addresses_[kV4IdCount] = 0;
  }
}

std::pair<std::uint64_t, std::uint64_t> Trace::chunk_extent(const ThreadInfo& thread, std::size_t chunk) const {
  // at() throws std::out_of_range for a chunk index the thread does not have.
  return {thread.chunk_offsets.at(chunk), thread.chunk_sizes.at(chunk)};
}

// Mirrors the decoders' rules for when a define binds, and ends where the
// decoder would throw on a long record (an event naming an undefined id
// it does not see). Version 5: the exact number of heads for its kind right
// before its tail, each wide value's third head of at most 4 bits, an id
// below kIdCount; heads counted afresh at each chunk and after anything that
// is not a head. A Mark stays pending, as for the decoder, until an event,
// a Nested record or an empty word; a Time record while one is pending is
// no cut. Versions 2-4: exactly one head, an id below kV4IdCount; no cuts.
ChunkScan Trace::scan(const ThreadInfo& thread, std::size_t chunk, std::uint64_t cut_every) const {
  ChunkScan result;
  auto& found = result.definitions;
  const auto [begin, size] = chunk_extent(thread, chunk);
  std::vector<unsigned char> window(kScanWindow);
  const bool words = reads_words(header_.version);
  std::uint32_t heads[kMaxWordHeads] = {};
  std::uint32_t count = 0;
  bool mark_pending = false;
  std::uint64_t events_since_cut = 0;
  for (std::uint64_t at = begin + sizeof(format::ChunkHeader); at < begin + size;) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kScanWindow, begin + size - at));
    read_at(at, window.data(), length);
    if (words) {
      for (std::size_t position = 0; position + format::kWordSize <= length; position += format::kWordSize) {
        const auto word = load<std::uint32_t>(&window[position]);
        if ((word >> format::kKindShift) - 8 < 7) {
          // Nearly every word is an event (top nibble 8-14, as decode_word
          // tests): a run of them in a loop that does nothing else kept the
          // scan of an 8 MiB chunk from taking as long as its decode.
          std::size_t run_end = position + format::kWordSize;
          while (run_end + format::kWordSize <= length &&
                 (load<std::uint32_t>(&window[run_end]) >> format::kKindShift) - 8 < 7) {
            run_end += format::kWordSize;
          }
          events_since_cut += (run_end - position) / format::kWordSize;
          count = 0;
          mark_pending = false;
          position = run_end - format::kWordSize;
          continue;
        }
        if ((word & (format::kEventBit | format::kHeadBit)) == format::kHeadBit) {
          if (count == kMaxWordHeads) return result;
          heads[count++] = word & format::kHeadPayloadMask;
          continue;
        }
        const std::uint32_t before = count;
        count = 0;
        if (word == 0) {
          mark_pending = false;
          continue;
        }
        if ((word & format::kEventBit) == 0) return result;
        const std::uint32_t long_kind = word >> format::kLongKindShift & format::kLongKindMask;
        const std::uint32_t argument = word & format::kLongArgumentMask;
        std::uint32_t bad = 0;
        if (heads_of(long_kind) == 0 || before != heads_of(long_kind) || !wide_values_fit(heads, before, bad)) {
          return result;
        }
        switch (long_kind) {
          case format::kLongDefineFunction:
            if (argument >= kIdCount) return result;
            found.push_back({argument, {wide_value(heads), 0}});
            break;
          case format::kLongDefinePair:
            if (argument >= kIdCount) return result;
            found.push_back({kIdCount + argument, {wide_value(heads), wide_value(heads + format::kWideHeads)}});
            break;
          case format::kLongTime:
            if (cut_every != 0 && events_since_cut >= cut_every && !mark_pending) {
              const std::uint64_t first_head = at + position - format::kWideHeads * format::kWordSize;
              result.cuts.push_back({{chunk, first_head, wide_value(heads)}, found.size()});
              events_since_cut = 0;
            }
            break;
          case format::kLongNested:
            if (argument >= static_cast<std::uint32_t>(probes::kKindCount)) return result;
            ++events_since_cut;
            mark_pending = false;
            break;
          case format::kLongMark:
            if ((argument & ~format::kMarkAsyncEntry) != 0 || wide_value(heads) > UINT32_MAX) return result;
            mark_pending = true;
            break;
        }
      }
    } else {
      for (std::size_t position = 0; position + format::v4::kSlotSize <= length; position += format::v4::kSlotSize) {
        const auto word0 = load<std::uint32_t>(&window[position]);
        const auto word1 = load<std::uint32_t>(&window[position + 4]);
        if (word1 == format::v4::kHeadMark) {
          if (++count > kMaxSlotHeads) return result;
          heads[0] = word0;
          continue;
        }
        const std::uint32_t before = count;
        count = 0;
        if (word1 == 0) continue;
        if ((word1 & format::v4::kValidBit) == 0) return result;
        if ((word1 >> format::kKindShift & format::kKindMask) != format::kLongKind) continue;
        if ((word1 >> format::kLongKindShift & format::kLongKindMask) != format::v4::kLongDefine) continue;
        const std::uint32_t id = word1 & format::kLongArgumentMask;
        if (before != 1 || id >= kV4IdCount) return result;
        found.push_back({id, {std::uint64_t{heads[0]} | std::uint64_t{word0} << 32, 0}});
      }
    }
    at += length;
  }
  return result;
}

// Moves on to the rest of the current chunk or, once that is used up, to the next one; false means
// the stream has ended. Starting a chunk drops unfinished heads and a pending mark, since a record
// does not span chunks.
bool EventStream::load_next_window() {
  const std::uint64_t window_stop = window_offset_ + window_end_;
  std::size_t start = 0;
  // window_end_ is 0 before the first load, and also after a load that found nothing between the
  // start and the stop; either way the next chunk is due.
  if (window_end_ == 0 || window_stop >= chunk_end_) {
    if (next_chunk_ >= end_chunk_) return false;
    const std::size_t chunk = next_chunk_++;
    const auto extent = trace_->chunk_extent(*thread_, chunk);
    const std::uint64_t begin = extent.first, size = extent.second;
    const std::uint64_t first_record = begin + sizeof(format::ChunkHeader);
    // A position may lie anywhere from the first record up to the chunk's end, on a word boundary
    // counted from the chunk's start.
    const auto inside = [=](std::uint64_t offset) {
      return offset >= first_record && offset <= begin + size && (offset - begin) % format::kWordSize == 0;
    };
    window_offset_ = begin;
    chunk_end_ = begin + size;
    start = sizeof(format::ChunkHeader);
    if (chunk + 1 == end_chunk_ && stop_offset_ != 0) {
      if (!inside(stop_offset_)) throw std::out_of_range("stream end outside its chunk");
      // Shortens only the last chunk; the windows then end at the stop as if the chunk did.
      chunk_end_ = stop_offset_;
    }
    if (chunk == first_chunk_ && start_offset_ != 0) {
      if (!inside(start_offset_) || start_offset_ > chunk_end_) throw std::out_of_range("stream start outside its chunk");
      // The window begins at the start position and so leaves out the chunk header. The tick base
      // then comes from the caller, as the header's base is valid only for the chunk's first
      // record.
      window_offset_ = start_offset_;
      start = 0;
      previous_ticks_ = start_ticks_;
    }
    head_count_ = 0;
    mark_pending_ = false;
  } else {
    window_offset_ = window_stop;  // heads carry over: a long record may span two windows
  }
  const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowSize, chunk_end_ - window_offset_));
  if (window_.size() < size) window_.resize(size);
  trace_->read_at(window_offset_, window_.data(), size);
  window_end_ = size;
  // Only the end that belongs to the trace's format is set; the other stays 0, so that format's
  // decoder finds no room for a record.
  word_end_ = words_ ? size : 0;
  slot_end_ = words_ ? 0 : size;
  position_ = start;
  // A nonzero start means that the window begins with the chunk header, the only case in which
  // base_ticks can be read from it.
  if (start != 0) previous_ticks_ = load<format::ChunkHeader>(window_.data()).base_ticks;
  return true;
}

// The single-event call is inline and keeps its state in registers across a
// loop as well as a hand-unrolled copy of its decode did; one decode to keep.
std::size_t EventStream::next(std::span<Event> events) {
  // Fewer events than the span holds means that the stream has ended. An empty span gives 0
  // without reading anything.
  std::size_t filled = 0;
  while (filled < events.size() && next(events[filled])) ++filled;
  return filled;
}

// A Mark applies to the event right after it: an entry's asynchronous flag,
// a handler block's count of live activations.
void EventStream::take_mark(Event& event) {
  if (!mark_pending_) return;
  mark_pending_ = false;
  event.async_entry = event.kind == probes::Kind::Enter && (mark_flags_ & format::kMarkAsyncEntry) != 0;
  event.live_activations = event.kind == probes::Kind::CatchOrFinally ? mark_live_activations_ : 0;
}

bool EventStream::next_slow(Event& event) { return words_ ? next_word_slow(event) : next_slot_slow(event); }

bool EventStream::next_word_slow(Event& event) {
  static_assert(sizeof heads_ == kMaxWordHeads * sizeof heads_[0]);
  for (;;) {
    if (position_ + format::kWordSize > window_end_) {
      if (!load_next_window()) return false;
      continue;
    }
    if (decode_word(event)) {
      head_count_ = 0;  // heads before an event were cut off
      take_mark(event);
      return true;
    }
    const std::uint64_t offset = window_offset_ + position_;
    const auto word = load<std::uint32_t>(&window_[position_]);
    position_ += format::kWordSize;
    if (word == 0) {
      head_count_ = 0;  // reserved and never finished: whatever it began is cut off
      mark_pending_ = false;
      continue;
    }
    if ((word & format::kEventBit) == 0) {
      if ((word & format::kHeadBit) == 0) throw TraceError(offset, "word is not a record");
      if (head_count_ == kMaxWordHeads) throw TraceError(offset, "too many parts of a long record");
      heads_[head_count_++] = word & format::kHeadPayloadMask;
      continue;
    }
    const std::uint32_t kind = word >> format::kKindShift & format::kKindMask;
    if (kind != format::kLongKind) {
      // decode_word refused it, so its id is undefined.
      const std::uint32_t id = word >> format::kIdShift & format::kIdMask;
      throw TraceError(offset, std::string("event names ") + (format::kind_names_pair(kind) ? "pair" : "function") +
                                   " id " + std::to_string(id) + ", which is not defined");
    }
    const std::uint32_t long_kind = word >> format::kLongKindShift & format::kLongKindMask;
    const std::uint32_t argument = word & format::kLongArgumentMask;
    const std::uint32_t expected = heads_of(long_kind);
    if (expected == 0) throw TraceError(offset, "unknown long record kind " + std::to_string(long_kind));
    if (head_count_ != expected) {
      throw TraceError(offset, "long record has " + std::to_string(head_count_) + " parts, expected " +
                                   std::to_string(expected));
    }
    if (std::uint32_t bad = 0; !wide_values_fit(heads_, head_count_, bad)) {
      throw TraceError(offset - format::kWordSize * (head_count_ - bad),
                       "the last part of a 64-bit value holds " + std::to_string(heads_[bad]) + ", more than 4 bits");
    }
    head_count_ = 0;
    switch (long_kind) {
      case format::kLongDefineFunction:
        if (argument >= kIdCount) throw TraceError(offset, "function id " + std::to_string(argument) + " out of range");
        bindings_[argument] = {wide_value(heads_), 0};
        break;
      case format::kLongDefinePair:
        if (argument >= kIdCount) throw TraceError(offset, "pair id " + std::to_string(argument) + " out of range");
        bindings_[kIdCount + argument] = {wide_value(heads_), wide_value(heads_ + format::kWideHeads)};
        break;
      case format::kLongTime: previous_ticks_ = wide_value(heads_); break;
      case format::kLongNested:
        if (argument >= static_cast<std::uint32_t>(probes::kKindCount)) {
          throw TraceError(offset, "nested event of unknown kind " + std::to_string(argument));
        }
        // The counter base stays: the probe this one interrupted may have
        // read the counter before it.
        event = Event{};
        event.kind = static_cast<probes::Kind>(argument);
        event.function = wide_value(heads_);
        event.destination = has_destination(event.kind) ? wide_value(heads_ + format::kWideHeads) : 0;
        event.ticks = wide_value(heads_ + 2 * format::kWideHeads);
        event.nested = true;
        event.offset = offset;
        take_mark(event);
        return true;
      case format::kLongMark: {
        if ((argument & ~format::kMarkAsyncEntry) != 0) {
          throw TraceError(offset, "mark with unknown flags " + std::to_string(argument));
        }
        const std::uint64_t live = wide_value(heads_);
        if (live > UINT32_MAX) throw TraceError(offset, "mark counts " + std::to_string(live) + " live activations");
        mark_pending_ = true;
        mark_flags_ = argument;
        mark_live_activations_ = static_cast<std::uint32_t>(live);
        break;
      }
    }
  }
}

bool EventStream::next_slot_slow(Event& event) {
  namespace v4 = format::v4;
  for (;;) {
    if (position_ + v4::kSlotSize > window_end_) {
      if (!load_next_window()) return false;
      continue;
    }
    if (decode_slot(event)) {
      head_count_ = 0;  // heads before an event were cut off
      take_mark(event);
      return true;
    }
    const std::uint64_t offset = window_offset_ + position_;
    const auto word0 = load<std::uint32_t>(&window_[position_]);
    const auto word1 = load<std::uint32_t>(&window_[position_ + 4]);
    position_ += v4::kSlotSize;
    if (word1 == 0) {
      head_count_ = 0;  // reserved and never finished: whatever it began is cut off
      mark_pending_ = false;
      continue;
    }
    if (word1 == v4::kHeadMark) {
      if (head_count_ == kMaxSlotHeads) throw TraceError(offset, "too many parts of a long record");
      heads_[head_count_++] = word0;
      continue;
    }
    if ((word1 & v4::kValidBit) == 0) throw TraceError(offset, "slot is not a record");
    const std::uint32_t kind = word1 >> format::kKindShift & format::kKindMask;
    if (kind != format::kLongKind) {
      // decode_slot refused it, so an id is undefined.
      const std::uint32_t function_id = word1 >> v4::kFunctionIdShift & v4::kIdMask;
      const std::uint32_t destination_id = word1 & v4::kIdMask;
      if (addresses_[function_id] == kUndefinedId) {
        throw TraceError(offset, "event names function id " + std::to_string(function_id) + ", which is not defined");
      }
      throw TraceError(offset, "event names destination id " + std::to_string(destination_id) + ", which is not defined");
    }
    const std::uint32_t long_kind = word1 >> format::kLongKindShift & format::kLongKindMask;
    const std::uint32_t argument = word1 & format::kLongArgumentMask;
    const auto wide = [&](std::size_t head) { return std::uint64_t{heads_[head]} | std::uint64_t{word0} << 32; };
    const auto expect_heads = [&](std::size_t count) {
      if (head_count_ != count) {
        throw TraceError(offset, "long record has " + std::to_string(head_count_) + " parts, expected " + std::to_string(count));
      }
    };
    switch (long_kind) {
      case v4::kLongDefine:
        expect_heads(1);
        if (argument >= kV4IdCount) throw TraceError(offset, "id " + std::to_string(argument) + " out of range");
        addresses_[argument] = wide(0);
        break;
      case format::kLongTime:
        expect_heads(1);
        previous_ticks_ = wide(0);
        break;
      case format::kLongNested:
        expect_heads(v4::kNestedHeads);
        if (argument >= static_cast<std::uint32_t>(probes::kKindCount)) {
          throw TraceError(offset, "nested event of unknown kind " + std::to_string(argument));
        }
        event = Event{};
        event.kind = static_cast<probes::Kind>(argument);
        event.function = std::uint64_t{heads_[0]} | std::uint64_t{heads_[1]} << 32;
        event.destination = has_destination(event.kind) ? (std::uint64_t{heads_[2]} | std::uint64_t{heads_[3]} << 32) : 0;
        event.ticks = previous_ticks_ = wide(4);
        event.nested = true;
        event.offset = offset;
        head_count_ = 0;
        take_mark(event);
        return true;
      case format::kLongMark:
        expect_heads(0);
        if ((argument & ~format::kMarkAsyncEntry) != 0) {
          throw TraceError(offset, "mark with unknown flags " + std::to_string(argument));
        }
        mark_pending_ = true;
        mark_flags_ = argument;
        mark_live_activations_ = word0;
        break;
      default: throw TraceError(offset, "unknown long record kind " + std::to_string(long_kind));
    }
    head_count_ = 0;
  }
}

}  // namespace ombrel::trace
