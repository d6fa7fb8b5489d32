// Threads, their handles and the wait for them, on POSIX threads.
//
// A handle is a ThreadObject shared by two owners, the running thread and the
// handle holder; it is freed when both have let go, so CloseHandle before the
// thread ends and a thread that ends before its handle is closed are both
// safe. Threads are detached: nothing joins them, their end is observed
// through `ended`. One process-wide lock and condition serve every handle; a
// thread ends once, so contention on it is nil.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "faults.h"
#include "platform/kernel.h"
#include "thread_index.h"

namespace platform {
namespace {

constexpr std::uint32_t kThreadMagic = 0x54485244;  // "THRD"

struct ThreadObject {
  std::uint32_t magic = kThreadMagic;
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
  unsigned index = 0;
  bool ended = false;  // guarded by g_lock
  int owners = 2;      // guarded by g_lock: the thread and the handle
};

std::mutex g_lock;
std::condition_variable g_thread_ended;
std::atomic<unsigned> g_threads_created{0};
thread_local unsigned t_thread_index = 0;

void release(ThreadObject* thread, std::unique_lock<std::mutex>& held) {
  if (--thread->owners == 0) {
    thread->magic = 0;
    held.unlock();
    delete thread;
  }
}

ThreadObject* from_handle(HANDLE handle) {
  auto* thread = static_cast<ThreadObject*>(handle);
  return thread != nullptr && thread->magic == kThreadMagic ? thread : nullptr;
}

void* run_thread(void* argument) {
  auto* thread = static_cast<ThreadObject*>(argument);
  t_thread_index = thread->index;
  thread->start(thread->parameter);
  std::unique_lock<std::mutex> held(g_lock);
  thread->ended = true;
  g_thread_ended.notify_all();
  release(thread, held);
  return nullptr;
}

}  // namespace

unsigned current_thread_index() { return t_thread_index; }

}  // namespace platform

using platform::ThreadObject;

PLATFORM_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack_size,
                                        LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                        DWORD creation_flags, LPDWORD thread_id) {
  const unsigned index = ++platform::g_threads_created;
  if (security != nullptr || creation_flags != 0 || start == nullptr) return nullptr;
  if (platform::should_fail_thread_creation(index)) return nullptr;

  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return nullptr;
  bool ok = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0;
  if (ok && stack_size != 0) ok = pthread_attr_setstacksize(&attributes, stack_size) == 0;

  auto* thread = new (std::nothrow) ThreadObject;
  if (thread == nullptr) ok = false;
  if (ok) {
    thread->start = start;
    thread->parameter = parameter;
    thread->index = index;
    pthread_t id;
    ok = pthread_create(&id, &attributes, platform::run_thread, thread) == 0;
  }
  pthread_attr_destroy(&attributes);
  if (!ok) {
    delete thread;
    return nullptr;
  }
  if (thread_id != nullptr) *thread_id = index;
  platform::note_thread_created(index);
  return thread;
}

PLATFORM_API DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                                 DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) return WAIT_FAILED;
  ThreadObject* threads[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    threads[i] = platform::from_handle(handles[i]);
    if (threads[i] == nullptr) return WAIT_FAILED;
  }

  DWORD signalled = WAIT_TIMEOUT;
  const auto done = [&] {
    DWORD ended = 0;
    for (DWORD i = 0; i < count; ++i) {
      if (!threads[i]->ended) continue;
      if (!wait_all) {
        signalled = WAIT_OBJECT_0 + i;
        return true;
      }
      ++ended;
    }
    if (ended == count) signalled = WAIT_OBJECT_0;
    return ended == count;
  };

  std::unique_lock<std::mutex> held(platform::g_lock);
  if (milliseconds == INFINITE) {
    platform::g_thread_ended.wait(held, done);
  } else {
    platform::g_thread_ended.wait_for(held, std::chrono::milliseconds(milliseconds), done);
  }
  return signalled;
}

PLATFORM_API BOOL WINAPI CloseHandle(HANDLE handle) {
  ThreadObject* thread = platform::from_handle(handle);
  if (thread == nullptr) return 0;
  std::unique_lock<std::mutex> held(platform::g_lock);
  platform::release(thread, held);
  return 1;
}
