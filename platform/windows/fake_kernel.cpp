// The kernel seam of the test twin threeworkers-fault.exe: platform_fake.dll
// exports CreateThread and the two counter services under KERNEL32's names and
// is linked ahead of KERNEL32, so the program's import slots for these two
// bind here; everything else stays KERNEL32's. Each forwards to the system's
// own service unless the environment asks it to fail, with the variables of
// the Linux layer:
//
//   PLATFORM_FAKE_FAIL=CreateThread:N               the N-th CreateThread call fails
//   PLATFORM_FAKE_FAIL=QueryPerformanceFrequency:N  the query fails on the thread
//                                                   created N-th (0: main thread)
//   PLATFORM_FAKE_LOG=PATH                          appends "created N" per thread
//   PLATFORM_FAKE_COUNTER=FREQUENCY:START:END       the frequency query reports
//                                                   FREQUENCY; each thread reads
//                                                   START, END, START, ...
//
// The program's start routine stays the thread's first code: a thread is
// created suspended, entered in the table by its id, logged, then resumed,
// so it always finds its own creation index and its log line comes first.
#include "../fault_list.h"
#include "platform/kernel.h"

namespace {

constexpr LONG kMaxThreads = 64;

struct CreatedThread {
  DWORD id;
  unsigned index;
};

CreatedThread g_threads[kMaxThreads];
LONG g_threads_entered = 0;   // entries of g_threads in use
LONG g_creation_calls = 0;    // CreateThread calls so far, failed ones included
// Counter reads so far per creation index (0: the main thread), each slot
// touched by its own thread alone.
unsigned g_counter_reads[kMaxThreads + 1];

bool fault_listed(const char* service, unsigned index) {
  char faults[512];
  const DWORD length = GetEnvironmentVariableA("PLATFORM_FAKE_FAIL", faults, sizeof faults);
  return length != 0 && length < sizeof faults && platform::fault_listed(faults, service, index);
}

unsigned creation_index_of(DWORD thread_id) {
  const LONG entered = InterlockedCompareExchange(&g_threads_entered, 0, 0);
  for (LONG i = 0; i < entered && i < kMaxThreads; ++i) {
    if (g_threads[i].id == thread_id) return g_threads[i].index;
  }
  return 0;
}

std::optional<platform::FakeCounter> counter_stand_in() {
  char text[128];
  const DWORD length = GetEnvironmentVariableA("PLATFORM_FAKE_COUNTER", text, sizeof text);
  if (length == 0 || length >= sizeof text) return std::nullopt;
  return platform::fake_counter(std::string_view(text, length));
}

void log_created(unsigned index) {
  char path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableA("PLATFORM_FAKE_LOG", path, sizeof path);
  if (length == 0 || length >= sizeof path) return;
  const HANDLE log = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (log == INVALID_HANDLE_VALUE) return;
  char line[32];
  const int size = wsprintfA(line, "created %u\n", index);
  DWORD written = 0;
  // A log that cannot be written only weakens the test that reads it.
  WriteFile(log, line, static_cast<DWORD>(size), &written, nullptr);
  CloseHandle(log);
}

}  // namespace

extern "C" HANDLE WINAPI fake_CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack_size,
                                           LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                           LPDWORD thread_id) {
  const auto index = static_cast<unsigned>(InterlockedIncrement(&g_creation_calls));
  if (fault_listed("CreateThread", index)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  DWORD id = 0;
  const HANDLE thread = CreateThread(security, stack_size, start, parameter, flags | CREATE_SUSPENDED, &id);
  if (thread == nullptr) return nullptr;
  const LONG slot = InterlockedIncrement(&g_threads_entered) - 1;
  if (slot < kMaxThreads) g_threads[slot] = {id, index};
  log_created(index);
  if ((flags & CREATE_SUSPENDED) == 0) ResumeThread(thread);
  if (thread_id != nullptr) *thread_id = id;
  return thread;
}

extern "C" BOOL WINAPI fake_QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (fault_listed("QueryPerformanceFrequency", creation_index_of(GetCurrentThreadId()))) return FALSE;
  if (!QueryPerformanceFrequency(frequency)) return FALSE;
  if (const auto counter = counter_stand_in()) frequency->QuadPart = counter->frequency;
  return TRUE;
}

extern "C" BOOL WINAPI fake_QueryPerformanceCounter(LARGE_INTEGER* count) {
  if (!QueryPerformanceCounter(count)) return FALSE;
  const auto counter = counter_stand_in();
  const unsigned index = creation_index_of(GetCurrentThreadId());
  if (counter && index <= static_cast<unsigned>(kMaxThreads)) {
    count->QuadPart = g_counter_reads[index]++ % 2 == 0 ? counter->start : counter->end;
  }
  return TRUE;
}
