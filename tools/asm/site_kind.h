// The kinds of probe site, by the probe each one calls, from the table of
// probe kinds. The names are the link between the instrumenter, the verifier
// and the reports.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "probes/probe_kinds.h"

namespace ombrel {

// Enter: _CAP_Enter_Function(f), Start: _CAP_Start_Profiling(f, destination),
// ...; numbered as the recorder numbers the probes.
enum class SiteKind : unsigned char {
#define OMBREL_PROBE_KIND(number, probe, kind, site, arguments, site_word, event_word) site = number,
#include "probes/probe_kinds.def"
#undef OMBREL_PROBE_KIND
};

inline constexpr size_t kSiteKinds = probes::kKindCount;

inline constexpr std::array<SiteKind, kSiteKinds> kAllSiteKinds = {
#define OMBREL_PROBE_KIND(number, probe, kind, site, arguments, site_word, event_word) SiteKind::site,
#include "probes/probe_kinds.def"
#undef OMBREL_PROBE_KIND
};

constexpr const probes::KindInfo& kind_info(SiteKind kind) { return probes::kKinds[static_cast<size_t>(kind)]; }

// The probe's exported name.
constexpr std::string_view probe_name(SiteKind kind) { return kind_info(kind).probe; }

// A short name for reports and tests.
constexpr std::string_view site_kind_name(SiteKind kind) { return kind_info(kind).site_word; }

constexpr bool has_destination(SiteKind kind) { return kind_info(kind).arguments == 2; }

}  // namespace ombrel
