#include "command_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "output.h"

namespace ombrel::profile {

uint64_t parse_duration(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  const std::string unit(end ? end : "");
  double scale = 0;
  if (unit.empty() || unit == "ns") {
    scale = 1;
  } else if (unit == "us") {
    scale = 1e3;
  } else if (unit == "ms") {
    scale = 1e6;
  } else if (unit == "s") {
    scale = 1e9;
  }
  if (text.empty() || end == text.c_str() || errno || scale == 0 || !(value >= 0) || value * scale > 1.8e19) {
    fail(option, text, "expected a duration such as 250ns, 3us, 1.5ms or 2s");
  }
  return static_cast<uint64_t>(std::llround(value * scale));
}

uint64_t parse_count(const std::string& option, const std::string& text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end || errno || text[0] == '-') fail(option, text, "expected a whole number");
  return value;
}

bool parse_common_option(std::span<const std::string> arguments, size_t& i, CommonOptions& options) {
  const std::string& option = arguments[i];
  auto value = [&]() -> const std::string& {
    if (i + 1 >= arguments.size()) fail("option", option, "needs a value");
    return arguments[++i];
  };
  Filters& filters = options.build.filters;
  if (option == "--thread") {
    filters.threads.push_back(value());
  } else if (option == "--from") {
    filters.from_ns = parse_duration(option, value());
  } else if (option == "--to") {
    filters.to_ns = parse_duration(option, value());
  } else if (option == "--min-duration") {
    filters.min_duration_ns = parse_duration(option, value());
  } else if (option == "--depth") {
    const uint64_t depth = parse_count(option, value());
    if (depth == 0 || depth > 1u << 20) fail(option, arguments[i], "expected a depth from 1 to 1048576");
    filters.max_depth = static_cast<uint32_t>(depth);
  } else if (option == "--function" || option == "--hide") {
    const std::string& pattern = value();
    compile_pattern(option, pattern);
    (option == "--function" ? options.functions.focus : options.functions.hide).push_back(pattern);
  } else if (option == "--symbols") {
    const std::string& folder = value();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) fail(option, folder, "not a folder");
    options.modules.symbol_folders.push_back(folder);
  } else if (option == "--executable") {
    options.modules.executable = value();
  } else if (option == "--compensate") {
    options.compensate = true;
  } else if (option.rfind("--compensate=", 0) == 0) {
    options.compensate = true;
    const std::string text = option.substr(13);
    char* end = nullptr;
    const double ns = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || !(ns >= 0) || ns > 1e9) fail("--compensate", text, "expected nanoseconds per event");
    options.overhead = ns;
  } else {
    return false;
  }
  if (filters.from_ns > filters.to_ns) fail("--from", format_duration(filters.from_ns), "the window ends before it starts");
  return true;
}

std::string CommonOptions::describe_filters() const {
  const Filters& f = build.filters;
  std::string text;
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  for (const auto& t : f.threads) add("thread " + t);
  if (f.from_ns) add("from " + format_duration(f.from_ns));
  if (f.to_ns != Filters{}.to_ns) add("to " + format_duration(f.to_ns));
  if (f.min_duration_ns) add("frames of at least " + format_duration(f.min_duration_ns));
  if (f.max_depth != Filters{}.max_depth) add("depth " + std::to_string(f.max_depth) + " at most");
  if (!functions.empty()) add(functions.describe());
  return text;
}

Profile finish_profile(ProfileBuilder& builder, const CommonOptions& options, const Names& names) {
  Profile profile = builder.finish();
  for (const auto& wanted : options.build.filters.threads) {
    const bool chosen = std::any_of(profile.threads.begin(), profile.threads.end(), [&](const ThreadProfile& t) {
      const std::string base = t.name.substr(0, t.name.rfind(" #"));
      return wanted == t.name || wanted == base || wanted == std::to_string(t.info.id);
    });
    if (!chosen) fail("--thread", wanted, "no thread of the trace has that name or id");
  }
  return apply_function_filters(std::move(profile), options.functions, names);
}

void settle_compensation(CommonOptions& options, const TraceSummary& summary) {
  if (!options.compensate) return;
  const std::optional<double> cost = options.overhead ? options.overhead : summary.overhead_ns_per_event;
  if (!cost) {
    fail("--compensate", summary.path,
         "the trace records no cost per event; give one as --compensate=NS");
  }
  options.build.overhead_ns_per_event = *cost;
}

}  // namespace ombrel::profile
