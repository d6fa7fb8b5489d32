// The one way a reading command (report, export, replay, diff, ...) gets
// from a trace to a profile:
//
//   auto source = profile::open_profile(arguments.trace, arguments.common);
//   const profile::Profile result = source.read();     // or read(&observer)
//   ... write it, naming addresses with source.names() ...
//   return source.finish();                            // the exit status
//
// Opening settles --compensate against what the trace recorded and finds
// its modules' files; reading builds with the filters and checks --thread
// and --function. Every failure is an Error that carries its exit status
// (common/failure.h), for main to print; a command adds no catch of its own.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "call_tree.h"
#include "command_options.h"
#include "symbols.h"
#include "trace_input.h"

namespace ombrel::profile {

class ProfileSource {
 public:
  ProfileSource(ProfileSource&&) noexcept;
  ProfileSource& operator=(ProfileSource&&) = delete;
  ~ProfileSource();

  const TraceSummary& summary() const { return input_->summary(); }
  // The options as settled; a command that reads twice (a chrome export
  // within a number of slices) may narrow the filters between reads.
  CommonOptions& options() { return options_; }
  const CommonOptions& options() const { return options_; }
  const ModuleSymbolizer& symbols() const { return *symbols_; }
  Names& names() { return names_; }
  const Names& names() const { return names_; }

  // Reads the whole trace into a profile with the filters. Each frame the
  // build keeps goes to `observer` (when given) as it finishes, only those
  // that --function and --hide keep when they are given; then each --thread
  // must have matched a thread, and --hide and --function apply. Throws
  // Error for a damaged trace or a choice that matches nothing. May be
  // called again for another read.
  Profile read(SliceObserver* observer = nullptr);

  // The status of a command that has written all it read: throws Error when
  // the trace was cut short; kIncomplete when the runtime gave up events;
  // else kSuccess.
  int finish() const;

 private:
  friend ProfileSource open_profile(const std::string& path, CommonOptions options);
  ProfileSource(std::unique_ptr<TraceInput> input, CommonOptions options);

  std::unique_ptr<TraceInput> input_;
  CommonOptions options_;
  std::unique_ptr<ModuleSymbolizer> symbols_;
  Names names_;  // refers to *symbols_
};

// Opens the trace (or archive) at `path`, settles compensation and finds the
// modules' files; a module found nowhere is said once on standard error.
// Throws Error: a trace that cannot be read, --compensate where nothing gives
// the cost, an --executable that is not the trace's.
ProfileSource open_profile(const std::string& path, CommonOptions options);

// finish() over several traces read for one result: the first of them cut
// short fails the command; then kIncomplete when any lost events.
int finish_reading(std::initializer_list<const ProfileSource*> sources);

}  // namespace ombrel::profile
