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

// Plain values, set before any constructor of the program runs (the first hold may come that early).
bool dispositions_read = false;
sigset_t ignored_at_start;

}  // namespace

void hold_stop_signals() {
  if (!dispositions_read) {
    sigemptyset(&ignored_at_start);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction now {};
      if (sigaction(number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) sigaddset(&ignored_at_start, number);
    }
    dispositions_read = true;
  }
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void default_child_signal() {
  struct sigaction now {};
  if (sigaction(SIGCHLD, nullptr, &now) != 0 || now.sa_handler != SIG_IGN) return;
  struct sigaction fresh {};
  fresh.sa_handler = SIG_DFL;
  sigemptyset(&fresh.sa_mask);
  sigaction(SIGCHLD, &fresh, nullptr);
}

std::vector<int> stop_signals_taken() {
  std::vector<int> taken;
  for (const int number : {SIGTERM, SIGINT, SIGHUP})
    if (!dispositions_read || !sigismember(&ignored_at_start, number)) taken.push_back(number);
  return taken;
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
