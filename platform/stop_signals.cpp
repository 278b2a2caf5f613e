#include "platform/stop_signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <thread>

namespace quelt::platform {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, number);
  return set;
}

}  // namespace

void hold_stop_signals() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void take_stop_signals() {
  std::thread([] {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // The source's handler runs here and wakes the main loop; this thread does nothing else.
    for (;;) pause();
  }).detach();
}

StopSignalsAllowed::StopSignalsAllowed() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_UNBLOCK, &set, &before_);
}

StopSignalsAllowed::~StopSignalsAllowed() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

}  // namespace quelt::platform
