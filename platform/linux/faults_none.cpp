#include "faults.h"

namespace platform {

bool should_fail_thread_creation(unsigned) { return false; }
bool should_fail_frequency_query(unsigned) { return false; }
// False makes the caller store the real value, so the reference stays unwritten.
bool fake_frequency(std::int64_t&) { return false; }
bool fake_count(std::int64_t&) { return false; }
void note_thread_created(unsigned) {}

}  // namespace platform
