// Instrumented threads that stay alive together, for the runtime's tests of
// what it takes per thread.
//
//   many_threads MOST CALLS [STACK_KIB]
//
// Starts threads until MOST are alive or the system refuses one; each makes
// CALLS calls of instrumented code (4 events each) and waits until every
// thread has started. STACK_KIB sets the threads' stacks (default: the
// system's). Prints "started N" and exits 0.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

volatile int sink;
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t all_started = PTHREAD_COND_INITIALIZER;
bool released = false;
long calls_per_thread = 0;

__attribute__((noinline)) void leaf(int i) { sink = sink + i; }
__attribute__((noinline)) void work(long calls) {
  for (long i = 0; i < calls; ++i) leaf(static_cast<int>(i));
}

void* thread_main(void*) {
  work(calls_per_thread);
  pthread_mutex_lock(&mutex);
  while (!released) pthread_cond_wait(&all_started, &mutex);
  pthread_mutex_unlock(&mutex);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: many_threads MOST CALLS [STACK_KIB]\n");
    return 2;
  }
  const long most = std::atol(argv[1]);
  calls_per_thread = std::atol(argv[2]);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (argc > 3) pthread_attr_setstacksize(&attributes, static_cast<std::size_t>(std::atol(argv[3])) * 1024);
  std::vector<pthread_t> threads;
  while (static_cast<long>(threads.size()) < most) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, thread_main, nullptr) != 0) break;
    threads.push_back(thread);
  }
  pthread_mutex_lock(&mutex);
  released = true;
  pthread_cond_broadcast(&all_started);
  pthread_mutex_unlock(&mutex);
  for (const pthread_t thread : threads) pthread_join(thread, nullptr);
  std::printf("started %zu\n", threads.size());
  return 0;
}
