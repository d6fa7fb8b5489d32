// The instrumenter as one call: a whole program's assembly in, the same files
// with probe sites out, and how many sites of each kind it placed.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "assembly_error.h"
#include "placement.h"
#include "program.h"

namespace ombrel::assembly {

struct InputFile {
  std::string path;  // for messages
  std::string text;
};

struct InstrumentResult {
  std::vector<std::string> outputs;  // in input order
  std::array<size_t, probes::kKindCount> counts{};
  std::vector<std::string> sites;  // describe() of every site, in order
  std::vector<std::string> inside_jumps;  // describe() of every indirect jump proven to stay inside
};

struct InstrumentOptions {
  bool describe = true;  // fill InstrumentResult::sites and inside_jumps
  unsigned jobs = 0;     // threads that read and write files; 0: one per core
};

// Throws AssemblyError for input it cannot place: the first file's, in input
// order, whichever thread met it.
InstrumentResult instrument(Target target, std::vector<InputFile> inputs, const InstrumentOptions& options = {});

}  // namespace ombrel::assembly
