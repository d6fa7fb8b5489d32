// The chunk pool's helper threads.
#pragma once

namespace ombrel::runtime {

// A helper's thread: null for the first helper, which also adds
// calibration pairs; anything else for the second, which waits until
// threads find chunks missing.
void helper_main(void* argument);

}  // namespace ombrel::runtime
