#include "instrument.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <thread>

#include "emit.h"

namespace ombrel::assembly {

namespace {

void for_each_file(std::size_t files, unsigned jobs, const std::function<void(std::size_t)>& work) {
  if (jobs == 0) jobs = std::max(1u, std::thread::hardware_concurrency());
  jobs = static_cast<unsigned>(std::min<std::size_t>(jobs, files));
  std::vector<std::exception_ptr> errors(files);
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < files;) {
      try {
        work(i);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  if (jobs <= 1) {
    run();
  } else {
    std::vector<std::jthread> threads;
    for (unsigned t = 0; t < jobs; ++t) threads.emplace_back(run);
  }
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

}  // namespace

InstrumentResult instrument(Target target, std::vector<InputFile> inputs, const InstrumentOptions& options) {
  // Reading each file and writing it are each file's own work: they run on
  // every core. What lies between (the program's functions, the placement)
  // needs all files at once.
  std::vector<SourceFile> sources(inputs.size());
  for_each_file(inputs.size(), options.jobs, [&](std::size_t i) {
    sources[i] = parse_source(std::move(inputs[i].path), std::move(inputs[i].text));
  });
  inputs.clear();
  const Program program = build_program(target, std::move(sources));
  const Placement placement = place_sites(program);
  InstrumentResult result;
  result.outputs = emit_program(program, placement, [&](std::size_t files, const std::function<void(std::size_t)>& work) {
    for_each_file(files, options.jobs, work);
  });
  result.counts = placement.counts;
  if (options.describe) {
    for (const auto& site : placement.sites) result.sites.push_back(describe(program, site));
    for (const auto& jump : placement.inside_jumps) result.inside_jumps.push_back(describe(program, jump));
  }
  return result;
}

}  // namespace ombrel::assembly
