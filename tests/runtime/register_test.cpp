// The probes' contract, through the real entry points: every register, the
// stack pointer, the x87 value and control word, the vector registers and
// MXCSR come back as they were, at any stack alignment, on a thread's first
// event (slow path), on ordinary events and at chunk switches, from several
// threads at once; and every event written is read back, in order.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "event_pattern.h"
#include "probe_table.h"
#include "harness.h"
#include "harness_check.h"
#include "trace/reader.h"

namespace {

using event_pattern::kProbes;
using event_pattern::ProbeInfo;

bool have_avx() { return __builtin_cpu_supports("avx"); }

using harness::difference;
using harness::make_frame;

struct Variant {
  std::uint64_t misalign;
  bool avx;
};

std::vector<Variant> variants() {
  std::vector<Variant> all;
  for (std::uint64_t misalign = 0; misalign < 16; misalign += sizeof(void*)) {
    all.push_back({misalign, false});
    if (have_avx()) all.push_back({misalign, true});
  }
  return all;
}

// Calls through the harness, checking each call; the events are stream
// `stream` of event_pattern, with probe kind i % 7.
std::string write_checked(unsigned stream, unsigned count) {
  const auto all = variants();
  for (unsigned i = 0; i < count; ++i) {
    const auto e = event_pattern::event(stream, i);
    const auto& variant = all[i % all.size()];
    auto frame = make_frame(kProbes[e.kind], i, variant.misalign, variant.avx, e.function, e.destination);
    harness_call_probe(&frame);
    if (auto wrong = difference(frame); !wrong.empty()) {
      return std::string(kProbes[e.kind].name) + ", call " + std::to_string(i) + ", misalign " +
             std::to_string(variant.misalign) + (variant.avx ? ", avx" : "") + ": " + wrong;
    }
  }
  return {};
}

class EveryProbe : public ::testing::TestWithParam<ProbeInfo> {};

TEST_P(EveryProbe, LeavesEveryRegisterAsItFoundItOnTheSlowAndTheFastPath) {
  for (const auto& variant : variants()) {
    SCOPED_TRACE("misalign " + std::to_string(variant.misalign) + (variant.avx ? ", ymm" : ", xmm"));
    // A fresh thread: its first event takes the slow path, the rest the fast.
    std::vector<std::string> failures;
    std::thread([&] {
      for (std::uint64_t call = 0; call < 3; ++call) {
        auto frame = make_frame(GetParam(), call + 1, variant.misalign, variant.avx, static_cast<std::uintptr_t>(0x1234560 + call * 16), 0x6543210);
        harness_call_probe(&frame);
        if (auto wrong = difference(frame); !wrong.empty()) failures.push_back("call " + std::to_string(call) + ": " + wrong);
      }
    }).join();
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
}

// One function's probes again and again: after the first, the fast path
// takes them, or, under a filter setting (the runtime_registers_* tests), the
// name filter's assembly, which leaves the function out, or the C++ paths.
TEST_P(EveryProbe, LeavesEveryRegisterAsItFoundItCalledAgainForOneFunction) {
  for (const auto& variant : variants()) {
    SCOPED_TRACE("misalign " + std::to_string(variant.misalign) + (variant.avx ? ", ymm" : ", xmm"));
    std::vector<std::string> failures;
    std::thread([&] {
      for (std::uint64_t call = 0; call < 4; ++call) {
        auto frame = make_frame(GetParam(), call + 1, variant.misalign, variant.avx, 0x2345670, 0x6543210);
        harness_call_probe(&frame);
        if (auto wrong = difference(frame); !wrong.empty()) failures.push_back("call " + std::to_string(call) + ": " + wrong);
      }
    }).join();
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
}

INSTANTIATE_TEST_SUITE_P(Probes, EveryProbe, ::testing::ValuesIn(kProbes),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

std::string own_trace_path() {
  if (const char* path = std::getenv("OMBREL_OUTPUT")) return path;
  return "ombrel-" + std::to_string(::getpid()) + ".trace";
}

// The events the trace holds for the thread with this tid whose first
// function is `first_function` (tids can be reused within one process).
std::vector<ombrel::trace::Event> events_of(const ombrel::trace::Trace& trace, std::uint32_t tid,
                                            std::uintptr_t first_function) {
  for (const auto& thread : trace.threads()) {
    if (thread.tid != tid) continue;
    std::vector<ombrel::trace::Event> events;
    auto stream = trace.events(thread);
    ombrel::trace::Event event;
    while (stream.next(event)) events.push_back(event);
    if (!events.empty() && events.front().function == first_function) return events;
  }
  return {};
}

TEST(Recording, FourThreadsKeepTheirRegistersAndEveryEventAcrossManyChunks) {
  constexpr unsigned kThreads = 4, kEvents = 40000;
  std::vector<std::string> failures(kThreads);
  std::vector<std::uint32_t> tids(kThreads);
  {
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        tids[t] = static_cast<std::uint32_t>(::syscall(SYS_gettid));
        failures[t] = write_checked(10 + t, kEvents);
      });
    }
    for (auto& thread : threads) thread.join();
  }
  for (unsigned t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  const auto trace = ombrel::trace::Trace::open(own_trace_path());
  for (unsigned t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    const auto events = events_of(trace, tids[t], event_pattern::event(10 + t, 0).function);
    ASSERT_EQ(events.size(), kEvents);
    std::uint64_t previous_ticks = 0;
    for (unsigned i = 0; i < kEvents; ++i) {
      const auto expected = event_pattern::event(10 + t, i);
      const auto& got = events[i];
      ASSERT_EQ(static_cast<unsigned>(got.kind), expected.kind) << "event " << i;
      ASSERT_EQ(got.function, expected.function) << "event " << i;
      ASSERT_EQ(got.destination, expected.destination) << "event " << i;
      ASSERT_GE(got.ticks, previous_ticks) << "event " << i << ": time ran backwards";
      previous_ticks = got.ticks;
    }
  }
  // 40000 events of at least 8 bytes each in 64 KiB chunks: many switches.
  for (const auto& thread : trace.threads()) EXPECT_EQ(thread.lost_events, 0u);
  EXPECT_TRUE(trace.calibration().calibrated());
}

}  // namespace
