// How fast this machine makes trace chunks, apart from any recording: the
// steps the runtime's helpers take for each chunk (write zeros over it at the
// file's end, map it shared and populate its pages, unmap it once used), by
// 1, 2 and 4 threads of one process into one file, mapped as the helpers
// map them. What recording threads fill faster than this, they wait for or
// make themselves.
// Prints "preparers N GB/s R zeros_us Z map_us M unmap_us U" per count, the
// times per 4 KiB page and preparer, after a pass that warms up. With BUSY,
// that many more threads store 8-byte words into memory of their own
// meanwhile, as recording threads do (each 64 MiB, written over and over).
//
//   chunk_supply FOLDER [MIB_PER_COUNT [CHUNK_BYTES [BUSY]]]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "probes/os/linux/file_chunks.h"

namespace {

double now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Times {
  double zeros = 0, map = 0, unmap = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: chunk_supply FOLDER [MIB_PER_COUNT [CHUNK_BYTES [BUSY]]]\n");
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/chunk_supply.data";
  // At most 1 GiB, so that offsets fit a 32-bit off_t.
  const std::uint64_t total = std::min<std::uint64_t>(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 512, 1024) << 20;
  const std::uint64_t chunk = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 8u << 20;
  const unsigned busy = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 0;
  if (chunk == 0 || chunk % 65536 != 0 || total < chunk || chunk > (256u << 20)) {
    std::fprintf(stderr,
                 "chunk_supply: error: chunk size '%llu': expected a multiple of 65536 up to the total and 256 MiB\n",
                 static_cast<unsigned long long>(chunk));
    return 2;
  }
  const auto bytes = static_cast<std::size_t>(chunk);
  // The first pass into a fresh file runs at a third of the later ones'
  // rate on ext4 whatever its count: it warms up and is not printed.
  for (const unsigned pass : {0u, 1u, 2u, 4u}) {
    const unsigned preparers = pass == 0 ? 1 : pass;
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) {
      std::fprintf(stderr, "chunk_supply: error: file '%s': %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<Times> times(preparers);
    std::vector<std::thread> threads;
    std::atomic<bool> done{false};
    std::vector<std::thread> storers;
    for (unsigned t = 0; t < busy; ++t) {
      storers.emplace_back([&done] {
        constexpr std::size_t kBytes = 64u << 20;
        std::vector<std::uint64_t> words(kBytes / sizeof(std::uint64_t));
        for (std::uint64_t round = 0; !done.load(std::memory_order_relaxed); ++round) {
          for (auto& word : words) *static_cast<volatile std::uint64_t*>(&word) = round;
        }
      });
    }
    const double start = now_ns();
    for (unsigned t = 0; t < preparers; ++t) {
      threads.emplace_back([&, t] {
        for (;;) {
          const std::uint64_t offset = next.fetch_add(chunk);
          if (offset + chunk > total) return;
          const double a = now_ns();
          if (!ombrel::runtime::system::file_chunks::write_zeros(file, offset, chunk)) {
            failed = true;
            return;
          }
          const double b = now_ns();
          void* memory = ombrel::runtime::system::file_chunks::map_chunk(file, offset, bytes, true);
          if (memory == MAP_FAILED) {
            failed = true;
            return;
          }
          madvise(memory, bytes, MADV_POPULATE_WRITE);
          const double c = now_ns();
          munmap(memory, bytes);
          times[t].zeros += b - a;
          times[t].map += c - b;
          times[t].unmap += now_ns() - c;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const double elapsed = now_ns() - start;
    done = true;
    for (auto& thread : storers) thread.join();
    close(file);
    unlink(path.c_str());
    if (failed) {
      std::fprintf(stderr, "chunk_supply: error: file '%s': %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    if (pass == 0) continue;
    Times sum;
    for (const auto& t : times) {
      sum.zeros += t.zeros;
      sum.map += t.map;
      sum.unmap += t.unmap;
    }
    const double pages = static_cast<double>(total / chunk * chunk) / 4096;
    std::printf("preparers %u GB/s %.2f zeros_us %.2f map_us %.2f unmap_us %.2f\n", preparers,
                static_cast<double>(total / chunk * chunk) / elapsed, sum.zeros / pages / 1e3, sum.map / pages / 1e3,
                sum.unmap / pages / 1e3);
  }
  return 0;
}
