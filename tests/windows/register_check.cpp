// The probes' contract on Windows, through Ombrel110.dll's real entry points
// under Wine: every general register, the stack pointer (the probe removes
// its arguments), the x87 value and control word, the vector registers and
// MXCSR come back as they were, at each stack alignment, on a thread's first
// event (the C++ path), on ordinary ones (the assembly's common case) and
// across chunk switches. The Linux register test's checks, as a plain
// program (there is no GoogleTest for mingw): one line per failure on
// standard error, "registers: N calls, all kept" on standard output, exit
// status 1 when anything changed.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "event_pattern.h"
#include "harness_check.h"
#include "probe_table.h"

namespace {

using event_pattern::kProbes;

struct Variant {
  std::uint64_t misalign;
  bool avx;
};

std::vector<Variant> variants() {
  std::vector<Variant> all;
  const bool avx = __builtin_cpu_supports("avx");
  for (std::uint64_t misalign = 0; misalign < 16; misalign += sizeof(void*)) {
    all.push_back({misalign, false});
    if (avx) all.push_back({misalign, true});
  }
  return all;
}

struct Job {
  unsigned probe;   // kProbes index, or kProbeCount for the event stream
  Variant variant;
  unsigned calls;
  std::vector<std::string> failures;
};

constexpr unsigned kStream = 20;

// One call at a time in the process: the harness keeps its frame in plain
// variables.
DWORD WINAPI run_job(void* argument) {
  auto& job = *static_cast<Job*>(argument);
  const auto all = variants();
  for (unsigned call = 0; call < job.calls; ++call) {
    HarnessFrame frame;
    std::string what;
    if (job.probe < ombrel::probes::kKindCount) {
      frame = harness::make_frame(kProbes[job.probe], call + 1, job.variant.misalign, job.variant.avx,
                                  static_cast<std::uintptr_t>(0x1234560 + call * 16), 0x6543210);
      what = kProbes[job.probe].name;
    } else {
      const auto e = event_pattern::event(kStream, call);
      const auto& variant = all[call % all.size()];
      frame = harness::make_frame(kProbes[e.kind], call, variant.misalign, variant.avx, e.function, e.destination);
      what = std::string(kProbes[e.kind].name) + " in the stream";
    }
    harness_call_probe(&frame);
    if (const auto wrong = harness::difference(frame); !wrong.empty()) {
      job.failures.push_back(what + ", call " + std::to_string(call) + ", misalign " +
                             std::to_string(frame.misalign) + (frame.use_avx ? ", ymm" : ", xmm") + ": " + wrong);
      return 0;
    }
  }
  return 0;
}

bool run_on_new_thread(Job& job) {
  const HANDLE thread = CreateThread(nullptr, 0, run_job, &job, 0, nullptr);
  if (thread == nullptr) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

}  // namespace

int main() {
  std::vector<std::string> failures;
  unsigned calls = 0;
  std::vector<Job> jobs;
  // A fresh thread per probe and variant: its first event takes the C++
  // path, the next two the assembly's.
  for (unsigned probe = 0; probe < ombrel::probes::kKindCount; ++probe) {
    for (const auto& variant : variants()) jobs.push_back({probe, variant, 3, {}});
  }
  // Enough events of 8 bytes and more to switch 64 KiB chunks many times.
  jobs.push_back({ombrel::probes::kKindCount, {}, 40000, {}});
  for (auto& job : jobs) {
    if (!run_on_new_thread(job)) {
      failures.push_back("CreateThread failed");
      break;
    }
    calls += job.calls;
    failures.insert(failures.end(), job.failures.begin(), job.failures.end());
  }
  for (const auto& failure : failures) std::fprintf(stderr, "%s\n", failure.c_str());
  if (!failures.empty()) return 1;
  std::printf("registers: %u calls, all kept\n", calls);
  return 0;
}
