#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/opener_plugin.hpp"

namespace quelt::platform {
namespace {

using namespace std::chrono_literals;

const AccessAuthority& authority() {
  static const AccessAuthority a(permissions::build_manifests(), permissions::build_access_tables());
  return a;
}

// A desktop handler that takes its time to start (a first look-up of the default browser, a bus call), and
// answers with `failure`.
struct SlowHandler {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::optional<std::thread::id> launched_on;
  std::string launched;
  std::optional<std::string> failure;

  OpenerPlugin::Launch launch() {
    return [this](const std::string& url) {
      std::unique_lock lock(mutex);
      launched_on = std::this_thread::get_id();
      launched = url;
      changed.notify_all();
      changed.wait_for(lock, 2s, [this] { return released; });
      return failure;
    };
  }
};

struct Call {
  std::shared_ptr<std::promise<CommandOutcome>> promise = std::make_shared<std::promise<CommandOutcome>>();
  std::future<CommandOutcome> answered = promise->get_future();
  Respond respond = [p = promise](CommandOutcome o) { p->set_value(std::move(o)); };
};

TEST(OpenerPlugin, StartsTheHandlerOffTheCallingThreadAndAnswersWithItsOutcome) {
  const std::optional<std::string> failures[] = {std::nullopt, "打开链接失败: no handler"};
  for (const auto& failure : failures) {
    SlowHandler handler;
    handler.failure = failure;
    OpenerPlugin plugin(authority(), handler.launch());
    Call call;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(plugin.handle("open_url", {{"url", "https://example.com/help"}}, call.respond));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the main thread waited for the handler";
    {
      std::unique_lock lock(handler.mutex);
      ASSERT_TRUE(handler.changed.wait_for(lock, 5s, [&] { return handler.launched_on.has_value(); }));
      EXPECT_NE(*handler.launched_on, std::this_thread::get_id());
      EXPECT_EQ(handler.launched, "https://example.com/help");
      handler.released = true;
      handler.changed.notify_all();
    }
    ASSERT_EQ(call.answered.wait_for(5s), std::future_status::ready);
    const CommandOutcome outcome = call.answered.get();
    EXPECT_EQ(outcome.ok, !failure);
    if (failure) {
      EXPECT_EQ(outcome.error, *failure);
    }
  }
}

TEST(OpenerPlugin, RefusesAUrlOutsideItsScopeAtOnceWithoutStartingTheHandler) {
  SlowHandler handler;
  OpenerPlugin plugin(authority(), handler.launch());
  Call call;
  ASSERT_TRUE(plugin.handle("open_url", {{"url", "file:///etc/passwd"}}, call.respond));
  ASSERT_EQ(call.answered.wait_for(0s), std::future_status::ready);
  const CommandOutcome outcome = call.answered.get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_FALSE(outcome.error.empty());
  EXPECT_FALSE(handler.launched_on);
}

TEST(OpenerPlugin, NamesOnlyTheSchemeOfARefusedNavigation) {
  struct Case {
    const char* url;
    const char* line;
  } cases[] = {
      {"https://user:secret@example.com/reset?token=abc", "(a https: address)"},
      {"file:///home/me/.ssh/id_ed25519", "(a file: address)"},
      {"no scheme here?key=1", "(an address without a scheme)"},
  };
  for (const auto& c : cases) {
    const std::string line = refused_navigation_line(c.url);
    EXPECT_TRUE(line.ends_with(c.line)) << line;
    for (const char* secret : {"secret", "token", "abc", "id_ed25519", "key=1"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quelt::platform
