// Instrumented threads that stay alive together, for the runtime's tests of
// what it takes per thread.
//
//   many_threads MOST CALLS [STACK_KIB]
//
// Starts threads until MOST are alive or the system refuses one; each makes
// CALLS calls of instrumented code (4 events each) and waits until every
// thread has started. STACK_KIB sets the threads' stacks (default: the
// system's). Once all have made their calls, prints "trace mapped B": the
// bytes of the trace (OMBREL_OUTPUT) that the process has mapped then; at
// the end "started N"; exits 0.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile int sink;
pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t all_started = PTHREAD_COND_INITIALIZER;
pthread_cond_t one_done = PTHREAD_COND_INITIALIZER;
bool released = false;
long done = 0;
long calls_per_thread = 0;

__attribute__((noinline)) void leaf(int i) { sink = sink + i; }
__attribute__((noinline)) void work(long calls) {
  for (long i = 0; i < calls; ++i) leaf(static_cast<int>(i));
}

void* thread_main(void*) {
  work(calls_per_thread);
  pthread_mutex_lock(&mutex);
  ++done;
  pthread_cond_signal(&one_done);
  while (!released) pthread_cond_wait(&all_started, &mutex);
  pthread_mutex_unlock(&mutex);
  return nullptr;
}

unsigned long long trace_mapped() {
  const char* trace = std::getenv("OMBREL_OUTPUT");
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (trace == nullptr || maps == nullptr) return 0;
  unsigned long long bytes = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long begin = 0, end = 0;
    if (std::strstr(line, trace) != nullptr && std::sscanf(line, "%llx-%llx", &begin, &end) == 2) bytes += end - begin;
  }
  std::fclose(maps);
  return bytes;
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
  while (done < static_cast<long>(threads.size())) pthread_cond_wait(&one_done, &mutex);
  pthread_mutex_unlock(&mutex);
  std::printf("trace mapped %llu\n", trace_mapped());
  pthread_mutex_lock(&mutex);
  released = true;
  pthread_cond_broadcast(&all_started);
  pthread_mutex_unlock(&mutex);
  for (const pthread_t thread : threads) pthread_join(thread, nullptr);
  std::printf("started %zu\n", threads.size());
  return 0;
}
