// What the recorder needs of the operating system, behind one interface: one
// implementation per system (os/linux/system.cpp, os/windows/system.cpp),
// and the few parts that must be inline or hold a system type in each
// one's system_native.h, which the build puts on the include path. Errors are reported the POSIX way on both: a false or
// null result with errno set (the Windows form maps its error codes), so the
// recorder's messages and the trace's stop records say the same things.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "system_native.h"

namespace ombrel::runtime::system {

// A held Mutex, for a scope; unlock and lock again within it.
class Locked {
 public:
  explicit Locked(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
  ~Locked() {
    if (held_) mutex_.unlock();
  }
  void unlock() {
    mutex_.unlock();
    held_ = false;
  }
  void lock() {
    mutex_.lock();
    held_ = true;
  }
  Mutex& mutex() { return mutex_; }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Mutex& mutex_;
  bool held_ = true;
};

// Standard error, in one write: a line the program cannot see in its output.
void write_error(const std::string& line);

// Nanoseconds since 1970 (the wall clock) and since some fixed start.
std::uint64_t realtime_ns();
std::uint64_t monotonic_ns();

std::uint32_t process_id();
std::uint32_t thread_id();
// The calling thread's name as the system knows it, NUL-terminated; empty
// where there is none.
void thread_name(char (&name)[16]);

// Zeroed private read-write pages; nullptr when there is no room.
void* allocate_pages(std::size_t size);
void free_pages(void* memory, std::size_t size);

// The address space the process may map in all, in bytes: its pointer
// width's, or less where a limit is set; 0 where nothing bounds it that a
// recorder could come near (a 64-bit process without a limit).
std::uint64_t address_space_limit();
// How much of that the process has not mapped yet, in bytes; the limit
// itself where the system cannot tell.
std::uint64_t address_space_left();

// Starts a detached thread of the recorder's own, which takes none of the
// program's signals. False when it could not be started.
bool start_thread(void (*main)(void*), void* argument);

// The recorder's hooks, which the system part calls: at process start (the
// runtime loaded), at its normal end, and at the end of a thread whose state
// was registered with register_thread_state. Defined by the recorder.
void on_process_start();
void on_process_end();
void on_thread_end(void* state);
// What runs on_thread_end for the calling thread when it ends; false when the
// system could not arrange it (the state then stays with the thread).
bool enable_thread_end();
void register_thread_state(void* state);
// The recorder's part in fork (no fork on Windows): `prepare` runs in the
// forking thread before it, `parent` after it in the parent, `child` in
// the child, whose one thread that is.
void on_fork(void (*prepare)(), void (*parent)(), void (*child)());
// Whether other threads, the recorder's helper among them, may still run
// (and hold the recorder's lock) when on_process_end runs. Windows ends them
// first, wherever they were.
bool threads_run_at_process_end();

// The trace file. Paths are as the program's environment gives them.
inline constexpr const char* kPathSeparators = kNativePathSeparators;
// Whether a process keeps its pid across running a new program (exec).
inline constexpr bool kExecKeepsPid = kNativeExecKeepsPid;
// A new file, read-write, owner-only where the system has owners, not
// inherited by child processes, never through a symbolic link, and locked:
// no other recorder opens it for writing while this process lives. errno is
// EEXIST when something is there already.
NativeFile create_exclusive_file(const std::string& path);
// An existing regular file with no other name that no live recording holds,
// opened read-write and locked as above, or kNoFile with `why` set.
NativeFile open_unshared_file(const std::string& path, std::string& why);
// What the path names, through symbolic links: kFile for a regular file or
// nothing at all (or what cannot be looked at: creating it says why);
// kNullDevice for the system's null device; kOther for what can hold no
// trace (a folder, another device, a FIFO, a socket), `what` naming it.
enum class PathKind { kFile, kNullDevice, kOther };
PathKind path_kind(const std::string& path, std::string& what);
bool make_owner_only(NativeFile file);
bool read_file_at(NativeFile file, void* data, std::size_t size, std::uint64_t offset);
bool write_file_at(NativeFile file, const void* data, std::size_t size, std::uint64_t offset);
// Writes zeros over [offset, offset + size), growing the file as needed; a
// full file system fails here (errno ENOSPC), so that a range written so is
// safe to store into through a mapping. Safe beside other callers for other
// ranges.
bool write_zeros(NativeFile file, std::uint64_t offset, std::uint64_t size);
bool file_size(NativeFile file, std::uint64_t& size);
bool resize_file(NativeFile file, std::uint64_t size);
// Gives the blocks of a range back to the file system, the file's size
// unchanged (the range reads as zeros). False where the system cannot.
bool release_file_range(NativeFile file, std::uint64_t offset, std::uint64_t size);
void close_file(NativeFile file);
void remove_file(const std::string& path);
// [offset, offset + size) of the file, mapped shared and read-write; with
// `populate` its pages are faulted in now rather than at the first stores.
// nullptr with errno set on failure.
void* map_file(NativeFile file, std::uint64_t offset, std::size_t size, bool populate);
void unmap_file(void* memory, std::size_t size);
// Unmaps every view of the file that `view` maps (one of its views made by
// map_file), wherever made; for the process's end, when no thread that made
// one runs any more. Nothing on Linux, which cuts a mapped file.
void unmap_all_views(void* view);
// Unmaps every view of the file this process has, its own and those it
// inherited: for a child of fork, whose parent's views of the parent's
// trace came along. Nothing on Windows (no fork).
void unmap_views_of(NativeFile file);

}  // namespace ombrel::runtime::system
