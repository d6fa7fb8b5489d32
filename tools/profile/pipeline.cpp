/*
 * Takes a trace from its path to a filtered profile and an exit status. open_profile hands the
 * opened input to the constructor, which settles the options against the trace's summary and then
 * looks up symbols. read runs a new builder over that input on each call, checks the threads asked
 * for and applies the function filters last. The exit status is worked out from the summaries, not
 * from the profile.
 */
#include "pipeline.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>

#include "filters.h"
#include "output.h"

namespace ombrel::profile {

namespace {

// Compensation is settled once the trace says what it recorded.
CommonOptions settled(CommonOptions options, const TraceSummary& summary) {
  if (!options.compensate) return options;
  std::optional<EventCosts> cost = summary.event_cost_ns;
  // A cost given by hand wins over the recorded one. emplace makes the array even when the trace
  // had none, and fill gives each entry the same figure.
  if (options.overhead) {
    cost.emplace();
    cost->fill(*options.overhead);
  }
  if (!cost) {
    fail("--compensate", summary.path,
         "the trace records no cost per event; give one as --compensate=NS", kUsage);
  }
  options.build.event_cost_ns = *cost;
  return options;
}

// The modules' symbols, with a warning for each module found nowhere.
std::unique_ptr<ModuleSymbolizer> located_symbols(const TraceSummary& summary, const ModuleOptions& modules) {
  std::ostringstream warnings;
  auto symbols = symbolizer_for(summary, modules, &warnings);
  std::cerr << warnings.str();  // each value in it already printable
  return symbols;
}

// A --thread that matched no thread is a usage error that names the threads
// there are; `builder` has read the whole trace.
void check_thread_choice(const CommonOptions& options, const Profile& profile, const ProfileBuilder& builder) {
  for (const auto& wanted : options.build.filters.threads) {
    const bool found = std::any_of(profile.threads.begin(), profile.threads.end(), [&](const ThreadProfile& t) {
      // A thread called "worker #2" is matched by "worker #2", by "worker" or by its id. Without "
      // #" in the name, find gives npos and substr the whole name.
      return t.name == wanted || t.name.substr(0, t.name.find(" #")) == wanted || std::to_string(t.info.id) == wanted;
    });
    if (found) continue;
    std::string there;
    for (const auto& name : builder.thread_names()) there += (there.empty() ? "" : ", ") + name;
    fail("--thread", wanted,
         there.empty() ? "the trace has no thread" : "no thread has this name or id; the trace has " + there, kUsage);
  }
}

}  // namespace

// Each member is built from those declared before it in the class, so the declaration order there
// must stay as it is.
ProfileSource::ProfileSource(std::unique_ptr<TraceInput> input, CommonOptions options)
    : input_(std::move(input)),
      options_(settled(std::move(options), input_->summary())),
      symbols_(located_symbols(input_->summary(), options_.modules)),
      names_(*symbols_) {}

ProfileSource::ProfileSource(ProfileSource&&) noexcept = default;
ProfileSource::~ProfileSource() = default;

ProfileSource open_profile(const std::string& path, CommonOptions options) {
  return ProfileSource(TraceInput::open(path), std::move(options));
}

Profile ProfileSource::read(SliceObserver* observer) {
  // Declared before the builder, which is given a pointer to it, so that it is destroyed after the
  // builder.
  std::optional<FilteringSliceObserver> filtered;
  if (observer != nullptr && !options_.functions.empty()) {
    observer = &filtered.emplace(options_.functions, names_, *observer);
  }
  ProfileBuilder builder(options_.build, symbols_.get(), observer);
  read_with_symbols(*input_, builder, *symbols_, options_.jobs);
  Profile profile = builder.finish();
  // Must come before the return below, which moves the profile away.
  check_thread_choice(options_, profile, builder);
  return apply_function_filters(std::move(profile), options_.functions, names_);
}

int ProfileSource::finish() const { return finish_reading({this}); }

int finish_reading(std::initializer_list<const ProfileSource*> sources) {
  // Goes first because it throws: a trace cut short outranks lost events.
  for (const ProfileSource* source : sources) fail_if_cut_short({&source->summary()});
  const bool lost = std::any_of(sources.begin(), sources.end(),
                                [](const ProfileSource* source) { return source->summary().lost_events != 0; });
  return lost ? kIncomplete : kSuccess;
}

}  // namespace ombrel::profile
