// What the instrumenter throws for input it cannot place. The text follows
// the tool's error format, <what> '<value>': <cause>, and names file and line.
#pragma once

#include <stdexcept>

namespace ombrel::assembly {

struct AssemblyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace ombrel::assembly
