// The entry points' assembly gives up on the first thing it does not handle
// (an id not cached, a full chunk, a Time record due) and leaves the event to
// the C++ recorder. Each case drives a fresh thread into one of those exits
// through the real entry points, between cached events that the assembly
// writes itself, and reads the trace back: every event in order, with its
// kind, addresses, and a counter value between the two the test read around
// the call (so a wrong upper half or a lost Time record shows).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "probe_table.h"
#include "thread_state_layout.h"
#include "trace/reader.h"

namespace {

using event_pattern::kProbes;

struct Call {
  std::uint32_t kind;
  std::uintptr_t function;
  std::uintptr_t destination;  // used by the two-argument kinds only
  std::uint64_t wait_ticks = 0;  // before the call
};

bool has_destination(std::uint32_t kind) { return kProbes[kind].arguments == 2; }

// The runtime's id cache indexes: of a function, and of a function and a
// destination together. From the hash the entry points use, so that the
// addresses found below collide there too whatever the hash becomes.
std::uint32_t cache_index(std::uintptr_t address) {
  return static_cast<std::uint32_t>(address) * CACHE_MULTIPLIER >> CACHE_SHIFT;
}
std::uint32_t pair_index(std::uintptr_t function, std::uintptr_t destination) {
  return cache_index(static_cast<std::uint32_t>(function) + static_cast<std::uint32_t>(destination) * PAIR_HASH_SCALE);
}

// An address above `from` with the same cache index as `address`.
std::uintptr_t same_slot_as(std::uintptr_t address, std::uintptr_t from) {
  for (std::uintptr_t other = from;; other += 4) {
    if (other != address && cache_index(other) == cache_index(address)) return other;
  }
}

// A destination above `from` that gives `function` the pair slot of
// (other_function, destination).
std::uintptr_t same_pair_slot_as(std::uintptr_t function, std::uintptr_t other_function, std::uintptr_t destination,
                                 std::uintptr_t from) {
  for (std::uintptr_t other = from;; other += 4) {
    if (other != destination && pair_index(function, other) == pair_index(other_function, destination)) return other;
  }
}

// Between calls: the fast path's Time window is 2^15 ticks, and a gap of
// 2^15 or more is one the counter's low 16 bits alone cannot tell.
constexpr std::uint64_t kPastTheWindow = (std::uint64_t{1} << 17) + 12345;
constexpr std::uint64_t kWithinTheWindow = std::uint64_t{1} << 12;

// Every kind but the handler block's (which never takes the assembly path)
// in turn, `rounds` times, with the given function and destination.
void every_kind(std::vector<Call>& calls, unsigned rounds, std::uintptr_t function, std::uintptr_t destination) {
  for (unsigned r = 0; r < rounds; ++r) {
    for (std::uint32_t kind = 0; kind < 6; ++kind) calls.push_back({kind, function, destination});
  }
}

struct Case {
  const char* name;
  std::vector<Call> (*calls)();
};

const Case kCases[] = {
    {"CachedIds",
     [] {
       std::vector<Call> calls;
       every_kind(calls, 400, 0x08200010, 0x09200020);
       return calls;
     }},
    // Two functions and two destinations that share their cache slots, in
    // turn: the assembly must compare whole addresses, not slots.
    {"AddressesSharingASlot",
     [] {
       const std::uintptr_t f = 0x08300010, g = same_slot_as(f, 0x08400000);
       const std::uintptr_t d = 0x09300020, e = same_slot_as(d, 0x09400000);
       std::vector<Call> calls;
       for (unsigned i = 0; i < 300; ++i) {
         every_kind(calls, 1, f, d);
         every_kind(calls, 1, i % 2 ? f : g, i % 3 ? e : d);
         every_kind(calls, 2, g, e);
       }
       return calls;
     }},
    // Pairs that share a pair slot: the same function with another
    // destination, and another function with another destination. The
    // assembly must compare both addresses.
    {"PairsSharingASlot",
     [] {
       const std::uintptr_t f = 0x08310010, d = 0x09310020, g = 0x08410010;
       const std::uintptr_t e = same_pair_slot_as(f, f, d, 0x09410000);
       const std::uintptr_t h = same_pair_slot_as(g, f, d, 0x09510000);
       std::vector<Call> calls;
       for (unsigned i = 0; i < 300; ++i) {
         every_kind(calls, 1, f, d);
         every_kind(calls, 1, f, i % 2 ? e : d);
         every_kind(calls, 2, g, i % 3 ? h : e);
       }
       return calls;
     }},
    // Several 64 KiB chunks of cached events: the assembly finds each full.
    {"ChunksFilledOnTheFastPath",
     [] {
       std::vector<Call> calls;
       every_kind(calls, 4000, 0x08500010, 0x09500020);
       return calls;
     }},
    // Cached events on both sides of gaps that the counter's low half alone
    // cannot tell: only a Time record before the event keeps its time.
    {"GapsPastTheTimeWindow",
     [] {
       std::vector<Call> calls;
       every_kind(calls, 20, 0x08600010, 0x09600020);
       calls.push_back({1, 0x08600010, 0, kPastTheWindow});
       every_kind(calls, 20, 0x08600010, 0x09600020);
       calls.push_back({2, 0x08600010, 0x09600020, kPastTheWindow});
       every_kind(calls, 20, 0x08600010, 0x09600020);
       return calls;
     }},
    // Windows that end between cached events, again and again, while the
    // chunks fill: the assembly writes the Time record itself, also as the
    // last record that fits a chunk.
    {"WindowsEndingOnTheFastPath",
     [] {
       std::vector<Call> calls;
       every_kind(calls, 2, 0x08650010, 0x09650020);
       for (unsigned i = 0; i < 30000; ++i) {
         calls.push_back({i % 6, 0x08650010, 0x09650020, i % 7 == 0 ? kWithinTheWindow : 0});
       }
       return calls;
     }},
#if defined(__x86_64__)
    // The index takes the low 32 bits: addresses 4 GiB apart share a slot.
    {"AddressesFourGiBApart",
     [] {
       const std::uintptr_t f = 0x08700010, g = f + (std::uintptr_t{1} << 32);
       const std::uintptr_t d = 0x09700020, e = d + (std::uintptr_t{1} << 32);
       std::vector<Call> calls;
       for (unsigned i = 0; i < 200; ++i) {
         every_kind(calls, 1, f, d);
         every_kind(calls, 2, g, e);
       }
       return calls;
     }},
#endif
};

void wait_ticks(std::uint64_t ticks) {
  const std::uint64_t start = __rdtsc();
  while (__rdtsc() - start < ticks) {
  }
}

struct Written {
  Call call;
  std::uint64_t before, after;  // the counter around the probe call
};

std::string own_trace_path() {
  if (const char* path = std::getenv("OMBREL_OUTPUT")) return path;
  return "ombrel-" + std::to_string(::getpid()) + ".trace";
}

std::vector<ombrel::trace::Event> events_of(std::uint32_t tid, std::uintptr_t first_function,
                                            std::uint64_t& lost_events) {
  const auto trace = ombrel::trace::Trace::open(own_trace_path());
  for (const auto& thread : trace.threads()) {
    if (thread.tid != tid) continue;
    std::vector<ombrel::trace::Event> events;
    auto stream = trace.events(thread);
    ombrel::trace::Event event;
    while (stream.next(event)) events.push_back(event);
    if (!events.empty() && events.front().function == first_function) {
      lost_events = thread.lost_events;
      return events;
    }
  }
  return {};
}

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class FastPathExit : public ::testing::TestWithParam<Case> {};

TEST_P(FastPathExit, EveryEventIsReadBackWithItsAddressesAndTime) {
  const std::vector<Call> calls = GetParam().calls();
  std::vector<Written> written;
  written.reserve(calls.size());
  std::uint32_t tid = 0;
  std::thread([&] {
    tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    for (const auto& call : calls) {
      if (call.wait_ticks != 0) wait_ticks(call.wait_ticks);
      const auto& probe = kProbes[call.kind];
      const std::uint64_t before = __rdtsc();
      harness_plain_call(reinterpret_cast<std::uintptr_t>(probe.entry), static_cast<std::uintptr_t>(probe.arguments),
                         call.function, call.destination);
      written.push_back({call, before, __rdtsc()});
    }
  }).join();

  std::uint64_t lost_events = 0;
  const auto events = events_of(tid, calls.front().function, lost_events);
  ASSERT_EQ(events.size(), written.size());
  EXPECT_EQ(lost_events, 0u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& expected = written[i];
    const auto& got = events[i];
    SCOPED_TRACE("event " + std::to_string(i) + ", " + kProbes[expected.call.kind].name);
    ASSERT_EQ(static_cast<std::uint32_t>(got.kind), expected.call.kind);
    ASSERT_EQ(got.function, expected.call.function);
    ASSERT_EQ(got.destination, has_destination(expected.call.kind) ? expected.call.destination : 0u);
    ASSERT_FALSE(got.nested);
    ASSERT_GE(got.ticks, expected.before);
    ASSERT_LE(got.ticks, expected.after);
  }
}

// A thread's state is released at its end (a thread-specific destructor of
// the runtime's, created at load, so it runs before one the program creates
// later); the thread then points at the always-busy placeholder. Probes
// after that, in the program's own destructor, must find their way to a new
// state through the entry points rather than touch the released one.
constexpr std::uintptr_t kAfterEndFunction = 0x08800010;
constexpr unsigned kAfterEndEvents = 50;

void probes_at_thread_end(void*) {
  for (unsigned i = 0; i < kAfterEndEvents; ++i) {
    harness_plain_call(reinterpret_cast<std::uintptr_t>(kProbes[i % 2].entry), 1, kAfterEndFunction, 0);
  }
}

TEST(ThreadEnd, ProbesAfterTheStateWasReleasedRecordIntoANewOne) {
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, probes_at_thread_end), 0);
  std::uint32_t tid = 0;
  std::thread([&] {
    tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    harness_plain_call(reinterpret_cast<std::uintptr_t>(kProbes[0].entry), 1, 0x08800110, 0);
    pthread_setspecific(key, &tid);
  }).join();
  pthread_key_delete(key);

  std::uint64_t lost_events = 0;
  const auto events = events_of(tid, kAfterEndFunction, lost_events);
  ASSERT_EQ(events.size(), kAfterEndEvents);
  EXPECT_EQ(lost_events, 0u);
  for (unsigned i = 0; i < kAfterEndEvents; ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(static_cast<std::uint32_t>(events[i].kind), i % 2);
    EXPECT_EQ(events[i].function, kAfterEndFunction);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FastPathExit, ::testing::ValuesIn(kCases),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

}  // namespace
