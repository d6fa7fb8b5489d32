// The seven kinds of probe site, by the probe each one calls. The names are
// the link between the instrumenter, the verifier and the reports.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace ombrel {

enum class SiteKind : unsigned char {
  Enter,           // _CAP_Enter_Function(f)
  Exit,            // _CAP_Exit_Function(f)
  Start,           // _CAP_Start_Profiling(f, destination)
  End,             // _CAP_End_Profiling(f)
  TailMerge,       // _CAP_Start_Profiling_TailMerge(f, destination)
  BackStop,        // _CAP_End_Profiling_TailMergeBackStop(f)
  CatchOrFinally,  // _CAP_Enter_CatchOrFinally(f)
};

inline constexpr size_t kSiteKinds = 7;

inline constexpr std::array<SiteKind, kSiteKinds> kAllSiteKinds = {
    SiteKind::Enter, SiteKind::Exit,     SiteKind::Start,         SiteKind::End,
    SiteKind::TailMerge, SiteKind::BackStop, SiteKind::CatchOrFinally};

// The probe's exported name.
constexpr std::string_view probe_name(SiteKind kind) {
  constexpr std::array<std::string_view, kSiteKinds> names = {
      "_CAP_Enter_Function",           "_CAP_Exit_Function",
      "_CAP_Start_Profiling",          "_CAP_End_Profiling",
      "_CAP_Start_Profiling_TailMerge", "_CAP_End_Profiling_TailMergeBackStop",
      "_CAP_Enter_CatchOrFinally"};
  return names[static_cast<size_t>(kind)];
}

// A short name for reports and tests.
constexpr std::string_view site_kind_name(SiteKind kind) {
  constexpr std::array<std::string_view, kSiteKinds> names = {"enter", "exit", "start", "end",
                                                              "tailmerge", "backstop", "catch"};
  return names[static_cast<size_t>(kind)];
}

constexpr bool has_destination(SiteKind kind) { return kind == SiteKind::Start || kind == SiteKind::TailMerge; }

}  // namespace ombrel
