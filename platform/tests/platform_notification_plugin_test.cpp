#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/notification_plugin.hpp"

namespace quelt::platform {
namespace {

using namespace std::chrono_literals;

// A notification service that answers only when the test lets it (a session bus that is slow to come up).
struct SlowService {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  std::thread::id shown_on;
  std::string shown;

  NotificationPlugin::Show show() {
    return [this](const std::string& title, const std::string& body) {
      std::unique_lock lock(mutex);
      shown_on = std::this_thread::get_id();
      shown = title + "|" + body;
      changed.notify_all();
      changed.wait_for(lock, 2s, [this] { return released; });
    };
  }
};

TEST(NotificationPlugin, ShowsOffTheCallingThreadAndAnswersOnceShown) {
  SlowService service;
  NotificationPlugin plugin(service.show());
  auto answer = std::make_shared<std::promise<CommandOutcome>>();
  auto answered = answer->get_future();
  Respond respond = [answer](CommandOutcome o) { answer->set_value(std::move(o)); };

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(plugin.handle("notify", {{"options", {{"title", "完成"}, {"body", "第一章已写好"}}}}, respond));
  // The call returns while the service still holds the notification: the main thread is not held up.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  {
    std::unique_lock lock(service.mutex);
    ASSERT_TRUE(service.changed.wait_for(lock, 5s, [&] { return !service.shown.empty(); }));
    EXPECT_NE(service.shown_on, std::this_thread::get_id());
    EXPECT_EQ(service.shown, "完成|第一章已写好");
    EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout) << "answered before the service took it";
    service.released = true;
    service.changed.notify_all();
  }
  ASSERT_EQ(answered.wait_for(5s), std::future_status::ready);
  const CommandOutcome outcome = answered.get();
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.json, "null");
}

TEST(NotificationPlugin, RefusesANotificationWithoutTitleAtOnce) {
  SlowService service;
  NotificationPlugin plugin(service.show());
  std::optional<CommandOutcome> outcome;
  Respond respond = [&](CommandOutcome o) { outcome = std::move(o); };
  ASSERT_TRUE(plugin.handle("notify", {{"options", {{"body", "no title"}}}}, respond));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->ok);
  EXPECT_EQ(outcome->error, "invalid args `title` for command `notify`: command notify missing required key title");
  EXPECT_TRUE(service.shown.empty());
}

}  // namespace
}  // namespace quelt::platform
