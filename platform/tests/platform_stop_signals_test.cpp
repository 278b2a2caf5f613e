#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "platform/stop_signals.hpp"

extern char** environ;

namespace quelt::platform {
namespace {

// Whether a program started from the calling thread begins with no signal held back.
bool started_with_nothing_held() {
  char grep[] = "/bin/grep", flags[] = "-Eq", pattern[] = "^SigBlk:[[:space:]]*0+$", file[] = "/proc/self/status";
  char* argv[] = {grep, flags, pattern, file, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, grep, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool holds_stop_signals() {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, SIGTERM) && sigismember(&now, SIGINT) && sigismember(&now, SIGHUP);
}

TEST(StopSignals, WhatTheHostStartsHoldsThemBackButAProgramStartedOnPurposeDoesNot) {
  std::thread([] {
    hold_stop_signals();
    EXPECT_TRUE(holds_stop_signals());
    // The web view's processes: a stop sent to every process of the app leaves them for the page's hand-over.
    EXPECT_FALSE(started_with_nothing_held());
    {
      const StopSignalsAllowed allowed;
      EXPECT_FALSE(holds_stop_signals());
      EXPECT_TRUE(started_with_nothing_held());
    }
    EXPECT_TRUE(holds_stop_signals());
  }).join();
}

}  // namespace
}  // namespace quelt::platform
