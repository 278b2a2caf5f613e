#include "state/app_state.hpp"

#include <iostream>
#include <mutex>

#include "config/server_url.hpp"
#include "http/cookie_jar.hpp"
#include "lib/app.hpp"
#include "lib/runtime.hpp"
#include "state/store.hpp"

namespace quelt {

std::shared_ptr<AppState> init_app_state(App& app, ClientFactory make_client) {
  // The two loads run one after the other: the first opens the settings store and reads the file.
  auto url = run_blocking([&app] { return load_server_url(app); });
  auto jar = run_blocking([&app] { return load_cookie_jar(app); });

  auto state = std::make_shared<AppState>();
  state->server_url = url ? std::move(*url) : default_server_url();
  state->cookie_jar = std::make_shared<SharedCookieJar>(jar ? std::move(*jar) : CookieJar{});
  state->make_client = std::move(make_client);
  if (state->make_client) state->client = state->make_client(state->cookie_jar);
  return state;
}

std::string load_server_url(App& app) {
  auto store = app.stores().open(settings_file_name);
  if (!store) return default_server_url();
  auto value = (*store)->get("server_url");
  if (!value || !value->is_string()) return default_server_url();
  return normalize_server_url(value->get<std::string>());
}

CookieJar load_cookie_jar(App& app) {
  auto store = app.stores().open(settings_file_name);
  if (!store) return {};
  auto value = (*store)->get("cookie_jar");
  if (!value || !value->is_string()) return {};
  auto jar = CookieJar::from_saved_json(value->get<std::string>(), app.now());
  if (!jar) return {};
  return std::move(*jar);
}

std::string read_server_url(const AppState& state) {
  std::shared_lock lock(state.server_url_mutex);
  return state.server_url;
}

std::shared_ptr<HttpClient> read_http_client(const AppState& state) {
  std::shared_lock lock(state.client_mutex);
  return state.client;
}

void apply_server_url(AppState& state, std::string_view url) {
  std::string normalized = normalize_server_url(url);
  // Built before anything changes: a client that cannot be built (it throws) leaves jar, client and address as
  // they were.
  std::shared_ptr<HttpClient> client = state.make_client ? state.make_client(state.cookie_jar) : nullptr;
  state.cookie_jar->clear();
  {
    std::unique_lock lock(state.client_mutex);
    std::swap(state.client, client);
  }
  client.reset();  // the old client goes outside the lock; requests still holding it keep it alive
  std::unique_lock lock(state.server_url_mutex);
  state.server_url = std::move(normalized);
}

namespace {

// The saved form of the jar the store holds (as this process last read or wrote it), taken at `now`. Absent or
// damaged, it loads as an empty jar.
std::string stored_jar(const Store& store, TimePoint now) {
  auto value = store.get("cookie_jar");
  if (value && value->is_string())
    if (auto jar = CookieJar::from_saved_json(value->get<std::string>(), now)) return jar->to_saved_json(now);
  return CookieJar{}.to_saved_json(now);
}

MaybeError save_key(App& app, const std::string& key, const std::string& text) {
  auto store = app.stores().open(settings_file_name);
  if (!store) return "打开 store 失败: " + store.error();
  (*store)->set(key, text);
  if (auto err = (*store)->save()) return "保存 store 失败: " + *err;
  return std::nullopt;
}

}  // namespace

MaybeError save_server_url(App& app, const std::string& url) {
  return save_key(app, "server_url", url);
}

MaybeError save_cookie_jar(App& app, const std::string& jar_json) {
  return save_key(app, "cookie_jar", jar_json);
}

MaybeError persist_server_url(App& app, std::string_view url) {
  std::string normalized = normalize_server_url(url);
  auto done = run_blocking([&] { return save_server_url(app, normalized); });
  if (!done) return "store 任务失败: " + done.error();
  return *done;
}

MaybeError persist_cookie_jar(App& app, AppState& state) {
  auto done = run_blocking([&]() -> MaybeError {
    auto store = app.stores().open(settings_file_name);
    if (!store) return "打开 store 失败: " + store.error();
    // The jar is read inside the store's serial write: concurrent saves land in the order of their
    // snapshots, so the file never ends with an older jar than the newest one.
    MaybeError serialize_error;
    MaybeError write_error = (*store)->save_with([&](Store& s) {
      try {
        nlohmann::json saved = state.cookie_jar->to_saved_json(app.now());
        // Most answers change no cookie: the file already holds this jar, so nothing is written.
        if (!s.has_unsaved_changes() && s.get("cookie_jar") == saved) return false;
        s.set("cookie_jar", std::move(saved));
        return true;
      } catch (const std::exception& e) {
        serialize_error = e.what();
        return false;
      }
    });
    if (serialize_error) return "序列化 cookie jar 失败: " + *serialize_error;
    if (write_error) return "保存 store 失败: " + *write_error;
    return std::nullopt;
  });
  if (!done) return "store 任务失败: " + done.error();
  return *done;
}

void persist_cookie_jar_or_warn(App& app, AppState& state) {
  // The end of the process writes the jar once, after the work it waits for (a slow disk made each save here
  // hold the exit back).
  if (app.ending() && app.leave_jar_save_to_end()) return;
  if (auto failed = persist_cookie_jar(app, state))
    std::cerr << "warn: cookie jar 持久化失败（不阻断请求）: " << *failed << "\n";
}

void keep_cookie_jar(App& app, AppState& state) {
  auto store = app.stores().open(settings_file_name);
  if (!store) return;
  // Read and put inside the store's serial write, as a work's save does: a save still running past the end's
  // limit then never lands before a jar read earlier than its own. Nothing is written here: the end's write of
  // the stores follows.
  (*store)->save_with([&](Store& s) {
    try {
      // Only a jar this process changed: another window on the same data directory may have saved its own since,
      // and a cookie that merely expired meanwhile, or an empty jar where none was saved, is nothing to write.
      const auto now = app.now();
      std::string saved = state.cookie_jar->to_saved_json(now);
      if (saved != stored_jar(s, now)) s.set("cookie_jar", std::move(saved));
    } catch (const std::exception& e) {
      std::cerr << "warn: cookie jar 持久化失败（不阻断请求）: 序列化 cookie jar 失败: " << e.what() << "\n";
    }
    return false;
  });
}

}  // namespace quelt
