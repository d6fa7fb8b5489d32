// Writing zeros over a range of a file and mapping a chunk of it, as the
// Linux runtime's helpers do; in a header of its own so that the chunk-supply
// benchmark measures these very steps.
#pragma once

#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace ombrel::runtime::system::file_chunks {

// Zeros over [offset, offset + size): 64 KiB pieces of one zero buffer,
// gathered into few calls. False with errno set (ENOSPC for a write of 0).
inline bool write_zeros(int file, std::uint64_t offset, std::uint64_t size) {
  static const char zeros[65536] = {};
  std::uint64_t at = offset;
  const std::uint64_t end = offset + size;
  while (at < end) {
    iovec pieces[64];
    int count = 0;
    std::uint64_t bytes = 0;
    while (count < 64 && at + bytes < end) {
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof zeros, end - at - bytes));
      pieces[count++] = {const_cast<char*>(zeros), piece};
      bytes += piece;
    }
    const ssize_t written = ::pwritev(file, pieces, count, static_cast<off_t>(at));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    at += static_cast<std::uint64_t>(written);
  }
  return true;
}

inline constexpr std::size_t kLargeFolio = 2u << 20;

// A shared mapping of the file whose address agrees with its offset modulo
// 2 MiB, so that the page cache's large folios (zeros written in megabytes
// come in them) map whole. A 64-bit process gets that from the kernel; a
// 32-bit one does not, and populating there cost 17-40 µs per page against
// 0.2-0.3 aligned, with two preparers 0.3 GB/s of chunks against 1.2-1.7
// (bench/chunk_supply, 8 MiB chunks, i386). MAP_FAILED when no room.
inline void* map_aligned(int file, std::uint64_t offset, std::size_t size) {
  const std::size_t span = size + kLargeFolio;
  void* area = ::mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return MAP_FAILED;
  const auto base = reinterpret_cast<std::uintptr_t>(area);
  const auto phase = static_cast<std::uintptr_t>(offset % kLargeFolio);
  const std::uintptr_t at = base + (phase + kLargeFolio - base % kLargeFolio) % kLargeFolio;
  void* memory = ::mmap(reinterpret_cast<void*>(at), size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file,
                        static_cast<off_t>(offset));
  if (memory == MAP_FAILED) {
    ::munmap(area, span);
    return MAP_FAILED;
  }
  if (at > base) ::munmap(area, at - base);
  if (base + span > at + size) ::munmap(reinterpret_cast<void*>(at + size), base + span - (at + size));
  return memory;
}


// A shared read-write mapping of the chunk, aligned as map_aligned when a
// 32-bit process populates a chunk of 2 MiB or more; MAP_FAILED when none.
inline void* map_chunk(int file, std::uint64_t offset, std::size_t size, bool populate) {
  void* memory = sizeof(void*) == 4 && populate && size >= kLargeFolio ? map_aligned(file, offset, size) : MAP_FAILED;
  if (memory == MAP_FAILED) {
    memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file, static_cast<off_t>(offset));
  }
  return memory;
}

}  // namespace ombrel::runtime::system::file_chunks
