#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::platform {

// What the window does when the web view's page process ends without being asked to: the first crash reloads
// the app page; a second one soon after shows a plain message instead, so a page that crashes at once does not
// reload forever.
class PageCrashes {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Action { reload, show_message };

  static constexpr std::chrono::seconds window{10};

  // Records a crash at `now` and says what to do about it.
  Action on_crash(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
};

// The line for standard error (without its line break).
std::string page_crash_line(std::string_view reason, PageCrashes::Action action);

// The page shown after a second crash in a row.
std::string page_crash_message_html();

}  // namespace quelt::platform
