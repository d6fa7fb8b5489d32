#include "control.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <regex>
#include <unordered_map>

#include "bus_guard.h"
#include "call_filter.h"
#include "common/printable.h"
#include "event_writer.h"
#include "probes/control_format.h"
#include "probes/ombrel_control_block.h"
#include "system.h"

namespace ombrel::runtime {

std::uintptr_t* filter_table;
std::uint32_t filter_mask;
CallLimits call_limits;

namespace control {
namespace {

namespace format = trace_format;

// A pattern of OMBREL_INCLUDE or OMBREL_EXCLUDE: a glob over the whole name,
// or with `re:` an ECMAScript regular expression found anywhere in it.
struct Pattern {
  std::string text;
  bool regular = false;
  std::regex expression;
};

struct Settings {
  std::string include_text, exclude_text;
  std::vector<Pattern> include, exclude;
  std::uint32_t max_depth = 0;
  std::uint64_t min_time_ns = 0;
  std::uint64_t delay_ns = 0, duration_ns = 0;
  int toggle_signal = 0;
  bool any() const {
    return !include.empty() || !exclude.empty() || max_depth != 0 || min_time_ns != 0 || delay_ns != 0 ||
           duration_ns != 0 || toggle_signal != 0;
  }
};

// The deepest limit `ombrel record -D` and OMBREL_DEPTH take; levels past
// kTrackedDepth are counted without their functions.
constexpr std::uint32_t kMaxDepth = 65535;

// Why recording is stopped, one bit each: it runs while none is set.
enum Pause : std::uint32_t { kByProgram = 1, kBySignal = 2, kBeforeWindow = 4, kAfterWindow = 8 };

struct State {
  Settings settings;
  std::uint32_t bits = kRecordingOn;  // what `recording` holds while it runs
  std::uint32_t paused = 0;           // under mutex
  bool begun = false, ended = false;  // under mutex
  system::Mutex mutex;                // the pause bits and the name table's additions
  std::uint32_t slots = 0;            // the name table's
  std::uint32_t used = 0;             // under mutex
  std::uint64_t modules_seen = 0;     // under mutex
  std::uint64_t offsets[3] = {};      // of the Filter, Control and Dropped payloads in the header
  format::FilterRecord* filter = nullptr;
  format::ControlLog* log = nullptr;
  format::ControlEntry* entries = nullptr;
};
State* state;

void say(const std::string& what, const std::string& value, const std::string& cause) {
  system::write_error("ombrel: error: " + what + " '" + printable(value) + "': " + cause + "; recording is off\n");
}

// "10us", "2ms", "1.5s", "250ns": a time with its unit.
bool parse_time(const std::string& text, std::uint64_t& ns) {
  double value = 0;
  const char* const end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || !(value >= 0)) return false;
  const std::string unit(rest, end);
  double scale = 0;
  if (unit == "ns") scale = 1;
  else if (unit == "us") scale = 1e3;
  else if (unit == "ms") scale = 1e6;
  else if (unit == "s") scale = 1e9;
  else return false;
  if (value * scale > 1e18) return false;
  ns = static_cast<std::uint64_t>(value * scale + 0.5);
  return true;
}

bool parse_patterns(const char* name, const char* value, std::string& text, std::vector<Pattern>& patterns) {
  text = value;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t to = text.find(',', from);
    if (to == std::string::npos) to = text.size();
    Pattern pattern;
    pattern.text = text.substr(from, to - from);
    from = to + 1;
    if (pattern.text.empty()) continue;
    if (pattern.text.rfind("re:", 0) == 0) {
      pattern.regular = true;
      try {
        pattern.expression = std::regex(pattern.text.substr(3), std::regex::ECMAScript | std::regex::optimize);
      } catch (const std::exception& error) {
        say(name, pattern.text, std::string("not a regular expression (") + error.what() + ")");
        return false;
      }
    }
    patterns.push_back(std::move(pattern));
  }
  if (patterns.empty()) {
    say(name, value, "no pattern in it");
    return false;
  }
  return true;
}

bool matches(const Pattern& pattern, const std::string& name) {
  if (pattern.regular) return std::regex_search(name, pattern.expression);
  return platform::glob_matches(pattern.text, name);
}

bool any_matches(const std::vector<Pattern>& patterns, const std::string& full, const std::string& short_name) {
  for (const auto& pattern : patterns) {
    if (matches(pattern, full) || (short_name != full && matches(pattern, short_name))) return true;
  }
  return false;
}

// The name without its parameter list: what precedes the '(' that opens it
// (the last one at the outermost level of brackets).
std::string without_parameters(const std::string& name) {
  int depth = 0;
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == '(' && depth == 0) {
      if (open == std::string::npos || name.compare(i, 2, "()") != 0 || i + 2 < name.size()) open = i;
      int inner = 0;
      for (; i < name.size(); ++i) {
        if (name[i] == '(') ++inner;
        else if (name[i] == ')' && --inner == 0) break;
      }
    }
  }
  return open == std::string::npos ? name : name.substr(0, open);
}

std::string demangled(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && text ? std::string(text.get()) : name;
}

// Under the mutex, or before recording starts.
void put(std::uintptr_t function, bool drop) {
  if (filter_table == nullptr || function == 0 || state->used * 2 >= state->slots) return;
  std::uint32_t at = (static_cast<std::uint32_t>(function) * CACHE_MULTIPLIER >> FILTER_SHIFT) & filter_mask;
  while (filter_table[at] != 0) {
    if (filter_table[at] == function) {
      if (!drop) __atomic_store_n(&filter_table[at + 1], std::uintptr_t{0}, __ATOMIC_RELEASE);  // any kept name keeps it
      return;
    }
    at = (at + 2) & filter_mask;
  }
  // The decision before the address: a probe that finds the one finds the other.
  filter_table[at + 1] = drop ? 1 : 0;
  __atomic_store_n(&filter_table[at], function, __ATOMIC_RELEASE);
  ++state->used;
}

// A function the patterns did not name: left out when include patterns
// choose what is kept, kept when only exclude patterns are set.
bool dropped_by_default() { return !state->settings.include.empty(); }

// Puts the decisions that differ from the default in the table, and counts
// the functions kept and left out.
void decide(std::vector<platform::FunctionName>& functions) {
  const Settings& s = state->settings;
  std::sort(functions.begin(), functions.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  std::uint32_t kept_count = 0, dropped_count = 0;
  std::uintptr_t counted = 0;
  bool counted_kept = false;
  for (const auto& function : functions) {
    const std::string full = demangled(function.name);
    const std::string short_name = without_parameters(full);
    const bool kept = (s.include.empty() || any_matches(s.include, full, short_name)) &&
                      !any_matches(s.exclude, full, short_name);
    // Only what differs from the default needs a slot now; the rest is
    // added at its first probe, by the same rule.
    if (kept == dropped_by_default()) put(function.address, !kept);
    // Per address: aliases of one function are one, kept when any is.
    if (function.address != counted) {
      counted = function.address;
      counted_kept = kept;
      ++(kept ? kept_count : dropped_count);
    } else if (kept && !counted_kept) {
      counted_kept = true;
      --dropped_count;
      ++kept_count;
    }
  }
  if (state->filter != nullptr) {
    __atomic_add_fetch(&state->filter->functions_kept, kept_count, __ATOMIC_RELAXED);
    __atomic_add_fetch(&state->filter->functions_dropped, dropped_count, __ATOMIC_RELAXED);
  }
}

void resolve_new_modules() {
  std::vector<platform::FunctionName> functions;
  if (platform::new_probed_functions(state->modules_seen, functions)) decide(functions);
}

std::uint64_t ticks_per_second() {
  const std::uint64_t ns0 = system::monotonic_ns();
  const std::uint64_t t0 = read_counter();
  std::uint64_t ns1 = ns0;
  while (ns1 - ns0 < 2000000) ns1 = system::monotonic_ns();
  const std::uint64_t t1 = read_counter();
  return static_cast<std::uint64_t>(static_cast<double>(t1 - t0) * 1e9 / static_cast<double>(ns1 - ns0));
}

// The counter read after every store before it is visible to the other
// processors (mfence), and not early (lfence: rdtsc does not wait for what
// comes before it): a Stop entry's ticks then come after the last event of
// every probe that saw recording on, but for one probe per thread that was
// between its test and its own counter read.
std::uint64_t counter_after_stores() {
  asm volatile("mfence\n\tlfence" ::: "memory");
  return read_counter();
}

// The counter read before anything after it (the store that turns
// recording on).
std::uint64_t counter_before_stores() {
  const std::uint64_t ticks = read_counter();
  asm volatile("lfence" ::: "memory");
  return ticks;
}

// One entry of the Control section; no room: counted.
void log(std::uint32_t what, std::uint32_t cause, std::uint64_t ticks, const char* text) {
  if (state->log == nullptr || trace_file_lost()) return;
  const std::uint32_t slot = __atomic_fetch_add(&state->log->taken, 1u, __ATOMIC_RELAXED);
  if (slot >= state->log->capacity) {
    __atomic_add_fetch(&state->log->lost, 1u, __ATOMIC_RELAXED);
    return;
  }
  format::ControlEntry& entry = state->entries[slot];
  entry.ticks = ticks;
  entry.what = what | cause << format::kControlCauseShift;
  entry.tid = system::thread_id();
  std::uint32_t size = 0;
  if (text != nullptr) {
    while (size < format::kControlTextSize && text[size] != '\0') ++size;
    std::memcpy(entry.text, text, size);
  }
  entry.text_size = size;
  __atomic_store_n(&entry.valid, format::kControlValid, __ATOMIC_RELEASE);
}

// Under the mutex: `recording` from the pause bits. The Stop entry's ticks
// come after recording went off, the Start entry's before it came on.
void set_paused_locked(std::uint32_t bit, bool on, std::uint32_t cause) {
  const std::uint32_t before = state->paused;
  state->paused = on ? before | bit : before & ~bit;
  if (!state->begun || state->ended || trace_file_lost()) return;
  if (before == 0 && state->paused != 0) {
    __atomic_store_n(&recording, 0u, __ATOMIC_SEQ_CST);
    log(format::kControlStop, cause, counter_after_stores(), nullptr);
  } else if (before != 0 && state->paused == 0) {
    log(format::kControlStart, cause, counter_before_stores(), nullptr);
    __atomic_store_n(&recording, state->bits, __ATOMIC_SEQ_CST);
  }
}

void set_paused(std::uint32_t bit, bool on, std::uint32_t cause) {
  if (state == nullptr) return;
  system::Locked lock(state->mutex);
  set_paused_locked(bit, on, cause);
}

// The toggle signal, in whatever the program was doing: a lock it may hold
// is not taken; the bits change with one atomic step, and the two entries
// it can race with (the program's own start or stop) keep their order in
// the log by their ticks.
volatile std::uint32_t signal_toggles;
void on_toggle_signal(int) {
  if (state == nullptr || !state->begun || state->ended || trace_file_lost()) return;
  const std::uint32_t old = __atomic_fetch_xor(&state->paused, std::uint32_t{kBySignal}, __ATOMIC_SEQ_CST);
  const std::uint32_t now = old ^ kBySignal;
  if (old == 0) {
    __atomic_store_n(&recording, 0u, __ATOMIC_SEQ_CST);
    log(format::kControlStop, format::kCauseSignal, counter_after_stores(), nullptr);
  } else if (now == 0) {
    log(format::kControlStart, format::kCauseSignal, counter_before_stores(), nullptr);
    __atomic_store_n(&recording, state->bits, __ATOMIC_SEQ_CST);
  }
  signal_toggles = signal_toggles + 1;
}

void window_main(void*) {
  const Settings& s = state->settings;
  if (s.delay_ns != 0) {
    platform::sleep_ns(s.delay_ns);
    set_paused(kBeforeWindow, false, format::kCauseWindow);
  }
  if (s.duration_ns != 0) {
    platform::sleep_ns(s.duration_ns);
    set_paused(kAfterWindow, true, format::kCauseWindow);
  }
}

void start_by_program() { set_paused(kByProgram, false, format::kCauseProgram); }
void stop_by_program() { set_paused(kByProgram, true, format::kCauseProgram); }
void mark_by_program(const char* text) {
  if (state == nullptr || text == nullptr) return;
  log(format::kControlMark, format::kCauseProgram, read_counter(), text);
}

}  // namespace

bool read_settings() {
  auto* s = new State;
  state = s;
  Settings& settings = s->settings;
  if (const char* value = std::getenv("OMBREL_INCLUDE"); value && *value) {
    if (!parse_patterns("OMBREL_INCLUDE", value, settings.include_text, settings.include)) return false;
  }
  if (const char* value = std::getenv("OMBREL_EXCLUDE"); value && *value) {
    if (!parse_patterns("OMBREL_EXCLUDE", value, settings.exclude_text, settings.exclude)) return false;
  }
  if (const char* value = std::getenv("OMBREL_DEPTH"); value && *value) {
    const std::string text(value);
    std::uint32_t depth = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), depth);
    if (error != std::errc() || end != text.data() + text.size() || depth == 0 || depth > kMaxDepth) {
      say("OMBREL_DEPTH", text, "not a depth from 1 to " + std::to_string(kMaxDepth));
      return false;
    }
    settings.max_depth = depth;
  }
  const struct {
    const char* name;
    std::uint64_t* ns;
  } times[] = {{"OMBREL_MIN_TIME", &settings.min_time_ns},
               {"OMBREL_DELAY", &settings.delay_ns},
               {"OMBREL_DURATION", &settings.duration_ns}};
  for (const auto& time : times) {
    const char* value = std::getenv(time.name);
    if (value == nullptr || *value == '\0') continue;
    if (!parse_time(value, *time.ns) || *time.ns == 0) {
      say(time.name, value, "not a time above 0 with its unit (ns, us, ms or s), as 10us or 2ms");
      return false;
    }
  }
  if (const char* value = std::getenv("OMBREL_TOGGLE_SIGNAL"); value && *value) {
    settings.toggle_signal = platform::signal_number(value);
    if (settings.toggle_signal == 0) {
      say("OMBREL_TOGGLE_SIGNAL", value, "not a signal this system has (a name as USR2 or SIGUSR2, or a number)");
      return false;
    }
  }
  if (!settings.include.empty() || !settings.exclude.empty()) {
    if (!platform::reads_symbol_tables()) {
      say(settings.include.empty() ? "OMBREL_EXCLUDE" : "OMBREL_INCLUDE",
          settings.include.empty() ? settings.exclude_text : settings.include_text,
          "function filters are not available on this system");
      return false;
    }
  }
  return true;
}

void add_sections(std::vector<unsigned char>& sections, std::uint64_t base) {
  const auto section = [&](std::uint32_t tag, std::size_t size) {
    const format::SectionHeader header{tag, static_cast<std::uint32_t>(size)};
    const auto* bytes = reinterpret_cast<const unsigned char*>(&header);
    sections.insert(sections.end(), bytes, bytes + sizeof header);
    const std::size_t at = sections.size();
    sections.resize(at + size, 0);
    sections.resize((sections.size() + 7) & ~std::size_t{7}, 0);
    return at;
  };
  const Settings& s = state->settings;
  if (s.any()) {
    const std::size_t at = section(format::kSectionFilter, sizeof(format::FilterRecord) + s.include_text.size() +
                                                               s.exclude_text.size());
    format::FilterRecord record{};
    record.min_time_ns = s.min_time_ns;
    record.delay_ns = s.delay_ns;
    record.duration_ns = s.duration_ns;
    record.max_depth = s.max_depth;
    record.toggle_signal = static_cast<std::uint32_t>(s.toggle_signal);
    record.include_size = static_cast<std::uint32_t>(s.include_text.size());
    record.exclude_size = static_cast<std::uint32_t>(s.exclude_text.size());
    std::memcpy(&sections[at], &record, sizeof record);
    std::memcpy(&sections[at + sizeof record], s.include_text.data(), s.include_text.size());
    std::memcpy(&sections[at + sizeof record + s.include_text.size()], s.exclude_text.data(), s.exclude_text.size());
    state->offsets[0] = base + at;
  }
  {
    const std::size_t at = section(format::kSectionControl, sizeof(format::ControlLog) +
                                                                format::kControlCapacity * sizeof(format::ControlEntry));
    const format::ControlLog head{format::kControlCapacity, 0, 0, 0};
    std::memcpy(&sections[at], &head, sizeof head);
    state->offsets[1] = base + at;
  }
  if (s.min_time_ns != 0) {
    const std::size_t at = section(format::kSectionDropped, sizeof(format::DroppedLog) +
                                                                format::kDroppedCapacity * sizeof(format::DroppedEntry));
    const format::DroppedLog head{format::kDroppedCapacity, 0, 0};
    std::memcpy(&sections[at], &head, sizeof head);
    state->offsets[2] = base + at;
  }
}

void attach(unsigned char* header) {
  State& s = *state;
  if (s.offsets[0] != 0) s.filter = reinterpret_cast<format::FilterRecord*>(header + s.offsets[0]);
  s.log = reinterpret_cast<format::ControlLog*>(header + s.offsets[1]);
  s.entries = reinterpret_cast<format::ControlEntry*>(header + s.offsets[1] + sizeof(format::ControlLog));
  if (s.offsets[2] != 0) {
    call_limits.dropped_log = reinterpret_cast<format::DroppedLog*>(header + s.offsets[2]);
    call_limits.dropped = reinterpret_cast<format::DroppedEntry*>(header + s.offsets[2] + sizeof(format::DroppedLog));
  }
}

void begin() {
  State& s = *state;
  const Settings& settings = s.settings;
  if (!settings.include.empty() || !settings.exclude.empty()) {
    // Room for every function of the modules with probes, at most half
    // full, and for those of modules loaded later.
    std::vector<platform::FunctionName> functions;
    platform::new_probed_functions(s.modules_seen, functions);
    std::uint32_t slots = 1u << 14;
    while (slots < (1u << 20) && slots < 4 * functions.size() + (1u << 13)) slots *= 2;
    auto* table = static_cast<std::uintptr_t*>(system::allocate_pages(std::size_t{slots} * 2 * sizeof(std::uintptr_t)));
    if (table != nullptr) {
      s.slots = slots;
      filter_mask = (slots - 1) * 2;
      filter_table = table;
      decide(functions);
      s.bits |= kRecordingFiltered;
    } else {
      system::write_error("ombrel: error: function filter: no memory for its table; recording every function\n");
    }
  }
  if (settings.max_depth != 0 || settings.min_time_ns != 0) {
    call_limits.max_depth = settings.max_depth;
    if (settings.min_time_ns != 0) {
      const double per_ns = static_cast<double>(ticks_per_second()) / 1e9;
      call_limits.min_ticks = static_cast<std::uint64_t>(static_cast<double>(settings.min_time_ns) * per_ns);
      if (s.filter != nullptr) s.filter->min_ticks = call_limits.min_ticks;
    }
    s.bits |= kRecordingInCxx;
  }
  {
    system::Locked lock(s.mutex);
    if (settings.delay_ns != 0) s.paused |= kBeforeWindow;
    s.begun = true;
    if (s.paused != 0) {
      log(format::kControlStop, format::kCauseWindow, read_counter(), nullptr);
    } else {
      __atomic_store_n(&recording, s.bits, __ATOMIC_RELEASE);
    }
  }
  if (settings.delay_ns != 0 || settings.duration_ns != 0) {
    if (!system::start_thread(window_main, nullptr)) {
      system::write_error("ombrel: error: OMBREL_DELAY/OMBREL_DURATION: cannot start the window's thread; recording without the window\n");
      set_paused(kBeforeWindow, false, format::kCauseWindow);
    }
  }
  if (settings.toggle_signal != 0 && !platform::install_signal(settings.toggle_signal, on_toggle_signal)) {
    system::write_error("ombrel: error: OMBREL_TOGGLE_SIGNAL: cannot install its handler; recording without it\n");
  }
}

void end() {
  if (state == nullptr) return;
  // Without the lock: a child of fork may find it held by a thread it lacks.
  state->ended = true;
}

bool keeps_by_name(std::uintptr_t function) {
  if (filter_table == nullptr) return true;
  const NameVerdict verdict = name_verdict(function);
  if (verdict != NameVerdict::kUnknown) return verdict == NameVerdict::kKeep;
  const system::SignalsHeld held;
  system::Locked lock(state->mutex);
  if (const NameVerdict again = name_verdict(function); again != NameVerdict::kUnknown) return again == NameVerdict::kKeep;
  resolve_new_modules();
  if (const NameVerdict again = name_verdict(function); again != NameVerdict::kUnknown) return again == NameVerdict::kKeep;
  const bool drop = dropped_by_default();
  put(function, drop);
  return !drop;
}

void keep_function(std::uintptr_t function) {
  if (filter_table == nullptr) return;
  system::Locked lock(state->mutex);
  put(function, false);
}

}  // namespace control

// What the control library finds (probes/control/): the runtime's entry
// points for it, reached through a note of the runtime's own image rather
// than an exported name, so that the library exports the seven probes only.
namespace {
void control_start() { control::start_by_program(); }
void control_stop() { control::stop_by_program(); }
void control_mark(const char* text) { control::mark_by_program(text); }
}  // namespace

extern "C" OMBREL_HIDDEN const OmbrelControlBlock ombrel_control_block;
extern "C" [[gnu::used]] OMBREL_HIDDEN const OmbrelControlBlock ombrel_control_block = {
    OMBREL_CONTROL_MAGIC, OMBREL_CONTROL_VERSION, control_start, control_stop, control_mark};

}  // namespace ombrel::runtime
