// One thread's stack as its probe events show it, for every reader that
// needs it (the sequence check and the profile builder), so that they agree
// on what is open, what ended and how.
//
// Frames: activations (entry to exit), brackets (a call out, start to end)
// and outside code reached by a tail jump. Each event acts on the innermost
// frame of its function. When that frame is not the innermost one, the
// frames above it were left without their closing probes, which only a
// non-local exit explains: an exception or a longjmp that passed through
// outside code. So frames may be skipped only while a call out (a bracket,
// or outside code reached by a tail jump) is innermost; they are closed at
// the event and marked left by exception or left by longjmp, after what that
// innermost call out went to. Anything else is an anomaly the listener hears
// of, after which the model recovers as the skipping would have.
//
// Where control resumes:
// - any probe of an outer frame's function (its exit, a bracket, a tail
//   jump, a back-stop, the end of its bracket);
// - a handler block of f (a landing pad is code of the function that
//   catches): everything above f's activation was unwound and the block goes
//   on in that activation. The runtime may say how many activations of f
//   were live (recursion: f -> g -> f' throws, the outer f catches); without
//   it the innermost is taken;
// - setjmp's second return: the end of a bracket of f whose setjmp bracket
//   closed already, while a longjmp is innermost.
//
// A signal handler's activation (an asynchronous entry, or the first event
// of a run the runtime recorded as nested) may start between any two events:
// it does not answer a pending call or tail jump, and what was pending when
// it arrived is pending again once it has ended. The one asynchronous entry
// that does answer one is that of the destination of a handler's own tail
// jump, whose return address is the handler's: the signal trampoline.
//
// A thread may begin inside functions (begin_inside: the thread that called
// fork, in the child's trace). An event that acts on a frame no open frame
// explains then comes from one entered before the thread's first event, which
// lies below everything open: what is open closes as control coming back
// below it would close it (with the anomalies that would bring), and the
// frame opens at the bottom, stamped with the thread's first event. The
// events above such frames are checked as any others.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "probes/probe_kinds.h"

namespace ombrel::model {


struct Event {
  probes::Kind kind = probes::Kind::Enter;
  bool nested = false;       // recorded by a probe that interrupted another
  bool async_entry = false;  // Enter: the runtime saw an asynchronous entry
  std::uint32_t live_activations = 0;  // CatchOrFinally: 0 when unknown
  std::uint64_t function = 0;
  std::uint64_t destination = 0;
  std::uint64_t stamp = 0;  // the reader's own: a time or an event number
};

// What a destination of a call out or a tail jump does to the stack.
enum class NonLocal : std::uint8_t { None, Throw, LongJump, SetJump };
// Whether it is an instrumented function, whose entry must follow.
enum class Where : std::uint8_t { Unknown, Program, Outside };
struct Destination {
  Where where = Where::Unknown;
  NonLocal non_local = NonLocal::None;
};

// By the name of the function called (an imported symbol, perhaps with a
// version suffix): the unwinder's entries, longjmp's and setjmp's.
inline NonLocal non_local_by_name(std::string_view name) {
  if (const auto at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  for (std::string_view n : {"__cxa_throw", "__cxa_rethrow", "_Unwind_Resume", "_Unwind_RaiseException",
                             "_Unwind_Resume_or_Rethrow", "_Unwind_ForcedUnwind"}) {
    if (name == n) return NonLocal::Throw;
  }
  for (std::string_view n : {"longjmp", "siglongjmp", "_longjmp", "__longjmp_chk", "__libc_longjmp",
                             "__libc_siglongjmp"}) {
    if (name == n) return NonLocal::LongJump;
  }
  for (std::string_view n : {"setjmp", "_setjmp", "__setjmp", "sigsetjmp", "__sigsetjmp"}) {
    if (name == n) return NonLocal::SetJump;
  }
  return NonLocal::None;
}

enum class FrameKind : std::uint8_t { Activation, Bracket, TailOut };

enum class Ending : std::uint8_t {
  Normal,           // its closing probe, or outside code that returned
  TailJump,         // an activation that handed control on
  LeftByException,  // skipped by unwinding
  LeftByLongjmp,    // skipped by a longjmp
  OpenAtEnd,        // the thread's events ended first
};

enum class Anomaly : std::uint8_t {
  DestinationNotEntered,  // a call or jump to an instrumented function, and no entry of it next
  ExitNotInnermost,       // an exit no open activation explains
  EndNotInnermost,        // the end of a bracket no open bracket explains
  StartNotInnermost,      // a bracket of a function that is not the innermost activation
  TailJumpNotInnermost,
  BackStopNotInnermost,
  HandlerWithoutActivation,  // no open activation of the handler's function (or fewer than counted)
  HandlerWithoutCallOut,     // unwinding with no call out innermost to have thrown
  TooDeep,                   // a frame beyond the stack limit was not opened
};

template <typename Payload>
struct Frame {
  FrameKind kind = FrameKind::Activation;
  bool async = false;     // entered asynchronously (or outside code a tail jump of such led to)
  bool set_jump = false;  // an activation that called setjmp: a longjmp may return into it
  bool before_start = false;  // entered before the thread's first event (begin_inside)
  NonLocal non_local = NonLocal::None;  // a call out's destination's
  std::uint64_t function = 0;     // the activation's, or the function whose call out this is
  std::uint64_t destination = 0;  // a call out's
  // The function the caller called: after a tail jump, not this one but the
  // one that jumped (its caller's back-stop depends on that one).
  std::uint64_t called = 0;
  std::uint64_t tail_from = 0;  // an activation entered by a tail jump from that function
  std::uint64_t opened_at = 0;  // stamp of the event that opened it
  Payload data{};
};

// The listener gets, all at the current event:
//   Destination classify(uint64_t destination)         once per destination
//   void opened(Frame<P>& frame)                        pushed, now the top
//   void closed(const Frame<P>& frame, Ending, Frame<P>* below)  about to be popped
//   void arriving(const Event&, Frame<P>* top)          after what the event implies has closed
//   void anomaly(Anomaly, const Event&)                 before the model recovers
template <typename Payload>
class StackModel {
 public:
  using FrameType = Frame<Payload>;

  explicit StackModel(std::size_t stack_limit = std::size_t{1} << 16) : limit_(stack_limit) { stack_.reserve(256); }

  // The thread began inside functions: see the top of this file.
  void begin_inside() { inside_ = true; }

  const std::vector<FrameType>& frames() const { return stack_; }
  std::vector<FrameType>& frames() { return stack_; }
  const FrameType* top() const { return stack_.empty() ? nullptr : &stack_.back(); }
  // The destination a call or tail jump announced and whose entry is due.
  std::optional<std::uint64_t> entry_due() const {
    return due_ ? std::optional<std::uint64_t>(due_->destination) : std::nullopt;
  }

  template <typename Listener>
  void on(const Event& event, Listener& listener) {
    if (inside_ && !stamped_) [[unlikely]] {
      stamped_ = true;
      first_stamp_ = event.stamp;
    }
    const bool nested_run_starts = event.nested && !previous_nested_;
    previous_nested_ = event.nested;
    if (event.kind == probes::Kind::Enter && (event.async_entry || nested_run_starts) && !tail_of_async(event)) {
      enter_async(event, listener);
      return;
    }
    if (due_ && entered_as_due(event, listener)) return;
    if (!stack_.empty() && stack_.back().kind == FrameKind::TailOut) {
      // Outside code that returned may have ended a signal handler, and what
      // the handler interrupted is due again.
      close_returned_outside(listener);
      if (due_ && entered_as_due(event, listener)) return;
    }

    const std::uint64_t f = event.function;
    switch (event.kind) {
      case probes::Kind::Enter:
        listener.arriving(event, mutable_top());
        push(FrameKind::Activation, f, 0, f, 0, event.stamp, false, listener);
        break;
      case probes::Kind::Exit: {
        int i = innermost(FrameKind::Activation, f);
        if (i < 0 && inside_) i = open_before_start(event, Anomaly::ExitNotInnermost, false, listener);
        if (i < 0) {
          listener.anomaly(Anomaly::ExitNotInnermost, event);
          listener.arriving(event, mutable_top());
          break;
        }
        resume_at(i, Anomaly::ExitNotInnermost, event, listener);
        listener.arriving(event, mutable_top());
        pop(Ending::Normal, listener);
        break;
      }
      case probes::Kind::Start: {
        int i = innermost(FrameKind::Activation, f);
        if (i < 0 && inside_) i = open_before_start(event, Anomaly::StartNotInnermost, false, listener);
        if (i < 0) {
          listener.anomaly(Anomaly::StartNotInnermost, event);
        } else {
          resume_at(i, Anomaly::StartNotInnermost, event, listener);
        }
        listener.arriving(event, mutable_top());
        const Destination d = classify(event.destination, listener);
        if (d.non_local == NonLocal::SetJump && i >= 0) stack_.back().set_jump = true;
        if (push(FrameKind::Bracket, f, event.destination, 0, 0, event.stamp, false, listener)) {
          stack_.back().non_local = d.non_local;
        }
        if (d.where == Where::Program) due_ = Due{event.destination, 0, 0, event.stamp, false, true, d.non_local};
        break;
      }
      case probes::Kind::End:
        on_end(event, listener);
        break;
      case probes::Kind::TailMerge: {
        int i = innermost(FrameKind::Activation, f);
        if (i < 0 && inside_) i = open_before_start(event, Anomaly::TailJumpNotInnermost, false, listener);
        std::uint64_t called = f;
        bool async = false;
        if (i < 0) {
          listener.anomaly(Anomaly::TailJumpNotInnermost, event);
          listener.arriving(event, mutable_top());
        } else {
          resume_at(i, Anomaly::TailJumpNotInnermost, event, listener);
          listener.arriving(event, mutable_top());
          called = stack_.back().called;
          async = stack_.back().async;
          pop(Ending::TailJump, listener);
        }
        const Destination d = classify(event.destination, listener);
        if (d.where == Where::Outside) {
          if (push(FrameKind::TailOut, f, event.destination, called, 0, event.stamp, async, listener)) {
            stack_.back().non_local = d.non_local;
          }
        } else {
          due_ = Due{event.destination, f, called, event.stamp, async, d.where == Where::Program, d.non_local};
        }
        break;
      }
      case probes::Kind::BackStop: {
        int i = innermost(FrameKind::Activation, f);
        if (i < 0 && inside_) i = open_before_start(event, Anomaly::BackStopNotInnermost, false, listener);
        if (i < 0) {
          listener.anomaly(Anomaly::BackStopNotInnermost, event);
        } else {
          resume_at(i, Anomaly::BackStopNotInnermost, event, listener);
        }
        listener.arriving(event, mutable_top());
        break;
      }
      case probes::Kind::CatchOrFinally:
        on_handler(event, listener);
        break;
    }
  }

  // Most events of a program that calls out a lot are a start and, next, its
  // end: a call out of the innermost activation that returned. When `start`
  // and `end` are that, nothing is pending and the destination neither jumps
  // nor is instrumented, the stack after them is what it was before, and the
  // only effect of on() for each would have been the bracket opened and
  // closed at once. Then this takes both and returns true, and the caller
  // accounts for that bracket (the listener hears nothing of it; it lies
  // above frames().back(), and within the stack limit). Otherwise it changes
  // nothing and returns false: give each event to on().
  template <typename Listener>
  bool call_out_returned(const Event& start, const Event& end, Listener& listener) {
    if (start.kind != probes::Kind::Start || end.kind != probes::Kind::End || start.nested || end.nested || due_ ||
        stack_.empty() || stack_.size() >= limit_) {
      return false;
    }
    const FrameType& top = stack_.back();
    if (top.kind != FrameKind::Activation || top.function != start.function || end.function != start.function) {
      return false;
    }
    const Destination d = classify(start.destination, listener);
    if (d.non_local != NonLocal::None || d.where == Where::Program) return false;
    previous_nested_ = false;
    return true;
  }

  // Closes what is still open, innermost first.
  template <typename Listener>
  void finish(Listener& listener) {
    if (due_ && !due_->program) {
      const Due due = *due_;
      due_.reset();
      if (push(FrameKind::TailOut, due.from, due.destination, due.called, 0, due.stamp, due.async, listener)) {
        stack_.back().non_local = due.non_local;
      }
    }
    due_.reset();
    while (!stack_.empty()) pop(Ending::OpenAtEnd, listener);
  }

 private:
  // A call or tail jump announced; its entry comes next, or (a tail jump to
  // code not known to be instrumented) outside code runs.
  struct Due {
    std::uint64_t destination, from, called, stamp;
    bool async;    // the jumping activation was asynchronous
    bool program;  // the destination is known to be instrumented
    NonLocal non_local;
  };

  FrameType* mutable_top() { return stack_.empty() ? nullptr : &stack_.back(); }

  // Half the events name a destination: a direct-mapped cache of the last
  // ones spares most of them the hash map.
  template <typename Listener>
  [[gnu::always_inline]] Destination classify(std::uint64_t destination, Listener& listener) {
    Recent& slot = recent_slot(destination);
    if (slot.address == destination) [[likely]] return slot.destination;
    return classify_again(destination, listener);
  }
  template <typename Listener>
  [[gnu::noinline]] Destination classify_again(std::uint64_t destination, Listener& listener) {
    Recent& slot = recent_slot(destination);
    const auto [it, added] = destinations_.try_emplace(destination);
    if (added) it->second = listener.classify(destination);
    slot = {destination, it->second};
    return it->second;
  }

  int innermost(FrameKind kind, std::uint64_t function) const {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].kind == kind && stack_[i].function == function) return static_cast<int>(i);
    }
    return -1;
  }

  // True when the event is the entry of the pending destination, now open.
  template <typename Listener>
  bool entered_as_due(const Event& event, Listener& listener) {
    if (event.kind == probes::Kind::Enter && event.function == due_->destination) {
      const Due due = *due_;
      due_.reset();
      push(FrameKind::Activation, event.function, 0, due.called ? due.called : event.function, due.from,
           event.stamp, due.async, listener);
      listener.arriving(event, mutable_top());
      return true;
    }
    resolve_due(event, listener);
    return false;
  }

  template <typename Listener>
  [[gnu::always_inline]] bool push(FrameKind kind, std::uint64_t function, std::uint64_t destination, std::uint64_t called,
            std::uint64_t tail_from, std::uint64_t stamp, bool async, Listener& listener) {
    if (stack_.size() >= limit_) {
      listener.anomaly(Anomaly::TooDeep, Event{probes::Kind::Enter, false, false, 0, function, destination, stamp});
      return false;
    }
    FrameType& frame = stack_.emplace_back();
    frame.kind = kind;
    frame.async = async;
    frame.function = function;
    frame.destination = destination;
    frame.called = called;
    frame.tail_from = tail_from;
    frame.opened_at = stamp;
    listener.opened(frame);
    return true;
  }

  // The listener sees the frame still in place (not copied: it is large),
  // with the one below it.
  template <typename Listener>
  [[gnu::always_inline]] void pop(Ending ending, Listener& listener) {
    const std::size_t size = stack_.size();
    FrameType& frame = stack_[size - 1];
    if (frame.async && ending != Ending::TailJump && !saved_.empty()) {
      // The interrupted sequence continues: what it had pending is due again.
      if (ending == Ending::Normal) due_ = saved_.back();
      saved_.pop_back();
    }
    listener.closed(frame, ending, size > 1 ? &stack_[size - 2] : nullptr);
    stack_.pop_back();
  }

  // A signal handler's tail jump replaces its frame: the destination's
  // return address is the signal trampoline, so its entry looks
  // asynchronous too. It is the due entry, not a second handler.
  bool tail_of_async(const Event& event) const {
    return event.async_entry && due_ && due_->async && due_->from != 0 && due_->destination == event.function;
  }

  template <typename Listener>
  void enter_async(const Event& event, Listener& listener) {
    saved_.push_back(due_);
    due_.reset();
    listener.arriving(event, mutable_top());
    if (!push(FrameKind::Activation, event.function, 0, event.function, 0, event.stamp, true, listener)) {
      saved_.pop_back();
    }
  }

  // The pending destination was not entered.
  template <typename Listener>
  void resolve_due(const Event& event, Listener& listener) {
    const Due due = *due_;
    if (due.program) listener.anomaly(Anomaly::DestinationNotEntered, event);
    due_.reset();
    if (due.program) {
      if (due.async && due.from != 0 && !saved_.empty()) {
        due_ = saved_.back();  // the handler's tail jump led nowhere; it has ended
        saved_.pop_back();
      }
      return;
    }
    if (due.from == 0) return;
    if (push(FrameKind::TailOut, due.from, due.destination, due.called, 0, due.stamp, due.async, listener)) {
      stack_.back().non_local = due.non_local;
    }
  }

  // Outside code reached by a tail jump from a function that outside code
  // (or a signal) called returns where no probe marks it: at the next event.
  template <typename Listener>
  void close_returned_outside(Listener& listener) {
    while (!stack_.empty() && stack_.back().kind == FrameKind::TailOut) {
      const FrameType& top = stack_.back();
      const bool called_from_outside = top.async || stack_.size() == 1 ||
                                       stack_[stack_.size() - 2].kind != FrameKind::Activation;
      if (!called_from_outside) break;
      pop(Ending::Normal, listener);
    }
  }

  bool longjmp_innermost() const { return !stack_.empty() && stack_.back().non_local == NonLocal::LongJump; }
  // How the frames above a resuming frame ended, after the call out innermost.
  Ending skipped_by() const { return longjmp_innermost() ? Ending::LeftByLongjmp : Ending::LeftByException; }

  // Control is back in frame i: outside code right above it returned, the
  // rest was skipped, which needs a call out innermost.
  template <typename Listener>
  [[gnu::always_inline]] void resume_at(int i, Anomaly otherwise, const Event& event, Listener& listener) {
    const auto keep = static_cast<std::size_t>(i) + 1;
    if (stack_.size() != keep) [[unlikely]] resume_above(keep, otherwise, event, listener);
  }
  template <typename Listener>
  void resume_above(std::size_t keep, Anomaly otherwise, const Event& event, Listener& listener) {
    if (stack_.size() == keep + 1 && stack_.back().kind == FrameKind::TailOut) {
      pop(Ending::Normal, listener);
      return;
    }
    if (stack_.back().kind == FrameKind::Activation) {
      if (landed_elsewhere(keep)) {
        // The longjmp landed in an outer activation of the function that
        // called setjmp: what lies above this frame was skipped by it.
        landing_.reset();
        close_above(keep, Ending::LeftByLongjmp, false, listener);
        return;
      }
      listener.anomaly(otherwise, event);
    }
    close_above(keep, skipped_by(), true, listener);
  }

  // Whether a longjmp's landing taken for the innermost activation of the
  // function that called setjmp may have been an outer one that still lies
  // above frame `keep`.
  bool landed_elsewhere(std::size_t keep) const {
    if (!landing_ || landing_->outer >= stack_.size() || landing_->outer < keep) return false;
    const FrameType& frame = stack_[landing_->outer];
    return frame.kind == FrameKind::Activation && frame.function == landing_->function && frame.set_jump;
  }

  // With `outside_returned`, outside code right above the resuming frame is
  // where the unwinding stopped and it returned normally.
  template <typename Listener>
  void close_above(std::size_t keep, Ending ending, bool outside_returned, Listener& listener) {
    while (stack_.size() > keep + 1) pop(ending, listener);
    if (stack_.size() > keep) {
      pop(outside_returned && stack_.back().kind == FrameKind::TailOut ? Ending::Normal : ending, listener);
    }
  }

  template <typename Listener>
  void on_end(const Event& event, Listener& listener) {
    const std::uint64_t f = event.function;
    int bracket = innermost(FrameKind::Bracket, f);
    // setjmp's second return: a longjmp is innermost and f called setjmp.
    int jumped_to = -1;
    const bool jumped = longjmp_innermost();
    if (jumped || bracket < 0) {
      for (std::size_t i = stack_.size(); i-- > 0;) {
        if (stack_[i].kind == FrameKind::Activation && stack_[i].function == f && stack_[i].set_jump) {
          jumped_to = static_cast<int>(i);
          break;
        }
      }
      if (jumped_to >= 0 && !jumped &&
          (stack_.size() == static_cast<std::size_t>(jumped_to) + 1 ||
           stack_.back().kind == FrameKind::Activation)) {
        jumped_to = -1;  // no call out innermost that could have jumped
      }
    }
    if (jumped_to >= 0) {
      // Several activations of f may have called setjmp (a protected call
      // inside a protected call): nothing says which jmp_buf the longjmp
      // used. The innermost is taken, and the next outer one kept in mind:
      // should an event later come from below it, the landing was there.
      landing_.reset();
      for (std::size_t i = static_cast<std::size_t>(jumped_to); i-- > 0;) {
        if (stack_[i].kind == FrameKind::Activation && stack_[i].function == f && stack_[i].set_jump) {
          landing_ = Landing{f, i};
          break;
        }
      }
      listener.arriving(event, mutable_top());
      close_above(static_cast<std::size_t>(jumped_to) + 1, Ending::LeftByLongjmp, false, listener);
      return;
    }
    if (bracket < 0 && inside_) bracket = open_before_start(event, Anomaly::EndNotInnermost, true, listener);
    if (bracket < 0) {
      listener.anomaly(Anomaly::EndNotInnermost, event);
      listener.arriving(event, mutable_top());
      return;
    }
    resume_at(bracket, Anomaly::EndNotInnermost, event, listener);
    listener.arriving(event, mutable_top());
    pop(Ending::Normal, listener);
  }

  template <typename Listener>
  void on_handler(const Event& event, Listener& listener) {
    const std::uint64_t f = event.function;
    int target = -1;
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < stack_.size(); ++i) {
      if (stack_[i].kind != FrameKind::Activation || stack_[i].function != f) continue;
      ++seen;
      target = static_cast<int>(i);
      if (seen == event.live_activations) break;
    }
    if (inside_ && (target < 0 || (event.live_activations != 0 && seen < event.live_activations))) {
      // The activation that catches was entered before the thread's first
      // event, below every open one.
      if (!stack_.empty() && stack_.back().kind == FrameKind::Activation) {
        listener.anomaly(Anomaly::HandlerWithoutCallOut, event);
      }
      close_above(0, Ending::LeftByException, false, listener);
      push_before_start(FrameKind::Activation, f, 0, listener);
      listener.arriving(event, mutable_top());
      return;
    }
    if (target < 0 || (event.live_activations != 0 && seen < event.live_activations)) {
      listener.anomaly(Anomaly::HandlerWithoutActivation, event);
      if (target < 0) {
        listener.arriving(event, mutable_top());
        return;
      }
    }
    const auto keep = static_cast<std::size_t>(target) + 1;
    if (stack_.size() > keep && stack_.back().kind == FrameKind::Activation) {
      listener.anomaly(Anomaly::HandlerWithoutCallOut, event);
    }
    close_above(keep, Ending::LeftByException, false, listener);
    listener.arriving(event, mutable_top());
  }

  // The frames of f that the event acts on, entered before the thread's
  // first event (an activation, and for the end of a call out its bracket
  // towards the event's destination): what is open closes first, as when
  // control comes back to a frame below it. The index of the frame the
  // event acts on, or -1 when none could be opened (too deep).
  template <typename Listener>
  int open_before_start(const Event& event, Anomaly otherwise, bool bracket, Listener& listener) {
    if (!stack_.empty()) resume_above(0, otherwise, event, listener);
    if (!push_before_start(FrameKind::Activation, event.function, 0, listener)) return -1;
    if (!bracket) return 0;
    return push_before_start(FrameKind::Bracket, event.function, event.destination, listener) ? 1 : -1;
  }
  template <typename Listener>
  bool push_before_start(FrameKind kind, std::uint64_t function, std::uint64_t destination, Listener& listener) {
    if (stack_.size() >= limit_) return false;
    FrameType& frame = stack_.emplace_back();
    frame.kind = kind;
    frame.before_start = true;
    frame.function = function;
    frame.destination = destination;
    frame.called = kind == FrameKind::Activation ? function : 0;
    frame.opened_at = first_stamp_;
    listener.opened(frame);
    return true;
  }

  std::vector<FrameType> stack_;
  std::size_t limit_;
  bool inside_ = false;
  bool stamped_ = false;
  std::uint64_t first_stamp_ = 0;
  std::optional<Due> due_;
  // The last longjmp's landing, when an outer activation could have been it.
  struct Landing {
    std::uint64_t function;
    std::size_t outer;  // that activation's index
  };
  std::optional<Landing> landing_;
  // What each open asynchronous frame interrupted, innermost last.
  std::vector<std::optional<Due>> saved_;
  std::unordered_map<std::uint64_t, Destination> destinations_;
  struct Recent {
    std::uint64_t address = ~std::uint64_t{0};
    Destination destination;
  };
  std::array<Recent, 256> recent_{};
  Recent& recent_slot(std::uint64_t destination) {
    return recent_[(destination >> 4 ^ destination >> 12) % recent_.size()];
  }
  bool previous_nested_ = false;
};

}  // namespace ombrel::model
