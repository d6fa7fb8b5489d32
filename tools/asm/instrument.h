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
  std::array<size_t, kSiteKinds> counts{};
  std::vector<std::string> sites;  // describe() of every site, in order
  std::vector<std::string> inside_jumps;  // describe() of every indirect jump proven to stay inside
};

// Throws AssemblyError for input it cannot place.
InstrumentResult instrument(Target target, const std::vector<InputFile>& inputs);

}  // namespace ombrel::assembly
