/*
 * Supplies the tables of data-file and failure-path cases and the helpers that judge the data
 * file's place around a run. A case's prepare callback sets the place up, look_at_data_file
 * records it, and data_file_fault compares the place with that record, so the look belongs after
 * prepare and before the run. File contents are built from le32, so the prepared files and the
 * expected contents share one byte order.
 */
#include "program_cases.h"

#include <filesystem>
#include <iterator>

#include "subprocess.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// The file as a normal run leaves it, cut to its first 3996 bytes (0 to 998).
std::string first_999_values() { return normal_data_file().substr(0, 3996); }

// The write comes first: fs::permissions replaces the whole mode, leaving 0444, which would refuse
// the write to a user other than root.
void read_only_file(const std::string& path, const std::string& bytes) {
  write_file(path, bytes);
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
}

}  // namespace

// Shifts instead of copying memory, so the bytes do not depend on the host's order: 123457 is
// 0x0001E241 and gives 41 E2 01 00.
std::string le32(std::uint32_t value) {
  std::string bytes;
  for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>(value >> (8 * b) & 0xFF));
  return bytes;
}

std::string normal_data_file() {
  std::string bytes;
  for (std::uint32_t k = 0; k < 1000; ++k) bytes += le32(k);
  return bytes;
}

// A missing path or a folder leaves was_file false and the other members at their defaults, since
// only a regular file has its bytes and time read.
DataFileBefore look_at_data_file(const std::string& data_file) {
  DataFileBefore before;
  before.was_file = fs::is_regular_file(data_file);
  if (before.was_file) {
    before.bytes = read_file(data_file);
    before.modified = fs::last_write_time(data_file);
  }
  return before;
}

// Returns the first mismatch found. Each case tests that the entry exists before reading it or
// asking its time, because the filesystem calls throw on a missing path. Only Unchanged uses
// `before`, so its cases must prepare a regular file.
std::string data_file_fault(const DataFileCase& c, const std::string& data_file, const DataFileBefore& before) {
  switch (c.afterwards) {
    case Afterwards::NoFile:
      return fs::exists(data_file) ? "the run made the data file" : "";
    case Afterwards::Unchanged:
      if (!fs::is_regular_file(data_file)) return "the data file is gone";
      if (read_file(data_file) != before.bytes) return "the data file's bytes changed";
      return fs::last_write_time(data_file) != before.modified ? "the data file was rewritten" : "";
    case Afterwards::NormalContents:
      if (!fs::is_regular_file(data_file)) return "no data file";
      return read_file(data_file) != normal_data_file() ? "the data file does not hold the values 0 to 999" : "";
    case Afterwards::StillAFolder:
      if (!fs::is_directory(data_file)) return "the folder under the data file's name is gone";
      return !fs::is_empty(data_file) ? "the folder under the data file's name is no longer empty" : "";
  }
  // Reached only by a value outside the enumerators; the text is not empty, so it counts as a
  // fault.
  return "unknown expectation";
}

// Bytes 01 02 03 over a zeroed value make 0x030201, or 197121, hence the sum 197121000. With
// exactly 3996 bytes nothing is left for the last value, so the sum is 0.
const DataFileCase kDataFileCases[] = {
    {"UnwritableFolderWithoutFile", true, false, [](const std::string&) {}, 0, Afterwards::NoFile},
    {"ReadOnlyFileWithTheNormalContents", true, true,
     [](const std::string& f) { read_only_file(f, normal_data_file()); }, 999000, Afterwards::Unchanged},
    {"ReadOnlyFileOf3996Bytes", true, true, [](const std::string& f) { read_only_file(f, first_999_values()); }, 0,
     Afterwards::Unchanged},
    // The last read gets two bytes and puts them in the low half of its zeroed value.
    {"ReadOnlyFileOf3998BytesEndingE703", true, true,
     [](const std::string& f) { read_only_file(f, first_999_values() + "\xE7\x03"); }, 999000,
     Afterwards::Unchanged},
    {"ReadOnlyFileOf3999Bytes", true, true,
     [](const std::string& f) { read_only_file(f, first_999_values() + "\x01\x02\x03"); }, 197121000,
     Afterwards::Unchanged},
    // Only the first 4000 bytes are read: each call returns the value at offset
    // 3996, never the one after it.
    {"ReadOnlyLongerFile", true, true,
     [](const std::string& f) { read_only_file(f, first_999_values() + le32(123457) + le32(7) + "\x05"); },
     123457000, Afterwards::Unchanged},
    // 1000 * (2^31 - 1) = 500 * 2^32 - 1000: the sum wraps to -1000.
    {"ReadOnlyLongerFileWhoseSumWraps", true, true,
     [](const std::string& f) { read_only_file(f, first_999_values() + le32(0x7FFFFFFF) + le32(1)); }, -1000,
     Afterwards::Unchanged},
    {"FolderUnderTheFileName", false, true, [](const std::string& f) { fs::create_directory(f); }, 0,
     Afterwards::StillAFolder},
    // Longer than 4000 bytes, so that a rewrite without truncation would show.
    {"WritableFileWithOtherContents", false, true,
     [](const std::string& f) {
       write_file(f, std::string(6001, '\xA5'));
       // Leaves mode 0666, so permissions do not stop the rewrite this case expects.
       fs::permissions(f, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec);
     },
     999000, Afterwards::NormalContents},
};
// Counted here because the header declares the array without a size, so std::size cannot work in
// the files that include it.
const std::size_t kDataFileCaseCount = std::size(kDataFileCases);

// Bit n - 1 of the masks stands for worker n: when worker 1's query fails, 0b110 lets workers 2
// and 3 print. must_print is 0 in each row where a call fails for a worker, as the process may end
// before the others finish their lines.
const FailurePathCase kFailurePathCases[] = {
    // The fake layer itself, failing nothing, runs the program normally.
    {"NoFault", "", Ending::Exits, 0, 0b111, 0b111, kAllCreated, 0},
    // The main thread's own query (index 0) is not one of the workers'.
    {"MainThreadFrequencyFailsUnasked", "QueryPerformanceFrequency:0", Ending::Exits, 0, 0b111, 0b111, kAllCreated,
     0},
    {"Worker1NotCreated", "CreateThread:1", Ending::Exits, 255, 0b000, 0, "", 0},
    {"Worker2NotCreated", "CreateThread:2", Ending::Exits, 254, 0b001, 0, "created 1\n", 0},
    {"Worker3NotCreated", "CreateThread:3", Ending::Exits, 253, 0b011, 0, "created 1\ncreated 2\n", 0},
    {"Worker1FrequencyFails", "QueryPerformanceFrequency:1", Ending::Terminates, 0, 0b110, 0, nullptr, 1},
    {"Worker2FrequencyFails", "QueryPerformanceFrequency:2", Ending::Terminates, 0, 0b101, 0, nullptr, 2},
    {"Worker3FrequencyFails", "QueryPerformanceFrequency:3", Ending::Terminates, 0, 0b011, 0, nullptr, 3},
};
const std::size_t kFailurePathCaseCount = std::size(kFailurePathCases);

}  // namespace testing_support
