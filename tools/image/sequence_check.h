// The probe sequences of one thread, checked against what the placement
// rules imply at run time, on the stack model every reader shares
// (tools/model/stack_model.h): activations nest, an exit closes the innermost
// activation, a bracket closes in the function that opened it, a tail jump
// ends its activation, a back-stop follows exactly the calls into functions
// with a tail jump, and a handler block names an open function. What is
// allowed to stay unbalanced stays open or is closed as the model says:
// a bracket whose call never returns, frames an exception or a longjmp left
// through outside code (counted, not violations), a signal handler's
// activation between any two events.
//
// Events stream in one at a time: memory follows the thread's stack depth
// and the number of functions, not the number of events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "placement_rules.h"
#include "probe_sites.h"

namespace ombrel::image {

struct SequenceEvent {
  probes::Kind kind = probes::Kind::Enter;
  std::uint64_t function = 0;     // link-time address in the image
  std::uint64_t destination = 0;  // link-time when it lies in the image
  bool nested = false;            // recorded inside another probe (a signal handler's)
  bool async_entry = false;       // an entry the runtime saw arrive asynchronously
  std::uint32_t live_activations = 0;  // on a handler block: as the runtime counted, 0 unknown
};

struct SequenceViolation {
  std::size_t event = 0;  // 0-based position in the thread's events
  std::string rule;
  std::string detail;
};

struct SequenceResult {
  std::vector<SequenceViolation> violations;  // the first ones, up to the listing limit
  std::size_t violation_count = 0;            // all of them
  std::size_t events = 0;
  std::size_t open_at_end = 0;  // activations, brackets and outside code never closed
  std::size_t left_by_exception = 0;
  std::size_t left_by_longjmp = 0;
};

// The name a destination outside the image has (an imported symbol), or empty.
using DestinationNames = std::function<std::string(std::uint64_t destination)>;

class SequenceChecker {
 public:
  explicit SequenceChecker(const std::vector<FunctionFacts>& functions, DestinationNames outside_names = {});
  // Not to be shared between threads: lookups remember their answers.
  // One thread's whole sequence.
  SequenceResult check(const std::vector<SequenceEvent>& events) const;
  std::string name(std::uint64_t address) const;
  const FunctionFacts* function_at(std::uint64_t start) const;
  std::string outside_name(std::uint64_t destination) const;

 private:
  std::vector<FunctionFacts> functions_;
  std::unordered_map<std::uint64_t, std::size_t> by_start_;
  // Every event asks: the last answers by a hash of the address, in front of the map.
  struct Recent {
    std::uint64_t address = ~std::uint64_t{0};
    const FunctionFacts* facts = nullptr;
  };
  static constexpr std::size_t kRecent = 4096;  // a power of two
  mutable std::vector<Recent> recent_ = std::vector<Recent>(kRecent);
  DestinationNames outside_names_;
};

// What a filtered recording left out, which the checks that need every call
// cannot see past.
struct LeftOut {
  // Calls were left out from anywhere in the stack (a name filter, a depth
  // limit, short calls taken back): the rules about what a call's callee
  // must do next (its entry after a tail jump or a call announced, the
  // back-stop after it, the call out a handler block's exception came from)
  // are not checked, nor that a thread starts inside an activation.
  bool calls = false;
};

// One thread's sequence, an event at a time.
class ThreadSequenceCheck {
 public:
  explicit ThreadSequenceCheck(const SequenceChecker& checker, std::size_t listed_violations = 1000,
                               LeftOut left_out = {});
  // Recording was stopped and started again before the next event: what was
  // open stays open uncounted, and until the thread's stack has come back
  // to below the stop, an exit, a bracket's end, a back-stop or a handler
  // block with nothing open closes what the stop left unseen.
  void resume();
  std::size_t open_across_stops() const;
  ~ThreadSequenceCheck();
  ThreadSequenceCheck(ThreadSequenceCheck&&) noexcept;
  // The thread began inside functions entered before its first event (the
  // thread that forked, in a child's trace): events of those frames close
  // them without a violation; before the first event.
  void begin_inside();
  void add(const SequenceEvent& event);
  SequenceResult finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ombrel::image
