// One round trip through the data file: 1000 flushed 4-byte writes, a close,
// then 1000 4-byte reads into the read-back array from its last element down.
// No stream state is ever tested: a failure shows only in the values read.
#include <fstream>

#include "workers.h"

namespace {
constexpr int kValues = 1000;
}

// noinline: the round trip stays a function of its own, so that its 1000
// activations are visible to the probes.
[[gnu::noinline]] int DoWork_with_Files() {
  char file_name[22] = "DoWork_with_Files.bin";
  int read_back[kValues] = {};

  std::ofstream output;
  output.open(file_name, std::ios_base::out | std::ios_base::trunc | std::ios_base::binary);
  for (int i = 0; i < kValues; ++i) {
    output.write(reinterpret_cast<const char*>(&i), sizeof i);
    output.flush();
  }
  output.close();

  std::ifstream input;
  input.open(file_name, std::ios_base::in | std::ios_base::binary);
  for (int j = kValues - 1; j >= 0; --j) {
    int value = 0;
    input.read(reinterpret_cast<char*>(&value), sizeof value);
    read_back[j] = value;
  }
  input.close();
  // `input` is destroyed before `output`: reverse order of construction.
  return read_back[0];
}
