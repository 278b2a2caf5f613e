#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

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

// Each case in a fresh process of its own: the dispositions are read once, at the first hold.
TEST(StopSignals, OneTheProcessWasStartedWithIgnoredIsNotTaken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::vector<int> ignored;
    std::vector<int> taken;
  } cases[] = {
      {"none ignored", {}, {SIGTERM, SIGINT, SIGHUP}},
      {"nohup", {SIGHUP}, {SIGTERM, SIGINT}},
      {"a script's background job", {SIGINT}, {SIGTERM, SIGHUP}},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          for (const int number : c.ignored) std::signal(number, SIG_IGN);
          hold_stop_signals();
          std::signal(SIGHUP, SIG_DFL);  // a handler set later changes nothing
          std::_Exit(stop_signals_taken() == c.taken ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// Started with SIGCHLD and SIGHUP ignored: 0 when SIGCHLD has its default back (a wait sees the child's status)
// and SIGHUP is still ignored.
int child_signal_after_start_ignored() {
  std::signal(SIGCHLD, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  default_child_signal();
  char program[] = "/bin/false";
  char* argv[] = {program, nullptr};
  pid_t pid;
  int status = 0;
  const bool seen = posix_spawn(&pid, program, nullptr, nullptr, argv, environ) == 0 &&
                    waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 1;
  struct sigaction hangup {};
  sigaction(SIGHUP, nullptr, &hangup);
  return seen && hangup.sa_handler == SIG_IGN ? 0 : 1;
}

// A launcher that ignores SIGCHLD passes that on. The process takes the default back, so a wait for what it
// starts sees how that ended; a stop signal it was started with ignored stays ignored.
TEST(StopSignals, SIGCHLDStartedIgnoredGetsItsDefaultBackAndAWaitSeesTheChildsEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(child_signal_after_start_ignored()), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quelt::platform
