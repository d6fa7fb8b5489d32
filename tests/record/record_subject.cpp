// A probed program for the tests of `ombrel record`: it ends, prints and
// waits as each test needs, so that what record passes through shows.
//
//   record_subject exit N           "out" on stdout, "err" on stderr, exit N
//   record_subject raise SIGNAL     dies by SIGNAL (a number), without a core file
//   record_subject arguments A...   its arguments, one a line
//   record_subject settings         its OMBREL_* settings, one a line
//   record_subject signals          which signals it starts with ignored or blocked
//   record_subject descriptors      its open descriptors above 2 and what they name
//   record_subject wait FILE        writes FILE once its handlers are set, then
//                                   waits: SIGUSR1 prints "USR1" and exits 7;
//                                   SIGTERM and the rest end it as by default
//   record_subject run PROGRAM A... runs PROGRAM in a child (fork, exec), exits
//                                   with its status
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

volatile sig_atomic_t got_usr1;

void on_usr1(int) { got_usr1 = 1; }

int wait_for_signals(const char* ready) {
  struct sigaction action {};
  action.sa_handler = on_usr1;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  if (FILE* file = std::fopen(ready, "w")) {
    std::fputs("ready\n", file);
    std::fclose(file);
  }
  for (int waited = 0; !got_usr1 && waited < 100; ++waited) usleep(100000);
  if (!got_usr1) return 99;
  std::puts("USR1");
  return 7;
}

void print_signals() {
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  for (int signal = 1; signal < 32; ++signal) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    if (now.sa_handler == SIG_IGN) std::printf("ignored %s\n", sigabbrev_np(signal));
    if (sigismember(&blocked, signal)) std::printf("blocked %s\n", sigabbrev_np(signal));
  }
}

void print_descriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return;
  const int own = dirfd(folder);
  while (const dirent* entry = readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd <= 2 || fd == own) continue;
    char target[4096] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    std::printf("%d %s\n", fd, n > 0 ? target : "?");
  }
  closedir(folder);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc == 3) {
    std::fputs("out\n", stdout);
    std::fflush(stdout);
    std::fputs("err\n", stderr);
    return std::atoi(argv[2]);
  }
  if (mode == "raise" && argc == 3) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::fflush(stdout);
    raise(std::atoi(argv[2]));
    return 98;
  }
  if (mode == "arguments") {
    for (int i = 2; i < argc; ++i) std::puts(argv[i]);
    return 0;
  }
  if (mode == "settings") {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::strncmp(*entry, "OMBREL_", 7) == 0) std::puts(*entry);
    }
    return 0;
  }
  if (mode == "signals") {
    print_signals();
    return 0;
  }
  if (mode == "descriptors") {
    print_descriptors();
    return 0;
  }
  if (mode == "wait" && argc == 3) return wait_for_signals(argv[2]);
  if (mode == "run" && argc > 2) {
    const pid_t child = fork();
    if (child == 0) {
      execv(argv[2], argv + 2);
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::fputs("usage: record_subject exit N | raise SIGNAL | arguments ... | settings | signals | descriptors | "
             "wait FILE | run PROGRAM ...\n",
             stderr);
  return 2;
}
