// A trace file cut short by someone else (truncate, another writer) turns the
// runtime's stores into its mapped pages into SIGBUS. The guard takes those
// faults: it maps anonymous memory over the lost chunk or header, stops
// recording with one line, and lets the store go on; any other SIGBUS goes
// to the program's own handler, or to the default action, as without it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombrel::runtime {

// `header`: the mapped file header. `path` is kept for the one line the
// guard prints.
void install_bus_guard(void* header, std::size_t header_size, const char* path);

// Puts the guard back in front when the program has installed a SIGBUS
// handler of its own since, and chains to that one. Called now and then (at
// chunk switches), never from a signal handler.
void renew_bus_guard();

// The chunk a thread is making ready and has not yet made its own, and the
// one it records into (nullptr when it has none); chunks differ in size.
void set_incoming_chunk(void* chunk, std::size_t size);
void set_current_chunk(void* chunk, std::size_t size);

// What the guard does on a fault, for a cut the runtime notices otherwise
// (the file was cut and grown again before a store could fault): recording
// stops, with the same one line.
void declare_trace_lost();

// True once the guard has taken a fault: the file is not what the runtime
// wrote, so nothing more is written to it.
bool trace_file_lost();

}  // namespace ombrel::runtime
