#include "sequence_check.h"

#include <algorithm>
#include <cstdio>

namespace image {
namespace {

struct Frame {
  bool activation = true;  // else a bracket
  std::uint64_t function = 0;
  std::uint64_t destination = 0;
  // An activation entered through a tail jump stands for the function that
  // was called: its caller's back-stop depends on that function, not this one.
  std::uint64_t called = 0;
  // A direct callee with a tail jump has returned into this activation; its
  // back-stop must come before anything else this activation does.
  std::uint64_t back_stop_due = 0;
};

}  // namespace

SequenceChecker::SequenceChecker(const std::vector<FunctionFacts>& functions) : functions_(functions) {
  std::sort(functions_.begin(), functions_.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
}

const FunctionFacts* SequenceChecker::function_at(std::uint64_t start) const {
  const auto found = std::lower_bound(functions_.begin(), functions_.end(), start,
                                      [](const FunctionFacts& f, std::uint64_t a) { return f.start < a; });
  return found != functions_.end() && found->start == start ? &*found : nullptr;
}

std::string SequenceChecker::name(std::uint64_t address) const {
  const auto* function = function_at(address);
  return function ? function->name : hex(address);
}

SequenceResult SequenceChecker::check(const std::vector<SequenceEvent>& events) const {
  SequenceResult result;
  std::vector<Frame> stack;
  bool entry_is_due = false;               // a transfer to an instrumented function was announced
  std::uint64_t entry_due = 0;
  std::uint64_t called_through_tail = 0;   // set between a tail jump and the entry it leads to

  for (std::size_t i = 0; i < events.size(); ++i) {
    const SequenceEvent& e = events[i];
    const auto fail = [&](const char* rule, const std::string& detail) {
      result.violations.push_back({i, rule, detail});
    };
    const std::string f = name(e.function);
    if (function_at(e.function) == nullptr) {
      fail("unknown-function", std::string(probe_name(e.kind)) + " names " + hex(e.function) +
                                   ", which starts no instrumented function");
      continue;
    }
    if (i == 0 && e.kind != ProbeKind::Enter) {
      fail("thread-starts-outside-an-activation", std::string("the first event is ") + probe_name(e.kind));
    }
    if (entry_is_due) {
      if (e.kind != ProbeKind::Enter || e.function != entry_due) {
        fail("destination-not-entered", "control was announced to go to " + name(entry_due) + ", but " +
                                            probe_name(e.kind) + " of " + f + " came next");
        called_through_tail = 0;
      }
      entry_is_due = false;
    }
    Frame* top = stack.empty() ? nullptr : &stack.back();
    const bool top_is_activation_of_f = top && top->activation && top->function == e.function;
    if (top && top->activation && top->back_stop_due && e.kind != ProbeKind::Enter &&
        e.kind != ProbeKind::BackStop && e.kind != ProbeKind::CatchOrFinally) {
      fail("back-stop-missing", "the direct call of " + name(top->back_stop_due) + " returned into " +
                                    name(top->function) + " without its back-stop");
      top->back_stop_due = 0;
    }

    // An activation ends: a direct caller below it owes a back-stop if what
    // it called contains a tail jump.
    const auto activation_ended = [&](const Frame& ended) {
      if (stack.empty() || !stack.back().activation) return;
      const std::uint64_t called = ended.called ? ended.called : ended.function;
      const auto* facts = function_at(called);
      if (facts && facts->tail_jump) stack.back().back_stop_due = called;
    };
    // Drops the frames above the innermost match, and the match itself unless kept.
    const auto unwind_to = [&](auto matches, bool keep) {
      const auto found = std::find_if(stack.rbegin(), stack.rend(), matches);
      if (found == stack.rend()) return false;
      stack.erase(keep ? found.base() : std::prev(found.base()), stack.end());
      return true;
    };

    switch (e.kind) {
      case ProbeKind::Enter:
        stack.push_back({true, e.function, 0, called_through_tail, 0});
        called_through_tail = 0;
        break;
      case ProbeKind::Exit:
        if (top_is_activation_of_f) {
          const Frame ended = *top;
          stack.pop_back();
          activation_ended(ended);
          break;
        }
        fail("exit-not-innermost", "the exit of " + f + " while the innermost open " +
                                       (top ? (top->activation ? "activation is " : "bracket is in ") +
                                                  name(top->function)
                                            : std::string("is nothing")));
        unwind_to([&](const Frame& frame) { return frame.activation && frame.function == e.function; }, false);
        break;
      case ProbeKind::Start:
        if (!top_is_activation_of_f) {
          fail("bracket-outside-its-function", "a bracket of " + f + " opens while " +
                                                   (top ? name(top->function) : std::string("nothing")) +
                                                   " is innermost");
        }
        stack.push_back({false, e.function, e.destination, 0, 0});
        if (function_at(e.destination)) {
          entry_is_due = true;
          entry_due = e.destination;
        }
        break;
      case ProbeKind::End:
        if (top && !top->activation && top->function == e.function) {
          stack.pop_back();
          break;
        }
        fail("end-not-innermost-bracket", "a bracket of " + f + " closes while " +
                                              (top ? (top->activation ? "the activation of " : "a bracket of ") +
                                                         name(top->function)
                                                   : std::string("nothing")) +
                                              " is innermost");
        unwind_to([&](const Frame& frame) { return !frame.activation && frame.function == e.function; }, false);
        break;
      case ProbeKind::TailMerge: {
        if (!top_is_activation_of_f) {
          fail("tail-jump-not-innermost", "a tail jump of " + f + " while it is not the innermost activation");
          break;
        }
        const Frame ended = *top;
        stack.pop_back();
        if (function_at(e.destination)) {
          entry_is_due = true;
          entry_due = e.destination;
          called_through_tail = ended.called ? ended.called : ended.function;
        } else {
          activation_ended(ended);  // outside code returns straight to the caller
        }
        break;
      }
      case ProbeKind::BackStop:
        if (top_is_activation_of_f && top->back_stop_due) {
          top->back_stop_due = 0;
          break;
        }
        fail("back-stop-unexpected", "a back-stop in " + f +
                                         " that follows no return from a direct call of a function with a tail jump");
        break;
      case ProbeKind::CatchOrFinally:
        // The exception left every activation and bracket above the handler's function.
        if (!unwind_to([&](const Frame& frame) { return frame.activation && frame.function == e.function; }, true)) {
          fail("handler-without-open-function", "a handler block of " + f + ", which has no open activation");
          break;
        }
        stack.back().back_stop_due = 0;  // the block goes on in that activation
        break;
    }
  }
  result.open_at_end = stack.size();
  return result;
}

}  // namespace image
