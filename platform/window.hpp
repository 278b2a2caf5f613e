#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/access.hpp"
#include "platform/assets.hpp"
#include "platform/icon.hpp"

namespace quelt::platform {

// The app's one window with its web view, serving the embedded front end under the app's origin.
class Window {
 public:
  struct Options {
    std::string label;
    std::string title;
    int width = 0, height = 0, min_width = 0, min_height = 0;
    int max_width = 0, max_height = 0;    // 0: no maximum
    bool resizable = true, decorated = true, closable = true, maximized = false, fullscreen = false;
    bool keep_above = false, keep_below = false, skip_taskbar = false;
    std::optional<RgbaImage> icon;
    std::string start_url;                 // an app URL
    std::string data_dir;                  // the web view keeps localStorage and the like here; empty: in memory
    std::string cache_dir;
    std::vector<std::string> page_scripts; // injected at document start into the top frame, in order
    std::span<const EmbeddedAsset> assets;
    bool automation = false;               // let WebKitWebDriver drive this window
  };
  // All hooks run on the main thread.
  struct Hooks {
    // One page call: the raw message text and who sent it. The window has acknowledged it already; its answer
    // goes to the page as a script (see PageCalls).
    std::function<void(std::string message, Caller caller)> on_message;
    // A navigation away from the app's origin was refused; the target is handed over (e.g. to the opener).
    std::function<void(const std::string& url)> on_refused_navigation;
    // A new document starts loading in the top frame: its listeners are gone.
    std::function<void()> on_load_started;
    std::function<void()> on_closed;
    // The window manager asks the window to close (a person closed it). Without this hook the window closes at
    // once; with it, the window stays until close().
    std::function<void()> on_close_request;
    // The page's web process ended without being asked to (a crash, or over its memory limit); `reason` says
    // which. The view is blank until it loads again.
    std::function<void(const std::string& reason)> on_page_crashed;
  };

  Window(Options options, Hooks hooks);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Runs a script in the top frame's page; main thread only. `done`, if given, runs on the main thread once the
  // page has run it, whether it threw or the page went away meanwhile.
  void evaluate_script(const std::string& script, std::function<void()> done = {});
  // Ends the page as leaving it would: dispatches "pagehide" there, whose handlers may hand the event's
  // waitUntil(promise) what must reach the host first. `done` runs on the main thread once those promises have
  // settled, the script failed or the page went away; a page that never settles them never calls it, so the
  // caller bounds the wait. Main thread only.
  void end_page(std::function<void()> done);
  // Closes the window now (on_closed follows); main thread only.
  void close();
  // Loads the start URL again; main thread only.
  void reload();
  // Shows a page of its own in place of the app (no bridge calls reach the host from it); main thread only.
  void show_html(const std::string& html);

  struct impl;  // GTK side, in gtk.window.cpp

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace quelt::platform
