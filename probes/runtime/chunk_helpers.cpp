#include "chunk_helpers.h"

#include <algorithm>
#include <cerrno>

#include "calibration.h"
#include "chunk_pool.h"
#include "recorder.h"

namespace ombrel::runtime {

namespace {

// The second helper to work, once threads find chunks missing. It is
// started with the first, by the thread that loads the runtime, and waits:
// a thread that starts another allocates (glibc's thread-local table), and
// its first allocation gives it an arena of its own, 64 MiB of address
// space on x86-64.
void start_helper_locked(Recorder& r) {
  if (!r.second_parked) return;
  r.second_parked = false;
  ++r.helpers;
  if (r.supply != nullptr) r.supply->helpers = r.helpers;
  r.wake.broadcast();
}

}  // namespace

// The helpers: keep chunks ready, unmap the chunks threads are done with,
// and (the first helper) add calibration pairs soon after start and then now
// and then, so that even a short run has two. One helper zeroes and maps
// about 1.5-3 GB/s of a file's pages on ext4; a thread recording at full
// speed fills about 0.4 GB/s.
void helper_main(void* argument) {
  Recorder& r = *recorder;
  const bool takes_pairs = argument == nullptr;
  const std::uint64_t start = system::monotonic_ns();
  std::uint64_t next_pair_after = 2'000'000;  // ns after start: 2 ms, then ×10 up to 10 s
  system::Locked lock(r.mutex);
  while (!takes_pairs && r.second_parked) r.wake.wait_until(r.mutex, system::monotonic_ns() + 1'000'000'000);
  for (;;) {
    for (;;) {
      // Chunks to prepare come first (a thread may be about to want one),
      // unless the retired ones hold too much of the address space or the
      // last is an ended thread's, whose unused space the file system gets
      // back.
      const std::size_t c = r.exhausted || r.closing ? r.classes : class_to_prepare_locked(r);
      bool room = true;
      if (c != r.classes && r.headroom != 0) {
        // Short of address space, the reserves go back and no more are made.
        lock.unlock();
        room = room_to_map(r);
        lock.lock();
      }
      if (!r.retired.empty() && (c == r.classes || !room || r.retired_bytes > r.ready_budget ||
                                 r.retired.back().kept < r.retired.back().size)) {
        const RetiredChunk chunk = r.retired.back();
        r.retired.pop_back();
        r.retired_bytes -= chunk.size;
        lock.unlock();
        const bool freed = release_unused_part(r, chunk);
        system::unmap_file(chunk.memory, chunk.size);
        lock.lock();
        if (freed) space_returned_locked(r);
        continue;
      }
      if (c == r.classes || !room || r.closing) break;
      bool behind = false;
      for (std::size_t k = 0; k < r.classes; ++k) behind |= r.missed[k] > 0;
      if (takes_pairs && behind) start_helper_locked(r);
      const std::uint32_t size = r.class_sizes[c];
      std::uint64_t offset = 0;
      if (!add_chunk_locked(r, size, offset)) {
        chunk_failed_locked(r, r.next_offset, 0, errno);
        break;
      }
      ++r.preparing[c];
      ++r.preparing_total;
      r.ready_bytes += size;
      lock.unlock();
      void* chunk = map_chunk(r, offset, size);
      const int error = errno;
      lock.lock();
      --r.preparing[c];
      --r.preparing_total;
      r.helper_idle.broadcast();
      if (r.closing) {
        // The end of the file is being cut: this chunk is not part of it.
        r.ready_bytes -= size;
        if (chunk != nullptr) system::unmap_file(chunk, size);
        break;
      }
      if (chunk == nullptr) {
        r.ready_bytes -= size;
        chunk_failed_locked(r, offset, size, error);
        break;
      }
      // In file order, so that those never used are the file's last.
      auto& ready = r.ready[c];
      auto at = ready.begin();
      while (at != ready.end() && at->offset < offset) ++at;
      ready.insert(at, {chunk, offset, size});
    }
    const std::uint64_t now = system::monotonic_ns();
    if (takes_pairs && now - start >= next_pair_after) {
      add_pair_locked(r);
      next_pair_after = std::min<std::uint64_t>(next_pair_after * 10, 10'000'000'000) + (now - start);
    }
    // The other helpers have no pairs to add: a deadline past for them would
    // make them spin on the lock (measured: 0.6 s of system time in a 1 s run
    // of four recording threads).
    r.wake.wait_until(r.mutex, takes_pairs ? start + next_pair_after : now + 1'000'000'000);
  }
}

}  // namespace ombrel::runtime
