// What an interrupted command must not leave behind: an unpacked archive's
// private folder, an output's temporary file. Each is registered while it
// exists; SIGINT, SIGTERM and SIGHUP remove what is registered and then end
// the process by the same signal, so that its exit status still tells the
// signal.
#pragma once

#include <csignal>
#include <string>

namespace ombrel::cleanup {

// Installs the handlers (once; main does, before a command runs). SIGXFSZ is
// ignored besides: a write beyond the file-size limit then fails with EFBIG
// and its file is removed like that of any other write error.
void remove_on_signals();

// The signals remove_on_signals() made this process ignore that whoever
// started it did not: a program the tool runs gets them back at their
// default, as it would have had them without the tool in between.
sigset_t ignored_here();

// A path removed on those signals while its Registration lives: a file is
// unlinked, a folder removed once the files in it are (it must hold nothing
// else). The owner still removes it on its normal paths; letting the
// registration go removes nothing. When the registry is full (more than
// some ten thousand paths at once) the path is not registered.
class Registration {
 public:
  enum class Kind { File, Folder };
  Registration() = default;
  Registration(const std::string& path, Kind kind);
  ~Registration();
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  void release();
  long slot_ = -1;
};

// Holds the signals back in this thread while a path is made and registered,
// so that nothing is made that the handler would not know of.
class SignalsHeld {
 public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace ombrel::cleanup
