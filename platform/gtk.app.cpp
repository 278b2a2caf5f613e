// The host's start-up on GTK: configuration thread, plugins in their order, the window "main", the setup step,
// the event loop, and the end of the process.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>

#include "config/paths.hpp"
#include "configuration/app_config.hpp"
#include "lib/app.hpp"
#include "lib/dispatcher.hpp"
#include "lib/events.hpp"
#include "lib/run.hpp"
#include "lib/runtime.hpp"
#include "platform/app_context.hpp"
#include "platform/assets.hpp"
#include "platform/client_factory.hpp"
#include "platform/desktop.hpp"
#include "platform/display.hpp"
#include "platform/drawing_mode.hpp"
#include "platform/event_plugin.hpp"
#include "platform/main_queue.hpp"
#include "platform/notification_plugin.hpp"
#include "platform/opener_plugin.hpp"
#include "platform/page_calls.hpp"
#include "platform/page_crash.hpp"
#include "platform/page_scripts.hpp"
#include "platform/router.hpp"
#include "platform/stop_signals.hpp"
#include "platform/store_plugin.hpp"
#include "platform/window.hpp"
#include "state/store.hpp"

namespace quelt {

namespace {

using namespace platform;

// Worker threads may still run at the end, so the process ends without static destructors.
[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

[[noreturn]] void fatal(const std::string& message) { exit_fatally(message); }

std::string random_token() {
  std::random_device rd;
  static constexpr char hex[] = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 32; ++i) t += hex[rd() % 16];
  return t;
}

class PageEventSink final : public EventSink {
 public:
  explicit PageEventSink(MainQueue& queue) : queue_(queue) {}
  void emit(std::string event, std::string payload_json) override {
    queue_.post_event(std::move(event), std::move(payload_json));
  }
  void emit_to_page(std::uint64_t page, std::string event, std::string payload_json) override {
    queue_.post_event(std::move(event), std::move(payload_json), page);
  }
  void wait_for_room() override { queue_.wait_for_room(); }

 private:
  MainQueue& queue_;
};

// Everything that lives as long as the process; never destroyed (see end_process).
struct Host {
  AppContext context;
  bool automation = false;
  std::string token = random_token();
  std::unique_ptr<MainQueue> queue;
  std::unique_ptr<PageEventSink> sink;
  std::unique_ptr<StoreRegistry> stores;
  std::unique_ptr<App> app;
  std::unique_ptr<EventPlugin> events;
  std::vector<std::unique_ptr<Plugin>> plugins;  // in registration order
  OpenerPlugin* opener = nullptr;
  std::unique_ptr<Router> router;
  std::unique_ptr<Window> window;
  PageCrashes crashes;
  std::unique_ptr<PageCalls> calls;
  bool closing = false;  // the page is being ended before the window closes
  std::mutex end_mutex;
  std::condition_variable end_changed;
  bool loop_ended = false;  // under end_mutex
};

// How long a closing page may take to hand over what it holds: a hung page must not keep the window open.
constexpr guint kPageEndMs = 2000;

// The page hands over what it still holds (the writes it keeps back), then `then` runs once: when the handed-over
// promises settle, or after kPageEndMs. Main thread.
void hand_over_page(Host& host, std::function<void()> then) {
  auto once = std::make_shared<std::function<void()>>(std::move(then));
  auto run = [once] {
    if (!*once) return;
    auto fn = std::move(*once);
    *once = nullptr;
    fn();
  };
  host.window->end_page(run);
  g_timeout_add(kPageEndMs, [](gpointer p) -> gboolean {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
    (*fn)();
    return G_SOURCE_REMOVE;
  }, new std::function<void()>(run));
}

// A close request: the page hands over, then the window closes and the main loop ends with it; the end of the
// process follows (App::end_in_order). The calls the page made meanwhile are taken, and the end waits for them.
void close_window(Host& host) {
  if (host.closing || !host.window) return;
  host.closing = true;
  hand_over_page(host, [&host] { host.window->close(); });
}

// The page's part of an update's hand-over, from the installing worker: the page hands over and its streams are
// told to end, while the window stays (a new version that does not start leaves this one running). Returns at
// once when the main loop has ended: the page is gone already.
void end_page_for_hand_over(Host& host) {
  {
    std::lock_guard lock(host.end_mutex);
    if (host.loop_ended) return;
  }
  auto handed_over = std::make_shared<bool>(false);
  host.queue->post([&host, handed_over] {
    const auto done = [&host, handed_over] {
      host.calls->end_streams();
      {
        std::lock_guard lock(host.end_mutex);
        *handed_over = true;
      }
      host.end_changed.notify_all();
    };
    if (host.window) hand_over_page(host, done);
    else done();
  });
  std::unique_lock lock(host.end_mutex);
  host.end_changed.wait(lock, [&] { return *handed_over || host.loop_ended; });
}

// The end once the main loop is over: the queue closed, so no worker stays blocked on a page that is gone, and
// an update's hand-over under way finished first (it starts the new executable and ends the process, or puts the
// previous one back and lets this end go on); none starts after this.
[[noreturn]] void end_after_loop(Host& host, int code) {
  host.queue->close();
  {
    std::lock_guard lock(host.end_mutex);
    host.loop_ended = true;
  }
  host.end_changed.notify_all();
  auto& hand_over = host.app->hand_over();
  std::lock_guard lock(hand_over.mutex);
  hand_over.done = true;
  host.app->end_in_order();
  end_process(code);
}

// SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, a service manager's stop, Ctrl-C) end the process as a close
// request does, started from the main loop; one the process was started with ignored stays ignored. A signal
// during that end is taken and changes nothing: the end is bounded by its limits, and a logout sends SIGHUP and
// SIGTERM back to back. SIGKILL still ends it at once.
void end_on_signals(Host& host) {
  for (const int number : stop_signals_taken())
    g_unix_signal_add(number, [](gpointer data) -> gboolean {
      auto& h = *static_cast<Host*>(data);
      if (h.window) close_window(h);
      else gtk_main_quit();
      return G_SOURCE_CONTINUE;
    }, &host);
  take_stop_signals();
}

// A line at the end of a test's log ("e": close-on-exec, as every descriptor of the host).
void append_line(const std::string& path, const std::string& line) {
  if (std::FILE* out = std::fopen(path.c_str(), "ae")) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fclose(out);
  }
}

std::optional<std::string> launch_url(bool automation, const std::string& url) {
  // Under test the opener records the URL instead of starting a browser.
  if (const char* log = std::getenv("QUELT_OPENER_LOG"); automation && log && *log) {
    append_line(log, url);
    return std::nullopt;
  }
  return open_with_default_handler(url);
}

// Under test the notification plugin records {title, body} as one JSON line instead of showing it.
NotificationPlugin::Show notifier(bool automation) {
  if (const char* log = std::getenv("QUELT_NOTIFICATION_LOG"); automation && log && *log) {
    std::string path = log;
    return [path](const std::string& title, const std::string& body) {
      append_line(path, nlohmann::json{{"title", title}, {"body", body}}.dump());
    };
  }
  return show_desktop_notification;
}

// `done` once the page has run the batch: the queue holds the next one back until then.
void flush_events(Host& host, std::vector<PageEvent>&& batch, std::function<void()> done) {
  if (!host.window) return done();
  host.calls->flush();
  std::erase_if(batch, [&host](const PageEvent& ev) { return !host.calls->for_this_page(ev.page); });
  auto wanted = host.events->listened(std::move(batch));
  if (wanted.empty()) return done();
  host.window->evaluate_script(events_script(wanted), std::move(done));
}

// The window entry as far as a GTK window has its settings; the rest of the entry is carried unread.
Window::Options options_from_entry(const WindowSettings& w) {
  Window::Options opt;
  opt.label = w.label;
  opt.title = w.title;
  opt.width = static_cast<int>(w.width);
  opt.height = static_cast<int>(w.height);
  opt.min_width = static_cast<int>(w.min_width.value_or(0));
  opt.min_height = static_cast<int>(w.min_height.value_or(0));
  opt.max_width = static_cast<int>(w.max_width.value_or(0));
  opt.max_height = static_cast<int>(w.max_height.value_or(0));
  opt.resizable = w.resizable;
  opt.decorated = w.decorations;
  opt.closable = w.closable;
  opt.maximized = w.maximized;
  opt.fullscreen = w.fullscreen;
  opt.keep_above = w.always_on_top;
  opt.keep_below = w.always_on_bottom;
  opt.skip_taskbar = w.skip_taskbar;
  return opt;
}

void on_page_crashed(Host& host, const std::string& reason) {
  const auto action = host.crashes.on_crash(PageCrashes::Clock::now());
  std::fprintf(stderr, "%s\n", page_crash_line(reason, action).c_str());
  if (action == PageCrashes::Action::reload) host.window->reload();
  else host.window->show_html(page_crash_message_html());
}

void open_window(Host& host) {
  const auto& data_dir = host.app->data_dir();
  Window::Options opt = options_from_entry(host.context.config.window_entries.front());
  opt.icon = host.context.default_window_icon;
  opt.start_url = std::string(kAppOrigin) + "/";
  if (data_dir) opt.data_dir = (*data_dir / "webview").string();
  opt.cache_dir = (std::filesystem::path(g_get_user_cache_dir()) / app_config::identifier).string();
  opt.assets = host.context.files->assets;
  opt.automation = host.automation;
  opt.page_scripts.push_back(bridge_script(host.token));
  for (const auto& p : host.plugins)
    if (!p->page_script().empty()) opt.page_scripts.emplace_back(p->page_script());

  Window::Hooks hooks;
  hooks.on_message = [&host](std::string message, Caller caller) {
    host.calls->receive(std::move(message), caller, *host.router);
  };
  hooks.on_refused_navigation = [&host](const std::string& url) {
    spawn_blocking([&host, url] {
      if (host.opener->open_url(url, std::nullopt))
        std::fprintf(stderr, "%s\n", refused_navigation_line(url).c_str());
    });
  };
  // A new document: the one before it has no listeners left, and gets no more answers or stream events.
  hooks.on_load_started = [&host] {
    host.events->clear();
    host.calls->end_page();
  };
  hooks.on_closed = [&host] {
    host.calls->end_page();
    gtk_main_quit();
  };
  hooks.on_close_request = [&host] { close_window(host); };
  hooks.on_page_crashed = [&host](const std::string& reason) { on_page_crashed(host, reason); };
  host.window = std::make_unique<Window>(std::move(opt), std::move(hooks));
}

}  // namespace

int run(int argc, char** argv) {
  auto* host = new Host;
  const std::vector<std::string> own_arguments(argv + 1, argv + argc);  // before GTK takes its options out
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") host->automation = true;
  // Before any other thread runs: the worker pools' threads share two malloc arenas. Each thread's own arena
  // kept the memory it had freed, so the host grew with the threads the pools ever started.
  mallopt(M_ARENA_MAX, 2);
  default_child_signal();  // as main() does; a no-op then
  hold_stop_signals();     // held already when started through main(); a no-op then
  // Before any other thread runs: the page process reads it when it starts.
  if (paints_tiles_on_cpu(read_drawing_host(host->automation))) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);

  if (auto err = run_on_config_thread(
          [host] { host->context = context_creation_thread(EmbeddedFileSet{embedded_assets()}); }))
    fatal(*err);
  if (!gtk_init_check(&argc, &argv)) fatal("running the application failed: cannot open the display");

  // Without a data folder the app still runs: default address, empty jar, nothing kept after the run.
  auto data_dir = app_data_dir();
  if (!data_dir)
    std::fprintf(stderr, "quelt: %s; settings and page data are kept in memory only\n", data_dir.error().c_str());
  host->queue = std::make_unique<MainQueue>(
      [host] { schedule_drain(*host->queue); }, [host](std::vector<PageEvent>&& b, std::function<void()> done) { flush_events(*host, std::move(b), std::move(done)); },
      MainQueue::kBatchBytes,
      MainQueue::Pacing{.defer = [host](std::chrono::milliseconds delay) { schedule_drain_after(*host->queue, delay); }});
  host->sink = std::make_unique<PageEventSink>(*host->queue);
  host->calls = std::make_unique<PageCalls>(
      *host->queue,
      [host](const std::string& script) {
        if (host->window) host->window->evaluate_script(script);
      },
      [host] {
        g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer h) -> gboolean {
          static_cast<Host*>(h)->calls->flush();
          return G_SOURCE_REMOVE;
        }, host, nullptr);
      });
  host->stores = std::make_unique<StoreRegistry>(data_dir);
  host->app = std::make_unique<App>(data_dir, *host->sink, *host->stores);
  host->app->set_exit_hook([](int code) { end_process(code); });
  host->app->set_configuration(host->context.package, updater_settings(host->context.config));
  host->app->set_launch(own_arguments, host->automation);
  host->app->set_end_steps({.end_page = [host] { end_page_for_hand_over(*host); },
                             .write_stores = [host] {
                               for (const auto& p : host->plugins) p->on_exit();
                             }});

  // The plugins in their order: link opener, key-value store, updater, notifications.
  auto opener = std::make_unique<OpenerPlugin>(
      *host->context.authority, [host](const std::string& url) { return launch_url(host->automation, url); });
  host->opener = opener.get();
  host->plugins.push_back(std::move(opener));
  host->plugins.push_back(std::make_unique<StorePlugin>(*host->app, [](int ms, std::function<void()> task) {
    auto* t = new std::function<void()>(std::move(task));
    g_timeout_add(static_cast<guint>(ms), [](gpointer p) -> gboolean {
      auto* fn = static_cast<std::function<void()>*>(p);
      (*fn)();
      delete fn;
      return G_SOURCE_REMOVE;
    }, t);
  }));
  host->plugins.push_back(std::make_unique<UpdaterPlugin>());
  host->plugins.push_back(std::make_unique<NotificationPlugin>(notifier(host->automation)));
  host->events = std::make_unique<EventPlugin>(*host->sink);

  std::vector<Plugin*> routed{host->events.get()};
  for (const auto& p : host->plugins) routed.push_back(p.get());
  App* app = host->app.get();
  host->router = std::make_unique<Router>(host->token, *host->context.authority, std::move(routed),
                                          [app](CommandCall call) { return invoke_handler(*app, std::move(call)); });

  // Ready: the window first, then the setup step with nothing in between; page calls wait in the main loop
  // until the setup step has returned, so every command finds the state registered.
  g_idle_add_full(G_PRIORITY_HIGH, [](gpointer data) -> gboolean {
    auto* h = static_cast<Host*>(data);
    run_start_step("creating the window \"main\"", [h] { open_window(*h); });
    run_start_step("the setup step", [h] { app_setup(*h->app, host_client_factory()); });
    return G_SOURCE_REMOVE;
  }, host, nullptr);
  end_on_signals(*host);
  // Without its window the page cannot hand over; the rest of the end needs no display.
  on_display_lost([host] {
    std::fprintf(stderr, "quelt: the connection to the display was lost; what the page still held is lost with it\n");
    end_after_loop(*host, 1);
  });
  gtk_main();
  end_after_loop(*host, 0);
}

}  // namespace quelt
