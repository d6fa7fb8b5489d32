// The options that `ombrel report` and `ombrel export` share: filters,
// overhead compensation, and reading the trace with them.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "call_tree.h"
#include "filters.h"
#include "trace_input.h"

namespace ombrel::profile {

// "250ns", "3us", "1.5ms", "2s"; a bare number is ns. Throws Error.
uint64_t parse_duration(const std::string& option, const std::string& text);
uint64_t parse_count(const std::string& option, const std::string& text);

struct CommonOptions {
  BuildOptions build;
  bool compensate = false;          // --compensate: subtract the cost per event
  std::optional<double> overhead;   // --compensate=NS: that cost instead of the recorded one
  ModuleOptions modules;            // --symbols DIR..., --executable FILE
  FunctionFilters functions;        // --function REGEX..., --hide REGEX...
  std::string describe_filters() const;
};

// Consumes the option at arguments[i] (and its value) when it is a common
// one; false when it is not. Throws Error on a bad value.
bool parse_common_option(std::span<const std::string> arguments, size_t& i, CommonOptions& options);

// The finished profile with the filters that apply after the build: each
// --thread must have chosen a thread (Error otherwise, as for a --function
// that matches nothing), then --hide and --function.
Profile finish_profile(ProfileBuilder& builder, const CommonOptions& options, const Names& names);

// Applies the compensation choice once the trace says what it recorded;
// throws Error when compensation was asked for and nothing gives the cost.
void settle_compensation(CommonOptions& options, const TraceSummary& summary);

}  // namespace ombrel::profile
