#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "http/cookie_jar.hpp"
#include "lib/result.hpp"

namespace quelt {

class App;
class HttpClient;

// Builds an HTTP client whose cookie provider is the given jar (build_http_client has this shape).
using ClientFactory = std::function<std::shared_ptr<HttpClient>(std::shared_ptr<SharedCookieJar>)>;

// The host's one application state. The three fields are guarded separately and no code path holds two of
// their locks at once.
struct AppState {
  std::shared_ptr<SharedCookieJar> cookie_jar;  // the one jar of the process; emptied, never replaced
  ClientFactory make_client;                    // used again when the server address changes

  mutable std::shared_mutex server_url_mutex;
  std::string server_url;  // always a result of normalize_server_url

  mutable std::shared_mutex client_mutex;
  std::shared_ptr<HttpClient> client;
};

// Builds the state: the stored address and jar are read on the blocking pool, one after the other; failures
// give the default address and an empty jar. Never fails.
std::shared_ptr<AppState> init_app_state(App& app, ClientFactory make_client);

// The normalised stored address, or the default one.
std::string load_server_url(App& app);
// The saved cookies still valid now, or an empty jar.
CookieJar load_cookie_jar(App& app);

// Copies of the current values.
std::string read_server_url(const AppState& state);
std::shared_ptr<HttpClient> read_http_client(const AppState& state);

// Switches to a new address: empties the jar, builds a new client on the same jar, puts the client and then
// the normalised address in place, each lock taken and released in turn.
void apply_server_url(AppState& state, std::string_view url);

// Saves the normalised address as "server_url" (on the blocking pool).
MaybeError persist_server_url(App& app, std::string_view url);
// Saves the jar's persistent cookies as "cookie_jar" (on the blocking pool). The snapshot is taken inside
// the store's serial write, so an older snapshot never lands after a newer one.
MaybeError persist_cookie_jar(App& app, AppState& state);
// The same after an answer the page must get anyway: a failure is only a warning on standard error.
void persist_cookie_jar_or_warn(App& app, AppState& state);
// Puts the jar's saved form into "settings.json"'s memory, unwritten, when it differs (the end of the process
// writes it with the other stores); taken inside the store's serial write, as persist_cookie_jar's snapshot is.
// A failure is a warning on standard error.
void keep_cookie_jar(App& app, AppState& state);

// Set the key in "settings.json" and save the file. Errors: "打开 store 失败: {}", "保存 store 失败: {}".
MaybeError save_server_url(App& app, const std::string& url);
MaybeError save_cookie_jar(App& app, const std::string& jar_json);

inline constexpr const char* settings_file_name = "settings.json";

}  // namespace quelt
