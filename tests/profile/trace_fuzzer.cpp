// libFuzzer target: any bytes as a trace file, through the reader, the
// builder, the report and every export. The tool's own error is the only
// acceptable failure; a crash, a sanitizer report or another exception is a
// finding, and so is a report that reading on several threads changes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include "call_tree.h"
#include "exports.h"
#include "output.h"
#include "report.h"
#include "trace_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ombrel::profile;
  static const std::string path = [] {
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder ? folder : "/tmp") + "/ombrel-fuzz-" + std::to_string(getpid()) + ".trace";
  }();
  if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, file);
    std::fclose(file);
  } else {
    return 0;
  }
  try {
    auto input = TraceInput::open(path);
    const auto symbols = symbolizer_for(input->summary());
    BuildOptions options;
    options.stack_limit = 4096;
    ProfileBuilder builder(options, symbols.get());
    input->read(builder);
    const Profile profile = builder.finish();
    Names names(*symbols);
    std::ostringstream report;
    write_report(profile, names, {}, report);
    StringOutput out;
    write_folded_stacks(profile, names, out);
    write_callgrind_profile(profile, names, nullptr, {"fuzz", 1}, out);
    write_pprof_profile(profile, names, symbols->modules(), out);
    write_flame_graph_svg(profile, names, "fuzz", out);
  } catch (const Error&) {
  }
  // Read on three threads, the same trace gives the same report or error.
  const auto report_of = [&](unsigned jobs) {
    try {
      auto input = TraceInput::open(path);
      const auto symbols = symbolizer_for(input->summary());
      BuildOptions options;
      options.stack_limit = 4096;
      ProfileBuilder builder(options, symbols.get());
      input->read(builder, jobs);
      const Profile profile = builder.finish();
      Names names(*symbols);
      std::ostringstream report;
      write_report(profile, names, {}, report);
      return report.str();
    } catch (const Error& error) {
      return std::string("error: ") + error.what();
    }
  };
  if (report_of(1) != report_of(3)) __builtin_trap();
  return 0;
}
