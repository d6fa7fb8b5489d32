#include "sequence_check.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

#include "stack_model.h"

namespace ombrel::image {

namespace model = ombrel::model;

// probes::Kind and probes::Kind are numbered from one table: a site's kind
// converts with a cast.

SequenceChecker::SequenceChecker(const std::vector<FunctionFacts>& functions, DestinationNames outside_names)
    : functions_(functions), outside_names_(std::move(outside_names)) {
  // Sorting must come before the index is built, because by_start_ holds positions in the sorted
  // vector. If two functions share a start, try_emplace keeps the one that sorted first.
  std::sort(functions_.begin(), functions_.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  by_start_.reserve(functions_.size());
  for (std::size_t i = 0; i < functions_.size(); ++i) by_start_.try_emplace(functions_[i].start, i);
}

const FunctionFacts* SequenceChecker::function_at(std::uint64_t start) const {
  // Picks one of 4096 cache slots: a start of 0x8000 gives 0x1000 ^ 1, masked to slot 1. A miss
  // overwrites the slot, and "no such function" is remembered as a null. The cached pointers stay
  // good because functions_ is not changed after construction.
  Recent& slot = recent_[(start >> 3 ^ start >> 15) & (kRecent - 1)];
  if (slot.address == start) return slot.facts;
  const auto found = by_start_.find(start);
  slot = {start, found == by_start_.end() ? nullptr : &functions_[found->second]};
  return slot.facts;
}

std::string SequenceChecker::name(std::uint64_t address) const {
  const auto* function = function_at(address);
  return function ? function->name : hex(address);
}

std::string SequenceChecker::outside_name(std::uint64_t destination) const {
  return outside_names_ ? outside_names_(destination) : std::string();
}

SequenceResult SequenceChecker::check(const std::vector<SequenceEvent>& events) const {
  // The largest possible limit, so this path lists every violation.
  ThreadSequenceCheck thread(*this, std::numeric_limits<std::size_t>::max());
  for (const auto& event : events) thread.add(event);
  return thread.finish();
}

namespace {

struct Owed {
  // A direct callee with a tail jump has returned into this activation; its
  // back-stop must come before anything else this activation does.
  std::uint64_t back_stop_due = 0;
  bool back_stop_optional = false;  // the call that returned last may have a back-stop, or not
};
using Model = model::StackModel<Owed>;
using Frame = Model::FrameType;

}  // namespace

struct ThreadSequenceCheck::State {
  State(const SequenceChecker& c, std::size_t limit, LeftOut out)
      : checker(c), listed(limit), left_out(out), model(std::make_unique<Model>(std::size_t{1} << 20)) {}

  const SequenceChecker& checker;
  const std::size_t listed;
  const LeftOut left_out;
  std::unique_ptr<Model> model;
  SequenceResult result;
  std::size_t index = 0;
  bool inside = false;
  // In a thread that began inside functions: what a frame that returned to
  // below the first event owes the frame it returned to, which opens only
  // once an event of it comes.
  Owed owed_below;
  bool resumed = false;          // since the last stop, nothing of the stack below it is known
  std::size_t open_across = 0;   // frames left open by stops

  // The rules a left-out callee or a stop can break without a fault.
  bool excused(model::Anomaly anomaly) const {
    if (resumed && model->top() == nullptr) return true;
    if (!left_out.calls) return false;
    return anomaly == model::Anomaly::DestinationNotEntered || anomaly == model::Anomaly::HandlerWithoutCallOut ||
           anomaly == model::Anomaly::BackStopNotInnermost;
  }

  void fail(const char* rule, std::string detail) {
    // Counted even when the list is full, so the total stays exact while memory is bounded.
    ++result.violation_count;
    if (result.violations.size() < listed) result.violations.push_back({index, rule, std::move(detail)});
  }

  std::string describe(const Frame* frame) const {
    if (frame == nullptr) return "nothing";
    switch (frame->kind) {
      case model::FrameKind::Activation: return "the activation of " + checker.name(frame->function);
      case model::FrameKind::Bracket: return "a bracket of " + checker.name(frame->function);
      case model::FrameKind::TailOut:
        return "outside code reached by a tail jump of " + checker.name(frame->function);
    }
    return "nothing";
  }

  // The listener of the stack model.
  model::Destination classify(std::uint64_t destination) const {
    if (checker.function_at(destination) != nullptr) return {model::Where::Program, model::NonLocal::None};
    return {model::Where::Outside, model::non_local_by_name(checker.outside_name(destination))};
  }
  // A frame entered before the thread's first event owes what the frame
  // that returned into it left owed; with none seen to return (its callee
  // returned before the first event), a back-stop may come or not.
  void opened(Frame& frame) {
    if (!frame.before_start || frame.kind != model::FrameKind::Activation) return;
    frame.data = std::exchange(owed_below, {});
    if (frame.data.back_stop_due == 0) frame.data.back_stop_optional = true;
  }
  void closed(const Frame& frame, model::Ending ending, Frame* top) {
    if (ending == model::Ending::LeftByException) ++result.left_by_exception;
    if (ending == model::Ending::LeftByLongjmp) ++result.left_by_longjmp;
    if (ending == model::Ending::OpenAtEnd) ++result.open_at_end;
    // A direct call returned: its caller owes a back-stop if what it called
    // contains a tail jump. A signal handler was called by nobody.
    if (ending != model::Ending::Normal || frame.async || frame.kind == model::FrameKind::Bracket) return;
    Owed* owed = top != nullptr && top->kind == model::FrameKind::Activation ? &top->data : nullptr;
    if (top == nullptr && inside) owed = &owed_below;
    if (owed == nullptr) return;
    const auto* facts = checker.function_at(frame.called);
    if (facts && facts->tail_jump) owed->back_stop_due = frame.called;
    owed->back_stop_optional = facts && facts->back_stop_optional;
  }
  void arriving(const model::Event& e, Frame* top) {
    const bool top_is_activation = top && top->kind == model::FrameKind::Activation;
    if (top_is_activation && top->data.back_stop_due && !left_out.calls && e.kind != probes::Kind::Enter &&
        e.kind != probes::Kind::BackStop && e.kind != probes::Kind::CatchOrFinally) {
      fail("back-stop-missing", "the direct call of " + checker.name(top->data.back_stop_due) + " returned into " +
                                    checker.name(top->function) + " without its back-stop");
      top->data.back_stop_due = 0;
    }
    if (!top_is_activation) return;
    const bool optional = std::exchange(top->data.back_stop_optional, false);
    if (top->function != e.function) return;
    if (e.kind == probes::Kind::CatchOrFinally) {
      top->data.back_stop_due = 0;  // the block goes on in that activation
    } else if (e.kind == probes::Kind::BackStop) {
      if (top->data.back_stop_due) {
        top->data.back_stop_due = 0;
      } else if (!optional && !left_out.calls) {
        back_stop_unexpected(e);
      }
    }
  }
  void back_stop_unexpected(const model::Event& e) {
    fail("back-stop-unexpected", "a back-stop in " + checker.name(e.function) +
                                     " that follows no return from a direct call of a function with a tail jump");
  }
  void anomaly(model::Anomaly anomaly, const model::Event& e) {
    if (excused(anomaly)) return;
    const std::string f = checker.name(e.function);
    const Frame* top = model->top();
    switch (anomaly) {
      case model::Anomaly::DestinationNotEntered:
        fail("destination-not-entered", "control was announced to go to " + checker.name(*model->entry_due()) +
                                            ", but " + std::string(probe_name(e.kind)) + " of " + f +
                                            " came next");
        break;
      case model::Anomaly::ExitNotInnermost:
        fail("exit-not-innermost",
             "the exit of " + f + " while the innermost open " +
                 (top == nullptr ? std::string("is nothing")
                  : top->kind == model::FrameKind::Activation ? "activation is " + checker.name(top->function)
                  : top->kind == model::FrameKind::Bracket ? "bracket is in " + checker.name(top->function)
                                                           : "frame is " + describe(top)));
        break;
      case model::Anomaly::EndNotInnermost:
        fail("end-not-innermost-bracket", "a bracket of " + f + " closes while " + describe(top) + " is innermost");
        break;
      case model::Anomaly::StartNotInnermost:
        fail("bracket-outside-its-function", "a bracket of " + f + " opens while " + describe(top) + " is innermost");
        break;
      case model::Anomaly::TailJumpNotInnermost:
        fail("tail-jump-not-innermost", "a tail jump of " + f + " while " + describe(top) + " is innermost");
        break;
      case model::Anomaly::BackStopNotInnermost:
        back_stop_unexpected(e);
        break;
      case model::Anomaly::HandlerWithoutActivation:
        if (e.live_activations == 0) {
          fail("handler-without-open-function", "a handler block of " + f + ", which has no open activation");
        } else {
          fail("handler-without-open-function", "a handler block of " + f + " in the " +
                                                    std::to_string(e.live_activations) +
                                                    " live activations the runtime counted, more than are open");
        }
        break;
      case model::Anomaly::HandlerWithoutCallOut:
        fail("handler-without-call-out", "a handler block of " + f + " while " + describe(top) +
                                             " is innermost: no call out was there to throw");
        break;
      case model::Anomaly::TooDeep:
        fail("stack-too-deep", "more frames open than the check holds; " + f + " was not opened");
        break;
    }
  }
};

ThreadSequenceCheck::ThreadSequenceCheck(const SequenceChecker& checker, std::size_t listed_violations, LeftOut left_out)
    : state_(std::make_unique<State>(checker, listed_violations, left_out)) {}
ThreadSequenceCheck::~ThreadSequenceCheck() = default;
ThreadSequenceCheck::ThreadSequenceCheck(ThreadSequenceCheck&&) noexcept = default;

void ThreadSequenceCheck::add(const SequenceEvent& e) {
  State& s = *state_;
  s.index = s.result.events++;
  if (s.checker.function_at(e.function) == nullptr) {
    s.fail("unknown-function", std::string(probe_name(e.kind)) + " names " + hex(e.function) +
                                   ", which starts no instrumented function");
    return;
  }
  if (s.index == 0 && e.kind != probes::Kind::Enter && !s.inside && !s.left_out.calls) {
    s.fail("thread-starts-outside-an-activation", std::string("the first event is ") + std::string(probe_name(e.kind)));
  }
  s.model->on(model::Event{e.kind, e.nested, e.async_entry, e.live_activations,
                          e.function, e.destination, s.index},
             s);
}

void ThreadSequenceCheck::begin_inside() {
  state_->inside = true;
  state_->model->begin_inside();
}

SequenceResult ThreadSequenceCheck::finish() {
  State& s = *state_;
  s.model->finish(s);
  return std::move(s.result);
}

void ThreadSequenceCheck::resume() {
  State& s = *state_;
  // The frames open at the stop are neither closed nor counted open at the
  // end: a fresh model, whose first pops below its bottom are theirs.
  const std::size_t open_before = s.result.open_at_end;
  s.model->finish(s);
  s.open_across += s.result.open_at_end - open_before;
  s.result.open_at_end = open_before;
  s.model = std::make_unique<Model>(std::size_t{1} << 20);
  s.resumed = true;
}

std::size_t ThreadSequenceCheck::open_across_stops() const { return state_->open_across; }

}  // namespace ombrel::image
