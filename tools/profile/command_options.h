// The options the reading commands (report, export, replay, diff) share:
// filters and overhead compensation, as entries of a command's option table.
//
// A new shared option is one field in CommonOptions and one entry in
// add_common_options (command_options.cpp); every command that calls it
// gets the option, its help line and its errors.
#pragma once

#include <memory>
#include <string>

#include "call_tree.h"
#include "common/option_table.h"
#include "filters.h"
#include "trace_input.h"

namespace ombrel::profile {

// "250ns", "3us", "1.5ms", "2s"; a bare number is ns. Throws options::OptionError.
uint64_t parse_duration(const std::string& option, const std::string& text);
uint64_t parse_count(const std::string& option, const std::string& text);

struct CommonOptions {
  BuildOptions build;
  bool compensate = false;          // --compensate: subtract the cost per event
  std::optional<double> overhead;   // --compensate=NS: that cost instead of the recorded one
  ModuleOptions modules;            // --symbols DIR..., --executable FILE
  FunctionFilters functions;        // --function REGEX..., --hide REGEX...
  unsigned jobs = 0;                // --jobs N: threads that read the trace; 0: chosen (TraceInput::read)
  std::string describe_filters() const;
};

// The shared entries, in the groups "filters", "modules", "compensation"
// and "performance".
void add_common_options(CLI::App& table, CommonOptions& options);
// Only where the modules' files are found: --symbols DIR..., --executable FILE.
void add_module_options(CLI::App& table, ModuleOptions& modules);

}  // namespace ombrel::profile
