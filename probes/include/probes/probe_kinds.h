// The probe kinds as C++ sees them, from probe_kinds.def: the recorder's and
// the trace's numbering, and what each kind's probe is called and takes.
// Every other list of kinds (the instrumenter's, the verifier's, the trace
// reader's) is made from this one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrel::probes {

// In the order the entry points pass them to the recorder and the trace
// stores them.
enum class Kind : std::uint8_t {
#define OMBREL_PROBE_KIND(number, probe, kind, arguments, site_word, event_word) kind = number,
#include "probes/probe_kinds.def"
#undef OMBREL_PROBE_KIND
};

struct KindInfo {
  Kind kind;
  std::string_view probe;       // the exported name, _CAP_...
  unsigned arguments;           // 1, or 2 with the destination
  std::string_view site_word;   // "tailmerge": the instrumenter's
  std::string_view event_word;  // "tail": the trace tools'
};

inline constexpr KindInfo kKinds[] = {
#define OMBREL_PROBE_KIND(number, probe, kind, arguments, site_word, event_word) \
  {Kind::kind, #probe, arguments, #site_word, #event_word},
#include "probes/probe_kinds.def"
#undef OMBREL_PROBE_KIND
};
inline constexpr std::uint32_t kKindCount = sizeof kKinds / sizeof kKinds[0];

inline constexpr std::array<Kind, kKindCount> kAllKinds = {
#define OMBREL_PROBE_KIND(number, probe, kind, arguments, site_word, event_word) Kind::kind,
#include "probes/probe_kinds.def"
#undef OMBREL_PROBE_KIND
};

// Where a kind's entry sits in an array indexed by kind.
constexpr std::size_t index(Kind kind) { return static_cast<std::size_t>(kind); }

constexpr const KindInfo& info(Kind kind) { return kKinds[index(kind)]; }
constexpr bool has_destination(Kind kind) { return info(kind).arguments == 2; }
constexpr std::string_view probe_name(Kind kind) { return info(kind).probe; }     // "_CAP_Enter_Function", ...
constexpr std::string_view site_word(Kind kind) { return info(kind).site_word; }  // "enter", ..., "tailmerge"
constexpr std::string_view event_word(Kind kind) { return info(kind).event_word; }  // "enter", ..., "tail"

// The kind whose probe is exported as `name`.
constexpr std::optional<Kind> kind_of_probe(std::string_view name) {
  for (const KindInfo& row : kKinds) {
    if (row.probe == name) return row.kind;
  }
  return std::nullopt;
}

// Arrays indexed by kind rest on rows numbered 0, 1, 2, ... in order, and
// the entry points know only one- and two-word probes.
constexpr bool rows_valid() {
  for (std::uint32_t i = 0; i < kKindCount; ++i) {
    if (static_cast<std::uint32_t>(kKinds[i].kind) != i) return false;
    if (kKinds[i].arguments != 1 && kKinds[i].arguments != 2) return false;
  }
  return true;
}
static_assert(rows_valid(), "probe_kinds.def: rows numbered 0, 1, 2, ... in order, each of 1 or 2 words");
// The trace's event word has three bits for the kind, and 7 marks a tail slot.
static_assert(kKindCount <= 7, "the trace's event word has room for kinds 0-6 only");

}  // namespace ombrel::probes
