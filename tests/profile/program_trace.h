// A trace of the fixture program (fixtures/modules/program.S), built byte by
// byte at test time the way the runtime lays it out: the main thread starts
// a worker that sorts and one that writes through a library call. It names
// its modules at whatever paths a test gives, so a test decides where the
// files are, or that they are nowhere.
#pragma once

#include <cstdint>
#include <string>

#include "trace_builder.h"

namespace profile_testing {

// The fixture program's functions (its .text is linked at 0x401000) and the
// helper library's one function, at its load bias in the built trace.
inline constexpr uint64_t kMain = 0x401000, kThreadNo1 = 0x401100, kThreadNo2 = 0x401200, kSortStep = 0x401300,
                          kWriteBlock = 0x401400;
inline constexpr uint64_t kHelperBias = 0x7f0000000000, kHelperWork = kHelperBias + 0x1000;
inline constexpr uint64_t kCreateThread = 0x7f1000000040;  // an import slot's value, in no module

// The build ids the fixtures are linked with, as the trace records them.
inline const std::string kProgramBuildId = "5eed000000000000000000000000000000000a01";
inline const std::string kRebuiltProgramBuildId = "5eed000000000000000000000000000000000a02";
inline const std::string kHelperBuildId = "5eed000000000000000000000000000000000b01";

inline std::string build_id_bytes(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

struct ProgramTrace {
  std::string program_path;
  std::string helper_path;
  std::string program_build_id = kProgramBuildId;
  std::string helper_build_id = kHelperBuildId;

  // One tick per nanosecond. Main (tid 777, the pid) runs 0-10 us and calls
  // CreateThread; Thread_no_1 (778) calls sort_step twice for 500 ns each;
  // Thread_no_2 (779) calls write_block, which calls the helper library's
  // function for 500 ns.
  std::string bytes() const {
    trace_testing::TraceBuilder b;
    b.executable(program_path, 0, build_id_bytes(program_build_id))
        .module(helper_path, kHelperBias, build_id_bytes(helper_build_id))
        .import(0x403000, kCreateThread, "CreateThread")
        .pair(0, 5'000'000'000)
        .pair(1'000'000'000, 6'000'000'000);
    b.chunk(0, 0, 0, 777).define_function(1, kMain).define_pair(1, kMain, kCreateThread);
    b.event(0, 1, 100).event(2, 1, 200).event(3, 1, 300).event(1, 1, 10'000);
    b.chunk(1, 0, 0, 778).define_function(3, kThreadNo1).define_function(4, kSortStep);
    b.event(0, 3, 1000).event(0, 4, 1100).event(1, 4, 1600).event(0, 4, 1700).event(1, 4, 2200).event(1, 3, 3000);
    b.chunk(2, 0, 0, 779).define_function(5, kThreadNo2).define_function(6, kWriteBlock).define_pair(6, kWriteBlock, kHelperWork);
    b.event(0, 5, 1000).event(0, 6, 1200).event(2, 6, 1300).event(3, 6, 1800).event(1, 6, 1900).event(1, 5, 4000);
    return b.bytes();
  }
};

}  // namespace profile_testing
