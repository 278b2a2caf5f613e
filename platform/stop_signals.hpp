#pragma once

#include <csignal>
#include <vector>

namespace quelt::platform {

// SIGTERM, SIGINT and SIGHUP are held back in every thread of the process but one of its own, which only takes
// them for the main loop's signal source. A thread's mask goes to the processes it starts: the web view's own
// processes then outlive a stop sent to the whole process group or session (a logout, a service manager, Ctrl-C)
// long enough for the page to hand over, and end with this process's connection.

// Before any other thread starts; the first call also reads which of them the process was started with ignored.
void hold_stop_signals();
// Before any other thread starts: SIGCHLD back to its default when the process was started with it ignored (a
// launcher that ignores it passes that on). Ignored, the system reaps the ends of the programs this process
// starts, and a wait for one learns nothing of how it ended; the programs started from here inherit the default.
void default_child_signal();
// Once the signal source is in place: the thread that takes them.
void take_stop_signals();

// The stop signals the process ends on: those it was not started with ignored. `nohup` starts a program with
// SIGHUP ignored so that it outlives its terminal, and a shell starts a background job with SIGINT ignored; such
// a signal stays ignored, here and in what the process starts (a handled one would be reset to its default there).
std::vector<int> stop_signals_taken();

// While alive, the calling thread takes the stop signals, so a program it starts on purpose (a link's handler)
// does not inherit the held mask.
class StopSignalsAllowed {
 public:
  StopSignalsAllowed();
  ~StopSignalsAllowed();
  StopSignalsAllowed(const StopSignalsAllowed&) = delete;
  StopSignalsAllowed& operator=(const StopSignalsAllowed&) = delete;

 private:
  sigset_t before_;
};

}  // namespace quelt::platform
