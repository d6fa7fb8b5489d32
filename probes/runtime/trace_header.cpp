/*
 * Builds in memory the bytes a trace file starts with, ahead of its chunks. Sections are first
 * gathered in a vector of their own: the fork record, modules, imports, zeroed records to be
 * filled in later, the control sections and an end marker. The file header is written after that,
 * because it states the sections' size and the calibration and chunk offsets that follow from it.
 * The offsets handed back count from the start of the file, so a record can later be written in
 * place.
 */
#include "trace_header.h"

#include <algorithm>
#include <cstring>

#include "control.h"
#include "image_info.h"
#include "probes/trace_format.h"
#include "system.h"

namespace ombrel::runtime {

namespace format = trace_format;

namespace {

void append(std::vector<unsigned char>& bytes, const void* data, std::size_t size) {
  const auto* begin = static_cast<const unsigned char*>(data);
  bytes.insert(bytes.end(), begin, begin + size);
}

// The stated size is the payload's own, without the zero bytes that pad the buffer to a multiple
// of 8: a buffer of 21 bytes becomes (21 + 7) & ~7 = 24, one of 24 stays 24. A reader has to round
// up to reach the next section.
void append_section(std::vector<unsigned char>& bytes, std::uint32_t tag, const std::vector<unsigned char>& payload) {
  const format::SectionHeader header{tag, static_cast<std::uint32_t>(payload.size())};
  append(bytes, &header, sizeof header);
  append(bytes, payload.data(), payload.size());
  bytes.resize((bytes.size() + 7) & ~std::size_t{7});
}

std::vector<unsigned char> module_payload(const LoadedModule& module) {
  std::vector<unsigned char> payload;
  // Both lengths go ahead of the data, as neither the build id nor the path is terminated; an
  // empty build id adds no bytes.
  const format::ModuleRecord record{module.load_bias, static_cast<std::uint32_t>(module.build_id.size()),
                                    static_cast<std::uint32_t>(module.path.size())};
  append(payload, &record, sizeof record);
  append(payload, module.build_id.data(), module.build_id.size());
  append(payload, module.path.data(), module.path.size());
  return payload;
}

}  // namespace

// The file header and its sections, the calibration array, padded to a page.
// `cost_offset`: where the probe costs, filled in at the end, lie;
// `stop_offset`: where the stop record does.
std::vector<unsigned char> build_header(std::uint32_t chunk_size, std::uint32_t pair_capacity,
                                        std::uint64_t& cost_offset, std::uint64_t& stop_offset,
                                        std::uint64_t& supply_offset, std::uint64_t& switch_offset,
                                        const format::ForkRecord* fork) {
  std::vector<unsigned char> sections;
  if (fork != nullptr) {
    std::vector<unsigned char> payload;
    append(payload, fork, sizeof *fork);
    append_section(sections, format::kSectionFork, payload);
  }
  const auto modules = loaded_modules();
  for (std::size_t i = 0; i < modules.size(); ++i) {
    // Relies on loaded_modules() listing the executable first; the tag is chosen by position
    // alone.
    append_section(sections, i == 0 ? format::kSectionExecutable : format::kSectionModule, module_payload(modules[i]));
  }
  auto imports = executable_imports();
  // A slot can be listed by two relocation tables; it is one slot.
  std::sort(imports.begin(), imports.end(), [](const auto& a, const auto& b) { return a.slot_address < b.slot_address; });
  // std::unique drops equal neighbours only, hence the sort by slot address before it.
  imports.erase(std::unique(imports.begin(), imports.end(),
                            [](const auto& a, const auto& b) { return a.slot_address == b.slot_address; }),
                imports.end());
  for (const auto& import : imports) {
    std::vector<unsigned char> payload;
    const format::ImportRecord record{import.slot_address, import.value,
                                      static_cast<std::uint32_t>(import.name.size()), 0};
    append(payload, &record, sizeof record);
    append(payload, import.name.data(), import.name.size());
    append_section(sections, format::kSectionImport, payload);
  }
  // Has to be taken before the append: the payload will begin after the file header, the sections
  // so far and its own section header.
  cost_offset = sizeof(format::FileHeader) + sections.size() + sizeof(format::SectionHeader);
  append_section(sections, format::kSectionProbeCost,
                 std::vector<unsigned char>(format::kProbeKinds * sizeof(format::ProbeCost), 0));
  stop_offset = sizeof(format::FileHeader) + sections.size() + sizeof(format::SectionHeader);
  append_section(sections, format::kSectionStop, std::vector<unsigned char>(sizeof(format::StopRecord), 0));
  supply_offset = sizeof(format::FileHeader) + sections.size() + sizeof(format::SectionHeader);
  append_section(sections, format::kSectionSupply, std::vector<unsigned char>(sizeof(format::SupplyRecord), 0));
  switch_offset = sizeof(format::FileHeader) + sections.size() + sizeof(format::SectionHeader);
  append_section(sections, format::kSectionSwitches, std::vector<unsigned char>(sizeof(format::SwitchRecord), 0));
  control::add_sections(sections, sizeof(format::FileHeader));
  append_section(sections, format::kSectionEnd, {});

  format::FileHeader header{};
  std::memcpy(header.magic, format::kMagic, sizeof header.magic);
  header.version = format::kVersion;
  header.pointer_size = sizeof(void*);
  header.chunk_size = chunk_size;
  header.pid = static_cast<std::uint32_t>(system::process_id());
  header.start_realtime_ns = system::realtime_ns();
  header.start_monotonic_ns = system::monotonic_ns();
  header.sections_size = static_cast<std::uint32_t>(sections.size());
  header.calibration_offset = sizeof header + sections.size();
  header.calibration_capacity = pair_capacity;
  const std::uint64_t end = header.calibration_offset + pair_capacity * sizeof(format::CalibrationPair);
  // Rounds up to a whole granule: were it 4096, an end of 5000 would give 8192 and one of 8192
  // would stay.
  header.chunk_area_offset = (end + format::kChunkGranule - 1) / format::kChunkGranule * format::kChunkGranule;

  std::vector<unsigned char> bytes;
  append(bytes, &header, sizeof header);
  append(bytes, sections.data(), sections.size());
  // The zeros appended here are the empty calibration array and the padding after it.
  bytes.resize(static_cast<std::size_t>(header.chunk_area_offset), 0);
  return bytes;
}

}  // namespace ombrel::runtime
