// The seam through which a test build of the layer makes kernel services fail.
// The shipped layer links faults_none.cpp, where nothing ever fails; the test
// layer links faults_from_environment.cpp instead.
#pragma once

#include <cstdint>

namespace platform {

// `creation_index` counts CreateThread calls from 1.
bool should_fail_thread_creation(unsigned creation_index);

// `thread_index` is the creation index of the calling thread, 0 for a thread
// the layer did not create (the main thread).
bool should_fail_frequency_query(unsigned thread_index);

// The counter stand-in: true, with the value to report instead of the real
// one, when the test layer is asked for a fixed frequency and counter reads.
bool fake_frequency(std::int64_t& frequency);
bool fake_count(std::int64_t& count);

// Called after every successful thread creation (the test layer logs it).
void note_thread_created(unsigned creation_index);

}  // namespace platform
