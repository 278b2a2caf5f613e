#include <gtest/gtest.h>

#include <stdexcept>

#include "lib/run.hpp"

namespace quelt {
namespace {

// A step of the start-up runs inside a main-loop callback: what it throws must end the process with 101 and
// its line, not abort it (134) by unwinding through the loop's C frames.
TEST(StartStepDeathTest, AThrowingStepExitsWith101AndItsLineOnStandardError) {
  EXPECT_EXIT(run_start_step("the setup step", [] { throw std::runtime_error("libcurl could not make a share"); }),
              ::testing::ExitedWithCode(101), "^quelt: the setup step failed: libcurl could not make a share\n$");
  EXPECT_EXIT(run_start_step("creating the window \"main\"", [] { throw 3; }), ::testing::ExitedWithCode(101),
              "^quelt: creating the window \"main\" failed: unknown exception\n$");
}

TEST(StartStep, AStepThatSucceedsReturns) {
  int ran = 0;
  run_start_step("the setup step", [&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace quelt
