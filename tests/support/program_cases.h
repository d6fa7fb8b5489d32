// The cases both program suites run, the Linux one natively and the Windows
// one under Wine: what worker 2 makes of a data file or working folder it
// cannot use as it wants, and the program's failure paths through the fault
// seam. A case added here reaches both targets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>

namespace testing_support {

constexpr const char* kDataFileName = "DoWork_with_Files.bin";

// A value as the data file holds it: four bytes, least significant first.
std::string le32(std::uint32_t value);

// The 4000 bytes a normal run leaves: the values 0 to 999.
std::string normal_data_file();

// What the test checks the data file's place for after the run.
enum class Afterwards { NoFile, Unchanged, NormalContents, StillAFolder };

struct DataFileCase {
  const char* name;
  bool needs_permissions;  // relies on file permissions, which root ignores
  bool folder_writable;
  void (*prepare)(const std::string& data_file);
  std::int32_t worker_2_sum;  // 1000 times what each call returns, wrapped to 32 bits
  Afterwards afterwards;
};

// The data file's place as the run found it, to compare with after it.
struct DataFileBefore {
  bool was_file = false;
  std::string bytes;
  std::filesystem::file_time_type modified;  // a rewrite with the same bytes shows only here
};
DataFileBefore look_at_data_file(const std::string& data_file);

// What is wrong with the data file's place after the run, empty when it is as
// the case says.
std::string data_file_fault(const DataFileCase& c, const std::string& data_file, const DataFileBefore& before);

extern const DataFileCase kDataFileCases[];
extern const std::size_t kDataFileCaseCount;

inline void PrintTo(const DataFileCase& c, std::ostream* os) { *os << c.name; }

// How a failure path ends the process.
enum class Ending {
  Exits,       // ExitProcess with the case's status
  Terminates,  // std::terminate, then abort: SIGABRT on Linux, status 3 under msvcrt
};

struct FailurePathCase {
  const char* name;
  const char* fault;       // PLATFORM_FAKE_FAIL, empty for none
  Ending ending;
  int exit_status;         // when it exits, as the parent sees it (the low 8 bits)
  unsigned may_print;      // bit per worker whose line may (partly) appear
  unsigned must_print;     // bit per worker whose whole line must appear
  const char* created;     // the exact creation log; null when only a prefix is known
  int failing_worker;      // the worker whose frequency query fails, 0 for none
};

// "created 1" .. "created 3" as the seam logs them, in creation order.
constexpr const char* kAllCreated = "created 1\ncreated 2\ncreated 3\n";

extern const FailurePathCase kFailurePathCases[];
extern const std::size_t kFailurePathCaseCount;

inline void PrintTo(const FailurePathCase& c, std::ostream* os) { *os << c.name; }

}  // namespace testing_support
