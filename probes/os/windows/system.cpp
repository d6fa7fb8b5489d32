// The system interface (system.h) on Windows: Win32 only (no POSIX layer, no
// pthreads). The DLL's entry point is the process and thread end hook.
#include <windows.h>
#include <aclapi.h>
#include <psapi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <vector>

#include "system.h"

namespace ombrel::runtime {

std::uint32_t thread_state_slot = TLS_OUT_OF_INDEXES;

void set_current_thread_state(ThreadState* state) { TlsSetValue(thread_state_slot, state); }

namespace system {
namespace {

// TlsSlots holds the first 64; a later index lives in an expansion array
// that the fast path's single load cannot reach.
constexpr DWORD kDirectSlots = 64;

bool process_terminating = false;

// The POSIX error for the calling thread's last Win32 error, so that the
// recorder's messages and the trace's stop records read as on Linux.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE: return EBUSY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT: return ENOMEM;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY: return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    default: return EIO;
  }
}

bool failed() {
  errno = errno_of(GetLastError());
  return false;
}

// Paths come from the environment in the ANSI code page, as getenv gives them.
std::wstring wide(const std::string& text) {
  const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

bool set_end_of_file(HANDLE file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != 0 || failed();
}

// Readers (the tools, while it records) may open the trace; writers, and
// whoever would delete or rename it, may not: the open handle is the lock,
// and it ends with the process however that ends.
constexpr DWORD kShareWithOthers = FILE_SHARE_READ;

HANDLE open_file(const std::string& path, DWORD disposition) {
  SECURITY_ATTRIBUTES not_inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  // A symbolic link or junction is opened as itself, never followed.
  return CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareWithOthers, &not_inherited, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::uint64_t counter_frequency() {
  static const std::uint64_t frequency = [] {
    LARGE_INTEGER value{};
    QueryPerformanceFrequency(&value);
    return value.QuadPart > 0 ? static_cast<std::uint64_t>(value.QuadPart) : 1;
  }();
  return frequency;
}

struct ThreadStart {
  void (*main)(void*);
  void* argument;
};

DWORD WINAPI thread_main(void* start) {
  const ThreadStart copy = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  copy.main(copy.argument);
  return 0;
}

std::uint64_t allocation_granularity() {
  static const std::uint64_t granularity = [] {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return static_cast<std::uint64_t>(info.dwAllocationGranularity);
  }();
  return granularity;
}

}  // namespace

void Mutex::lock() { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_)); }
void Mutex::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_)); }
bool Mutex::try_lock() { return TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_)) != 0; }

void Condition::broadcast() { WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&condition_)); }

bool Condition::wait_until(Mutex& mutex, std::uint64_t deadline_ns) {
  const std::uint64_t now = monotonic_ns();
  const std::uint64_t left_ms = deadline_ns > now ? (deadline_ns - now + 999'999) / 1'000'000 : 0;
  const DWORD wait_ms = left_ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left_ms);
  if (SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&condition_),
                                reinterpret_cast<PSRWLOCK>(mutex.native()), wait_ms, 0) != 0) {
    return true;
  }
  return GetLastError() != ERROR_TIMEOUT;
}

void write_error(const std::string& line) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// The precise wall clock where the system has it (Windows 8 and later, Wine).
std::uint64_t realtime_ns() {
  using Clock = void(WINAPI*)(LPFILETIME);
  static const Clock precise = reinterpret_cast<Clock>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime")));
  FILETIME now{};
  if (precise != nullptr) {
    precise(&now);
  } else {
    GetSystemTimeAsFileTime(&now);
  }
  // 100 ns units since 1601.
  constexpr std::uint64_t kFrom1601To1970 = 116444736000000000u;
  const std::uint64_t units = std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime;
  return (units - kFrom1601To1970) * 100;
}

// QueryPerformanceCounter: about 344 ns a call under Wine, off the hot path.
std::uint64_t monotonic_ns() {
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
  const std::uint64_t frequency = counter_frequency();
  return ticks / frequency * 1'000'000'000u + ticks % frequency * 1'000'000'000u / frequency;
}

std::uint32_t process_id() { return GetCurrentProcessId(); }
std::uint32_t thread_id() { return GetCurrentThreadId(); }

// GetThreadDescription exists from Windows 10 (and in Wine); the name as
// UTF-8, cut to what fits.
void thread_name(char (&name)[16]) {
  name[0] = '\0';
  using Describe = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const Describe describe = reinterpret_cast<Describe>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (describe == nullptr) return;
  PWSTR text = nullptr;
  if (SUCCEEDED(describe(GetCurrentThread(), &text)) && text != nullptr) {
    char utf8[64];
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (size > 0) {
      const std::size_t length = std::min<std::size_t>(std::strlen(utf8), sizeof name - 1);
      std::memcpy(name, utf8, length);
      name[length] = '\0';
    }
  }
  if (text != nullptr) LocalFree(text);
}

void* allocate_pages(std::size_t size) { return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }
void free_pages(void* memory, std::size_t) { VirtualFree(memory, 0, MEM_RELEASE); }

std::uint64_t address_space_limit() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) != 0 ? status.ullTotalVirtual : std::uint64_t{1} << 31;
}

std::uint64_t address_space_left() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) != 0 ? status.ullAvailVirtual : address_space_limit();
}

bool start_thread(void (*main)(void*), void* argument) {
  auto* start = new ThreadStart{main, argument};
  const HANDLE thread = CreateThread(nullptr, 0, thread_main, start, 0, nullptr);
  if (thread == nullptr) {
    delete start;
    return false;
  }
  CloseHandle(thread);
  return true;
}

// The DLL's entry point sees every thread end (DLL_THREAD_DETACH).
bool enable_thread_end() { return true; }
void register_thread_state(void*) {}
void on_fork(void (*)(), void (*)(), void (*)()) {}

// DLL_PROCESS_DETACH at ExitProcess or a return from main comes after the
// system has ended every other thread.
bool threads_run_at_process_end() { return !process_terminating; }

NativeFile create_exclusive_file(const std::string& path) {
  const HANDLE file = open_file(path, CREATE_NEW);
  if (file == INVALID_HANDLE_VALUE) failed();
  return file;
}

// Whether the open file's owner is this process's user, or the owner the
// process gives what it creates (an elevated administrator's files belong
// to the Administrators group): a finished trace of someone else's is never
// replaced. Under Wine a file of another Unix user is owned by the anonymous
// SID, one of the process's user by the token's user.
namespace {
bool owned_by_this_user(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  bool ours = false;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) != 0) {
    alignas(8) unsigned char buffer[256];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) != 0) {
      ours = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != 0;
    }
    if (!ours && GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size) != 0) {
      ours = EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner) != 0;
    }
    CloseHandle(token);
  }
  LocalFree(descriptor);
  return ours;
}
}  // namespace

// Permissions are the folder's (its inherited ACL); the owner is checked on
// the open handle, so that the file checked is the file kept.
NativeFile open_unshared_file(const std::string& path, std::string& why) {
  const DWORD attributes = GetFileAttributesW(wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    failed();
    why = std::strerror(errno);
    return kNoFile;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    why = "a symbolic link, not followed";
    return kNoFile;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    why = "not a regular file";
    return kNoFile;
  }
  const HANDLE file = open_file(path, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    why = error == ERROR_SHARING_VIOLATION ? "in use by a live recording" : std::strerror(errno_of(error));
    return kNoFile;
  }
  const auto refuse = [&](const char* cause) {
    why = cause;
    CloseHandle(file);
    return kNoFile;
  };
  BY_HANDLE_FILE_INFORMATION opened{};
  if (GetFileInformationByHandle(file, &opened) == 0 ||
      (opened.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return refuse("changed while it was opened");
  }
  if (opened.nNumberOfLinks != 1) return refuse("a file with other names");
  if (!owned_by_this_user(file)) return refuse("owned by another user");
  return file;
}

// Opened for no access, so that a device or a folder (backup semantics)
// opens too and nothing is touched; a device answers FILE_TYPE_CHAR. NUL is
// a name in every folder, with any extension.
PathKind path_kind(const std::string& path, std::string& what) {
  const HANDLE file = CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return PathKind::kFile;
  const DWORD type = GetFileType(file);
  BY_HANDLE_FILE_INFORMATION information{};
  const bool folder = type == FILE_TYPE_DISK && GetFileInformationByHandle(file, &information) != 0 &&
                      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  CloseHandle(file);
  if (type == FILE_TYPE_CHAR) {
    const std::size_t separator = path.find_last_of("\\/:");
    std::string name = path.substr(separator == std::string::npos ? 0 : separator + 1);
    name = name.substr(0, name.find('.'));
    if (name.size() == 3 && (name[0] | 0x20) == 'n' && (name[1] | 0x20) == 'u' && (name[2] | 0x20) == 'l') {
      return PathKind::kNullDevice;
    }
    what = "a character device";
    return PathKind::kOther;
  }
  if (type == FILE_TYPE_PIPE) {
    what = "a pipe";
    return PathKind::kOther;
  }
  if (folder) {
    what = "a folder";
    return PathKind::kOther;
  }
  return PathKind::kFile;
}

bool make_owner_only(NativeFile) { return true; }

bool read_file_at(NativeFile file, void* data, std::size_t size, std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  if (ReadFile(file, data, static_cast<DWORD>(size), &done, &at) == 0) return failed();
  if (done != size) errno = EIO;
  return done == size;
}

bool write_file_at(NativeFile file, const void* data, std::size_t size, std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  if (WriteFile(file, data, static_cast<DWORD>(size), &done, &at) == 0) return failed();
  if (done != size) errno = ENOSPC;
  return done == size;
}

// A store into a view of a range the file system has no space for ends the
// process with an in-page error; the zeros written first make a full disk
// fail here (ERROR_DISK_FULL). The end of file alone, or a mapping sized
// past it, would leave the range sparse under Wine, and Wine 8 does not
// implement FileAllocationInfo (ERROR_CALL_NOT_IMPLEMENTED).
bool write_zeros(NativeFile file, std::uint64_t offset, std::uint64_t size) {
  static const unsigned char zeros[65536] = {};
  const std::uint64_t end = offset + size;
  for (std::uint64_t at = offset; at < end;) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, sizeof zeros));
    if (!write_file_at(file, zeros, piece, at)) return false;
    at += piece;
  }
  return true;
}

bool file_size(NativeFile file, std::uint64_t& size) {
  LARGE_INTEGER value{};
  if (GetFileSizeEx(file, &value) == 0) return failed();
  size = static_cast<std::uint64_t>(value.QuadPart);
  return true;
}

bool resize_file(NativeFile file, std::uint64_t size) { return set_end_of_file(file, size); }

// A hole needs a sparse file and FSCTL_SET_ZERO_DATA; the trace is not
// sparse, so an ended thread's chunk keeps its pages.
bool release_file_range(NativeFile, std::uint64_t, std::uint64_t) {
  errno = EOPNOTSUPP;
  return false;
}

void close_file(NativeFile file) { CloseHandle(file); }
void remove_file(const std::string& path) { DeleteFileW(wide(path).c_str()); }

// A mapping object per range, sized to its end, and a view of it. A view
// starts at a multiple of the allocation granularity (64 KiB), which chunks
// need not be: the view starts at the multiple below and the range's address
// is returned; views are granularity-aligned in memory, so unmap_file finds
// the view's start again by rounding down. The mapping object can go at
// once: the view keeps it. Populating is touching each page once: a chunk is
// all zeros, written back as it is read.
void* map_file(NativeFile file, std::uint64_t offset, std::size_t size, bool populate) {
  const std::uint64_t granularity = allocation_granularity();
  const std::uint64_t view_start = offset / granularity * granularity;
  const std::uint64_t lead = offset - view_start;
  const std::uint64_t end = offset + size;
  const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, static_cast<DWORD>(end >> 32),
                                            static_cast<DWORD>(end), nullptr);
  if (mapping == nullptr) {
    failed();
    return nullptr;
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, static_cast<DWORD>(view_start >> 32),
                             static_cast<DWORD>(view_start), static_cast<SIZE_T>(lead + size));
  if (view == nullptr) failed();
  const int saved = errno;
  CloseHandle(mapping);
  errno = saved;
  if (view == nullptr) return nullptr;
  auto* memory = static_cast<unsigned char*>(view) + lead;
  if (populate) {
    for (std::size_t at = 0; at < size; at += 4096) {
      auto* byte = reinterpret_cast<volatile unsigned char*>(memory + at);
      *byte = *byte;
    }
  }
  return memory;
}

void unmap_file(void* memory, std::size_t) {
  const auto granularity = static_cast<std::uintptr_t>(allocation_granularity());
  UnmapViewOfFile(reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(memory) / granularity * granularity));
}

// The views are found by walking the address space and asking each mapped
// region which file it maps (a few thousand regions, well under a
// millisecond in-process): those whose name is the known view's.
void unmap_all_views(void* view) {
  const HANDLE process = GetCurrentProcess();
  wchar_t ours[1024];
  const DWORD length = GetMappedFileNameW(process, view, ours, sizeof ours / sizeof ours[0]);
  if (length == 0 || length >= sizeof ours / sizeof ours[0]) return;
  std::vector<void*> views;
  MEMORY_BASIC_INFORMATION region{};
  for (auto* at = static_cast<unsigned char*>(nullptr);
       VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<unsigned char*>(region.BaseAddress) + region.RegionSize) {
    if (region.Type == MEM_MAPPED && region.BaseAddress == region.AllocationBase) {
      wchar_t name[1024];
      const DWORD size = GetMappedFileNameW(process, region.BaseAddress, name, sizeof name / sizeof name[0]);
      if (size == length && std::wmemcmp(name, ours, length) == 0) views.push_back(region.BaseAddress);
    }
    if (region.RegionSize == 0) break;
  }
  for (void* found : views) UnmapViewOfFile(found);
}

void unmap_views_of(NativeFile) {}

}  // namespace system
}  // namespace ombrel::runtime

using namespace ombrel::runtime;

// Runs under the loader lock: at process start before the program's own
// code (the DLL is a load-time import), at a normal end after every other
// thread is gone. Nothing here waits for another thread.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: {
      const DWORD slot = TlsAlloc();
      if (slot >= system::kDirectSlots) {
        if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
        system::write_error("ombrel: error: thread-local slot '" + std::to_string(slot) +
                            "': none of the first 64 is free; recording is off\n");
        break;
      }
      thread_state_slot = slot;
      system::on_process_start();
      break;
    }
    case DLL_THREAD_DETACH:
      if (thread_state_slot < system::kDirectSlots) {
        if (void* state = TlsGetValue(thread_state_slot)) system::on_thread_end(state);
      }
      break;
    case DLL_PROCESS_DETACH:
      if (thread_state_slot < system::kDirectSlots) {
        system::process_terminating = reserved != nullptr;
        system::on_process_end();
      }
      break;
    default:
      break;
  }
  return TRUE;
}
