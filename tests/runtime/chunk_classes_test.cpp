// The chunk pool's size decisions, held to tables: the ladder and the
// bounds a recording starts with, the class a chunk belongs to, a thread's
// share of a bounded address space, what the helpers prepare next, and
// which ready chunk a thread takes.
#include "chunk_classes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "probes/trace_format.h"

namespace ombrel::runtime {
namespace {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;
constexpr bool k32Bit = sizeof(void*) == 4;

// Copies the used front part of class_sizes, so one comparison covers the number of classes as
// well as each size.
std::vector<std::uint32_t> ladder(const ChunkSupply& s) { return {s.class_sizes, s.class_sizes + s.classes}; }

// Both ends are included if `to` is `from` times a power of two: 64 KiB to 8 MiB gives eight
// sizes. `from` must not be zero, since doubling zero never passes `to`.
std::vector<std::uint32_t> doubling(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint32_t> sizes;
  for (std::uint64_t size = from; size <= to; size *= 2) sizes.push_back(static_cast<std::uint32_t>(size));
  return sizes;
}

struct PlanCase {
  const char* name;
  std::uint64_t largest;
  // Zero means no bound, and then chunk_budget and headroom are expected to be zero too.
  std::uint64_t address_space;
  std::vector<std::uint32_t> classes;
  std::uint64_t ready_budget;
  std::uint64_t chunk_budget;
  std::uint64_t headroom;
};

TEST(ChunkSupplyPlan, LadderAndBoundsFollowTheLargestChunkAndTheAddressSpace) {
  // The ready budget is eight of the largest chunk, 24 MiB for 3 MiB, but at least 8 MiB, as 96
  // KiB shows, and no more than the pointer width's bound. A 4 GiB address space gives a chunk
  // budget of one part in 128, 32 MiB, and a headroom of one part in 32, 128 MiB. For 64 GiB a
  // thirty-second would be 2 GiB, so the cap applies.
  const PlanCase cases[] = {
      {"smallest chunk: one class", trace_format::kMinChunkSize, 0, {64 * kKiB}, 8 * kMiB, 0, 0},
      {"default chunk, unbounded", trace_format::kDefaultChunkSize, 0, doubling(64 * kKiB, 8 * kMiB), 64 * kMiB, 0, 0},
      {"not a power of two: the last class is the largest itself",
       96 * kKiB, 0, {64 * kKiB, 96 * kKiB}, 8 * kMiB, 0, 0},
      {"between powers of two further up", 3 * kMiB, 0,
       {64 * kKiB, 128 * kKiB, 256 * kKiB, 512 * kKiB, 1 * kMiB, 2 * kMiB, 3 * kMiB}, 24 * kMiB, 0, 0},
      {"largest chunk: the ready bytes keep to the pointer width's bound", trace_format::kMaxChunkSize, 0,
       doubling(64 * kKiB, 256 * kMiB), k32Bit ? 64 * kMiB : 256 * kMiB, 0, 0},
      {"a 4 GiB address space", trace_format::kDefaultChunkSize, 4 * kGiB, doubling(64 * kKiB, 8 * kMiB),
       64 * kMiB, 32 * kMiB, 128 * kMiB},
      {"a large limit: the headroom stops at 1 GiB", trace_format::kDefaultChunkSize, 64 * kGiB,
       doubling(64 * kKiB, 8 * kMiB), 64 * kMiB, 512 * kMiB, 1 * kGiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkSupply s;
    plan_chunk_supply(s, static_cast<std::uint32_t>(c.largest), c.address_space);
    EXPECT_EQ(s.largest_chunk, c.largest);
    EXPECT_EQ(ladder(s), c.classes);
    EXPECT_EQ(s.ready_budget, c.ready_budget);
    EXPECT_EQ(s.chunk_budget, c.chunk_budget);
    EXPECT_EQ(s.headroom, c.headroom);
  }
}

// The default ladder, 64 KiB to 8 MiB in eight classes.
ChunkSupply default_supply(std::uint64_t address_space = 0) {
  ChunkSupply s;
  plan_chunk_supply(s, trace_format::kDefaultChunkSize, address_space);
  return s;
}

TEST(ChunkClassOf, TheSmallestClassThatHoldsTheSize) {
  // Class c of this ladder holds 64 KiB shifted left by c, so 1 MiB is class 4. One byte over 64
  // KiB already needs class 1, and 5 MiB falls between 4 MiB, class 6, and 8 MiB, class 7.
  const struct {
    std::uint64_t size;
    std::size_t c;
  } cases[] = {
      {0, 0}, {64 * kKiB, 0}, {64 * kKiB + 1, 1}, {128 * kKiB, 1}, {1 * kMiB, 4}, {5 * kMiB, 7}, {8 * kMiB, 7},
      {16 * kMiB, 7},  // past the largest: the largest
  };
  const ChunkSupply s = default_supply();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(class_of(s, c.size), c.c);
  }
}

TEST(ChunkClassWithinShare, ABoundedAddressSpaceSharesItsChunkBudgetAmongTheThreads) {
  // 4 GiB plans a chunk budget of 32 MiB, and a share is that divided by the thread count. The
  // answer is the largest class within the share, never above the one wanted. Over 10000 threads
  // the share is about 3 KiB, and class 0 is given all the same.
  const struct {
    std::uint64_t address_space;
    std::size_t wanted;
    std::uint32_t threads;
    std::size_t c;
  } cases[] = {
      {0, 7, 1000, 7},         // unbounded: what is wanted
      {4 * kGiB, 7, 1, 7},     // 32 MiB for one thread
      {4 * kGiB, 7, 0, 7},     // no thread yet counts as one
      {4 * kGiB, 7, 4, 7},     // 8 MiB each
      {4 * kGiB, 7, 5, 6},     // 6.4 MiB each: 4 MiB chunks
      {4 * kGiB, 3, 5, 3},     // a smaller class wanted is within the share
      {4 * kGiB, 7, 64, 3},    // 512 KiB each
      {4 * kGiB, 7, 10000, 0}, // less than a first chunk each: still the first class
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.address_space << " bytes, " << c.threads << " threads, wanted " << c.wanted);
    const ChunkSupply s = default_supply(c.address_space);
    EXPECT_EQ(class_within_share(s, c.wanted, c.threads), c.c);
  }
}

// Keeps ready_bytes in step with the lists, because the budget rows depend on the byte total. No
// memory stands behind the entries: the pointer is null.
void make_ready(ChunkSupply& s, std::size_t c, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    s.ready[c].push_back({nullptr, 0, s.class_sizes[c]});
    s.ready_bytes += s.class_sizes[c];
  }
}

// One row's starting state in short form. An initializer_list does not own its elements, so a
// Supply may be used only while the table it was written in is alive.
struct Supply {
  std::initializer_list<std::pair<std::size_t, std::size_t>> ready;  // class, how many
  std::initializer_list<std::pair<std::size_t, std::uint32_t>> holding;
  std::initializer_list<std::pair<std::size_t, std::uint32_t>> missed;
  std::uint32_t peak_threads = 0;
  std::uint64_t address_space = 0;
  std::uint64_t extra_ready_bytes = 0;  // being prepared elsewhere, of no class asked about
};

ChunkSupply supply_of(const Supply& given) {
  ChunkSupply s = default_supply(given.address_space);
  for (const auto& [c, count] : given.ready) make_ready(s, c, count);
  for (const auto& [c, count] : given.holding) {
    s.holding[c] = count;
    s.live_threads += count;
  }
  for (const auto& [c, count] : given.missed) s.missed[c] = count;
  // The peak can't be below the number alive now. Rows that give only `holding` leave peak_threads
  // at zero and get the live count here.
  s.peak_threads = std::max(given.peak_threads, s.live_threads);
  // Raises the total without adding to a class, so a row can go past the budget while its
  // per-class counts stay small.
  s.ready_bytes += given.extra_ready_bytes;
  return s;
}

TEST(ChunkClassToPrepare, TheSmallestClassShortOfWhatWillBeWantedSoon) {
  constexpr std::size_t kNone = ~std::size_t{0};  // stands for s.classes
  // The default ready budget is 64 MiB. The lists with 4, 2, 2, 2 and 2 chunks of classes 0 to 4
  // hold 4 MiB, so 63 MiB more makes 67, past the budget but below twice it, and 127 MiB more
  // makes 131, past both. Eight of each class up to 1 MiB are 15.5 MiB, enough for the 32-bit
  // reserve and not for the 64-bit one. In the last row six threads have 5.3 MiB each, less than
  // class 7's 8 MiB.
  const struct {
    const char* name;
    Supply supply;
    std::size_t c;
  } cases[] = {
      {"nothing ready: first chunks for new threads", {}, 0},
      {"the new threads' reserve ready, no thread: nothing", {{{0, 4}}}, kNone},
      {"three of the reserve ready: one more", {{{0, 3}}}, 0},
      {"a thread in class 0: one of class 1 for it", {{{0, 4}}, {{0, 1}}}, 1},
      {"its next one ready: the standing reserve of the small classes", {{{0, 4}, {1, 1}}, {{0, 1}}}, 2},
      {"a thread in the largest class: another of it", {{{0, 4}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}, {{7, 1}}}, 7},
      {"threads in classes 6 and 7, one of 7 ready: another",
       {{{0, 4}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {7, 1}}, {{6, 1}, {7, 1}}}, 7},
      {"a class found missing: kept ready from then on", {{{0, 4}}, {}, {{3, 1}}}, 3},
      {"twelve threads once: of each class up to 1 MiB, as many standing",
       {{{0, 12}, {1, 12}, {2, 12}, {3, 5}}, {}, {}, 12}, 3},
      {"the standing reserve holds 1 MiB chunks too", {{{0, 12}, {1, 12}, {2, 12}, {3, 12}, {4, 5}}, {}, {}, 12}, 4},
      {"the standing reserve stops at 1 MiB", {{{0, 12}, {1, 12}, {2, 12}, {3, 12}, {4, 12}}, {}, {}, 12}, kNone},
      {"the standing reserve keeps to its bound", {{{0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8}}, {}, {}, 100},
       k32Bit ? kNone : 0},
      {"within the ready budget: the threads' next class",
       {{{0, 4}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 1}}, {{4, 2}}}, 5},
      {"past the ready budget a class with one ready gets no more",
       {{{0, 4}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 1}}, {{4, 2}}, {}, 0, 0, 63 * kMiB}, kNone},
      {"past the ready budget the standing reserve is still kept",
       {{{0, 4}, {1, 1}}, {}, {}, 2, 0, 64 * kMiB}, 1},
      {"past the ready budget an empty class still gets one",
       {{{0, 4}, {1, 2}, {2, 2}, {3, 2}, {4, 2}}, {{4, 2}}, {}, 0, 0, 63 * kMiB}, 5},
      {"past twice the budget nothing at all",
       {{{0, 4}, {1, 2}, {2, 2}, {3, 2}, {4, 2}}, {{4, 2}}, {}, 0, 0, 127 * kMiB}, kNone},
      {"unbounded: six threads in class 6 get the largest",
       {{{0, 6}, {1, 6}, {2, 6}, {3, 6}, {4, 6}}, {{6, 6}}}, 7},
      {"a 4 GiB address space: the largest is beyond each one's share",
       {{{0, 6}, {1, 6}, {2, 6}, {3, 6}, {4, 6}}, {{6, 6}}, {}, 0, 4 * kGiB}, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChunkSupply s = supply_of(c.supply);
    // The function answers s.classes when there is nothing to prepare. No supply exists yet when
    // the table is built, so kNone is translated here.
    EXPECT_EQ(class_to_prepare_locked(s), c.c == kNone ? s.classes : c.c);
  }
}

TEST(ChunkClassToPrepare, ChunksBeingPreparedCountAsReady) {
  ChunkSupply s = default_supply();
  // Two ready and two on the way make up the four kept for new threads. With one on the way there
  // are three, and class 0 is due again.
  make_ready(s, 0, 2);
  s.preparing[0] = 2;
  s.preparing_total = 2;
  EXPECT_EQ(class_to_prepare_locked(s), s.classes);
  s.preparing[0] = 1;
  EXPECT_EQ(class_to_prepare_locked(s), 0u);
}

TEST(ChunkClassToTake, TheClassWantedOrTheNearestReadyLargerFirst) {
  constexpr std::size_t kNone = ~std::size_t{0};
  const struct {
    const char* name;
    std::initializer_list<std::pair<std::size_t, std::size_t>> ready;
    std::size_t wanted;
    bool first;
    std::size_t from;
    std::uint32_t missed_after;  // of the class wanted
  } cases[] = {
      {"ready", {{2, 1}, {3, 1}}, 2, false, 2, 0},
      {"a larger one stands in", {{1, 1}, {3, 1}, {5, 1}}, 2, false, 3, 1},
      {"else a smaller one", {{0, 1}, {1, 1}}, 2, false, 1, 1},
      {"the largest wanted and missing: the next smaller", {{4, 1}, {6, 1}}, 7, false, 6, 1},
      {"nothing ready", {}, 2, false, kNone, 1},
      {"a first chunk is of the first class or made", {{1, 1}}, 0, true, kNone, 1},
      {"a first chunk ready", {{0, 1}, {1, 1}}, 0, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkSupply s = default_supply();
    for (const auto& [k, count] : c.ready) make_ready(s, k, count);
    EXPECT_EQ(class_to_take_locked(s, c.wanted, c.first), c.from == kNone ? s.classes : c.from);
    // A miss is counted when the class wanted has nothing ready, even if another class stood in
    // for it.
    EXPECT_EQ(s.missed[c.wanted], c.missed_after);
  }
}

TEST(ChunkClassToTake, MissesCountUpToTheNewThreadReserve) {
  ChunkSupply s = default_supply();
  // The supply is empty, so all ten calls miss; without the cap the count would be 10.
  for (int i = 0; i < 10; ++i) class_to_take_locked(s, 3, false);
  EXPECT_EQ(s.missed[3], ChunkSupply::kNewThreadReserve);
}

}  // namespace
}  // namespace ombrel::runtime
