#include <gtest/gtest.h>

#include "platform/page_crash.hpp"

namespace quelt::platform {
namespace {

using namespace std::chrono_literals;
using Action = PageCrashes::Action;

TEST(PageCrashes, ReloadsOnceAndShowsTheMessageForASecondCrashWithinTenSeconds) {
  const struct {
    const char* name;
    std::vector<std::chrono::milliseconds> at;  // crash times from a start
    std::vector<Action> actions;
  } cases[] = {
      {"one crash", {0ms}, {Action::reload}},
      {"a second crash at once", {0ms, 200ms}, {Action::reload, Action::show_message}},
      {"a second crash just inside ten seconds", {0ms, 9999ms}, {Action::reload, Action::show_message}},
      {"crashes ten seconds apart", {0ms, 10s, 20s}, {Action::reload, Action::reload, Action::reload}},
      {"a quick pair after a long quiet", {0ms, 60s, 61s}, {Action::reload, Action::reload, Action::show_message}},
  };
  for (const auto& c : cases) {
    PageCrashes crashes;
    const auto start = PageCrashes::Clock::time_point{} + 1h;
    std::vector<Action> got;
    for (auto at : c.at) got.push_back(crashes.on_crash(start + at));
    EXPECT_EQ(got, c.actions) << c.name;
  }
}

}  // namespace
}  // namespace quelt::platform
