// The kernel services the program calls, under the names and signatures it
// uses on Windows. On Windows these are the system's own; on Linux they come
// from libplatform.so, a small library of ours built without probes, so that
// every call into it goes through the import table exactly as a call into the
// operating system does.
#pragma once

#include <cstdint>

#if defined(__i386__)
#define WINAPI __attribute__((stdcall))
#else
#define WINAPI
#endif

#if defined(PLATFORM_BUILDING_LIBRARY)
#define PLATFORM_API extern "C" __attribute__((visibility("default")))
#else
#define PLATFORM_API extern "C"
#endif

using BOOL = int;
using DWORD = std::uint32_t;
using LPDWORD = DWORD*;
using LPVOID = void*;
using HANDLE = void*;
using SIZE_T = std::size_t;

union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    std::int32_t HighPart;
  } u;
  std::int64_t QuadPart;
};

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID);

constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0x00000000u;
constexpr DWORD WAIT_TIMEOUT = 0x00000102u;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Starts `start(parameter)` on a new thread that runs at once. Returns a handle
// that becomes signalled when the routine returns, or null on failure.
// `stack_size` 0 means the process default; creation flags other than 0 and a
// non-null security descriptor are not supported and fail the call.
PLATFORM_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack_size,
                                        LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                        DWORD creation_flags, LPDWORD thread_id);

// Waits until all (`wait_all`) or any of `count` thread handles are signalled,
// or `milliseconds` pass. Returns WAIT_OBJECT_0 (+ index when waiting for any),
// WAIT_TIMEOUT, or WAIT_FAILED for a bad count or a null handle.
PLATFORM_API DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                                 DWORD milliseconds);

// Releases a handle. The thread it names runs on. Returns 0 for a null handle.
PLATFORM_API BOOL WINAPI CloseHandle(HANDLE handle);

// Ends the whole process at once, every thread with it, with `exit_code` as
// its status. Runs no at-exit handler and flushes no stream.
PLATFORM_API [[noreturn]] void WINAPI ExitProcess(std::uint32_t exit_code);

// Stores the counter's ticks per second; returns 0 if the counter is unusable.
PLATFORM_API BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// Stores the counter's current value: monotonic, signed 64-bit ticks.
PLATFORM_API BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count);

// The program's entry point, as the platform's start-up code calls it.
#define PLATFORM_PROGRAM_MAIN int main()
