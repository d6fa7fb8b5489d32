// A trace that names a huge file as its program: the readers take of it only
// what naming addresses needs, under an address-space limit far below the
// file's size, and a file that is no image is skipped with the one warning
// line. The files are sparse (6 GiB that take no disk) in the build folder.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "subprocess.h"
#include "trace_builder.h"

namespace {

using trace_testing::TraceBuilder;

constexpr std::uint64_t kFileSize = 6ull << 30;
// Well above what a report or a dump of a small trace takes, well below the file.
constexpr rlim_t kAddressSpace = 1536ull << 20;

void put(std::string& bytes, std::size_t at, std::uint64_t value, unsigned size) {
  for (unsigned i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A PE32 i386 whose one code section claims 4 GiB less a page of the file:
// the headers say the truth about the file's size, and only reading the code
// would take the memory.
std::string pe_with_a_huge_code_section() {
  std::string bytes(0x400, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  put(bytes, 0x3c, 0x40, 4);
  bytes.replace(0x40, 4, std::string("PE\0\0", 4));
  const std::size_t coff = 0x44, optional = coff + 20, section = optional + 224;
  put(bytes, coff, 0x14c, 2);          // i386
  put(bytes, coff + 2, 1, 2);          // one section
  put(bytes, coff + 16, 224, 2);       // the optional header's size
  put(bytes, coff + 18, 0x0102, 2);    // an executable, 32-bit
  put(bytes, optional, 0x10b, 2);      // PE32
  put(bytes, optional + 16, 0x1000, 4);        // the entry point
  put(bytes, optional + 28, 0x400000, 4);      // the image base
  put(bytes, optional + 56, 0xfffff000u, 4);   // the image's size
  put(bytes, optional + 92, 16, 4);            // the data directories
  bytes.replace(section, 5, ".text");
  put(bytes, section + 8, 0xffffe000u, 4);     // its size in memory
  put(bytes, section + 12, 0x1000, 4);         // its address
  put(bytes, section + 16, 0xffffe000u, 4);    // its size in the file
  put(bytes, section + 20, 0x1000, 4);         // where the file holds it
  put(bytes, section + 36, 0x60000020u, 4);    // code, readable, executable
  return bytes;
}

// `head` at the start of a sparse file of kFileSize bytes.
void write_sparse(const std::string& path, const std::string& head) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kFileSize)), 0) << std::strerror(errno);
  ::close(fd);
}

struct Ended {
  bool exited = false;
  int status = -1;
  int signal = 0;
  std::string err;
};

// The tool under an address-space limit, its output discarded and its
// standard error kept. AddressSanitizer reserves terabytes of shadow, so
// its build runs without the limit: the statuses and lines are still checked.
Ended run_limited(const std::vector<std::string>& arguments, const std::string& err_file) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
#if !defined(__SANITIZE_ADDRESS__)
    const rlimit limit{kAddressSpace, kAddressSpace};
    setrlimit(RLIMIT_AS, &limit);
#endif
    const int null = ::open("/dev/null", O_WRONLY);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  Ended ended;
  if (waitpid(pid, &status, 0) != pid) return ended;
  ended.exited = WIFEXITED(status);
  ended.status = ended.exited ? WEXITSTATUS(status) : -1;
  ended.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  ended.err = testing_support::read_file(err_file);
  return ended;
}

class LargeModule : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string file(const std::string& name) const { return folder_ + "/" + name; }
  const std::string folder_ = std::string(LARGE_FILES) + "/large-module-test";
};

TEST_F(LargeModule, IsReadOnlyAsFarAsNamingNeedsOrSkippedWithOneLine) {
  struct Case {
    const char* what;
    std::string head;
    bool skipped;  // no image: the warning line; else read without a word
  };
  const Case cases[] = {
      {"MZ and nothing after", "MZ", true},
      {"a PE32 whose code claims 4 GiB", pe_with_a_huge_code_section(), false},
      // Its tables lie in the zeros past the header: nothing to name, nothing to read.
      {"an ELF header and nothing after", testing_support::read_file(std::string(FIXTURE_DIR) + "/x86_64/sites").substr(0, 64), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string module = file("huge.exe");
    write_sparse(module, c.head);
    if (HasFatalFailure()) return;
    struct stat status;
    ASSERT_EQ(::stat(module.c_str(), &status), 0);
    ASSERT_LT(static_cast<std::uint64_t>(status.st_blocks) * 512, 1u << 20) << "the file system wrote it out";
    TraceBuilder builder;
    builder.executable(module, 0, "").pair(0, 0).pair(1000, 1000).chunk(0, 0, 0);
    builder.define_function(1, 0x401000).event(0, 1, 1).event(1, 1, 2);
    testing_support::write_file(file("huge.trace"), builder.bytes());

    for (const std::string command : {"report", "dump"}) {
      SCOPED_TRACE(command);
      const Ended ended = run_limited({OMBREL, command, file("huge.trace")}, file("err"));
      ASSERT_TRUE(ended.exited) << "signal " << ended.signal << "\n" << ended.err;
      EXPECT_EQ(ended.status, 0) << ended.err;
      EXPECT_EQ(ended.err.find("bad_alloc"), std::string::npos) << ended.err;
      if (c.skipped && command == "report") {
        EXPECT_EQ(ended.err.rfind("ombrel: warning: module '" + module + "': ", 0), 0u) << ended.err;
        EXPECT_EQ(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
      } else if (c.skipped) {
        EXPECT_LE(std::count(ended.err.begin(), ended.err.end(), '\n'), 1) << ended.err;
      } else {
        EXPECT_EQ(ended.err, "");
      }
    }
  }
}

}  // namespace
