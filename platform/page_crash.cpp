/*
 * Chooses, for each crash of the page process, between reloading and showing a fixed message page,
 * and builds the standard-error line and that page's HTML.
 */
#include "platform/page_crash.hpp"

namespace quelt::platform {

PageCrashes::Action PageCrashes::on_crash(Clock::time_point now) {
  // A crash is a repeat when the previous one was under 10 s before. For example, crashes at 0 s
  // and 4 s give reload then show_message, while 0 s and 12 s reload both times. The time is
  // recorded in either case.
  const bool again = last_ && now - *last_ < window;
  last_ = now;
  return again ? Action::show_message : Action::reload;
}

std::string page_crash_line(std::string_view reason, PageCrashes::Action action) {
  return "quelt: the page's web process ended (" + std::string(reason) + "); " +
         (action == PageCrashes::Action::reload ? "reloading the app page"
                                                : "it ended twice within 10 s, showing a message instead");
}

std::string page_crash_message_html() {
  return R"html(<!doctype html><html lang="zh-CN"><meta charset="utf-8"><title>枢砾</title>
<style>
  body { margin: 0; height: 100vh; display: grid; place-items: center; font: 15px/1.7 sans-serif;
         background: #f7f6f3; color: #22211f; }
  @media (prefers-color-scheme: dark) { body { background: #1c1b1a; color: #e8e6e1; } }
  main { max-width: 36em; padding: 2em; text-align: center; }
  h1 { font-size: 18px; font-weight: 600; margin: 0 0 .5em; }
  p { margin: 0; opacity: .8; }
</style>
<main><h1>页面意外停止运行</h1><p>页面在短时间内连续两次意外退出。</p><p>请关闭窗口，再重新打开枢砾。</p></main></html>)html";
}

}  // namespace quelt::platform
