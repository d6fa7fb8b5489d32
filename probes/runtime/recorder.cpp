// Recording's start: the settings read, the trace file made and its header
// mapped, the first chunks and the helpers under way.
#include "recorder.h"

#include <cerrno>
#include <cstring>

#include "bus_guard.h"
#include "calibration.h"
#include "chunk_helpers.h"
#include "chunk_pool.h"
#include "common/printable.h"
#include "control.h"
#include "report.h"
#include "settings.h"
#include "signal_entry.h"
#include "switches.h"
#include "thread_states.h"
#include "trace_file.h"
#include "trace_header.h"

namespace ombrel::runtime {

namespace format = trace_format;

std::uint32_t recording;
Recorder* recorder;

Recorder* open_recorder(const TraceFile& file, const std::string& output_pattern, std::uint32_t largest_chunk,
                        bool switches, const format::ForkRecord* fork) {
  auto* r = new Recorder;
  r->file = file.file;
  r->path = file.path;
  r->output_pattern = output_pattern;
  r->switches = switches;
  r->pid = system::process_id();
  plan_chunk_supply(*r, largest_chunk, system::address_space_limit());
  r->short_line = report_line(
      "trace file", r->path, "the address space is running short (less than " + std::to_string(r->headroom >> 20) + " MiB left)",
      "threads that need more of it are counted, not recorded, and the trace says how many");
  // The lists' room, taken now: the first allocation a thread makes gives it
  // an arena of its own (64 MiB of address space on x86-64, 1 MiB on
  // i386), which a bounded address space can ill spare for the helpers and
  // for program threads that switch chunks.
  for (std::size_t c = 0; c < r->classes; ++c) {
    r->ready[c].reserve(static_cast<std::size_t>(2 * r->ready_budget / r->class_sizes[c]) + Recorder::kStandingMost +
                        Recorder::kNewThreadReserve);
  }
  r->retired.reserve(1024);
  r->spare_states.reserve(Recorder::kSpareStates);
  r->pair_capacity = 1024;
  std::uint64_t cost_offset = 0, stop_offset = 0, supply_offset = 0, switch_offset = 0;
  const auto header =
      build_header(r->largest_chunk, r->pair_capacity, cost_offset, stop_offset, supply_offset, switch_offset, fork);
  const auto* file_header = reinterpret_cast<const format::FileHeader*>(header.data());
  r->chunk_area_offset = file_header->chunk_area_offset;
  r->next_offset = r->chunk_area_offset;
  r->used_end = r->chunk_area_offset;
  void* mapped = nullptr;
  if (system::write_file_at(file.file, header.data(), header.size(), 0)) {
    mapped = system::map_file(file.file, 0, header.size(), false);
  }
  if (mapped == nullptr) {
    report("trace file", file.path, std::strerror(errno));
    system::close_file(file.file);
    system::remove_file(file.path);  // nothing half-written left behind
    delete r;
    return nullptr;
  }
  r->pairs = reinterpret_cast<format::CalibrationPair*>(static_cast<unsigned char*>(mapped) +
                                                        file_header->calibration_offset);
  r->costs = reinterpret_cast<format::ProbeCost*>(static_cast<unsigned char*>(mapped) + cost_offset);
  r->stop = reinterpret_cast<format::StopRecord*>(static_cast<unsigned char*>(mapped) + stop_offset);
  r->supply = reinterpret_cast<format::SupplyRecord*>(static_cast<unsigned char*>(mapped) + supply_offset);
  r->magic = static_cast<const volatile char*>(mapped);
  control::attach(static_cast<unsigned char*>(mapped));
  switches::start(switches,
                  reinterpret_cast<format::SwitchRecord*>(static_cast<unsigned char*>(mapped) + switch_offset));
  install_bus_guard(mapped, header.size(), printable(r->path).c_str());
  return r;
}

void run_recorder(Recorder& r) {
  recorder = &r;
  add_pair(r);
  prepare_first_chunks(r);

  // The helper takes no signal of the program's (system::start_thread).
  if (system::start_thread(helper_main, nullptr)) {
    system::Locked lock(r.mutex);
    r.helpers = 1;
    r.supply->helpers = 1;
    r.second_parked = true;
  }
  bool parked;
  {
    system::Locked lock(r.mutex);
    parked = r.second_parked;
  }
  if (parked && !system::start_thread(helper_main, &r)) {
    system::Locked lock(r.mutex);
    r.second_parked = false;
  }
}

namespace {

void start_recording() {
  Settings settings;
  if (!parse_settings(settings) || !settings.record) return;
  // A trace is a file the runtime maps: what is no file cannot take one, and
  // a name beside it would be a file made in a folder such as /dev. The null
  // device asks for nothing to be kept.
  std::string not_a_file;
  switch (system::path_kind(settings.output, not_a_file)) {
    case system::PathKind::kFile: break;
    case system::PathKind::kNullDevice: return;
    case system::PathKind::kOther: report("trace file", settings.output, not_a_file + ", not a file"); return;
  }
  const TraceFile file = create_trace_file(settings.output, system::process_id());
  if (file.file == system::kNoFile) {
    report("trace file", file.path, std::strerror(errno));
    return;
  }
  if (!file.detour.empty()) {
    system::write_error("ombrel: warning: trace file '" + printable(settings.output) + "': " + file.detour +
                        "; recording to '" + printable(file.path) + "'\n");
  }
  unserved_thread_state.busy = kInSlowPath;
  Recorder* const r = open_recorder(file, settings.output_pattern, settings.largest_chunk, settings.switches, nullptr);
  if (r == nullptr) return;
  learn_signal_returns();
  system::enable_thread_end();
  run_recorder(*r);
  watch_forks();
  control::begin();
}

}  // namespace

void system::on_process_start() { start_recording(); }

}  // namespace ombrel::runtime
