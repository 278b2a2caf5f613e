#include "cache/cache_commands.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "cache/cache_file.hpp"
#include "http/http_client.hpp"
#include "http/outgoing.hpp"
#include "http/utf8.hpp"
#include "lib/app.hpp"
#include "lib/files.hpp"
#include "lib/runtime.hpp"
#include "lib/strict_json.hpp"
#include "state/app_state.hpp"
#include "state/store.hpp"

namespace quelt {
namespace {

using nlohmann::json;

// One GET through the shared client (its cookies go along), the body kept whole; an error when sending failed.
struct Fetched {
  std::optional<std::string> send_error;  // before an answer arrived
  std::optional<std::string> read_error;  // while its body was read
  std::string body;
};

Fetched get(const HttpClient& client, const std::string& url) {
  OutgoingRequest request;
  request.method = "GET";
  request.url = url;
  request.time_limit = request_time_limit;
  Fetched fetched;
  const ExchangeResult result = client.execute(request, {nullptr, [&](std::string_view p) { fetched.body.append(p); }});
  if (result.error) (result.head_seen ? fetched.read_error : fetched.send_error) = *result.error;
  return fetched;
}

// A workspace id as one path segment, as the front end encodes it, so "/", "?", "#" or "%" cannot move the
// request (and the user's cookies) to another path.
std::string path_segment(std::string_view id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      std::strchr("-_.!~*'()", c) != nullptr;
    if (keep && c != 0) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// The novel of one workspace, or nothing when it could not be had (that workspace is then left out).
std::optional<json> fetch_workspace_novel(const HttpClient& client, const std::string& url) {
  const Fetched fetched = get(client, url);
  if (fetched.send_error || fetched.read_error) return std::nullopt;
  auto value = parse_json_strict(fetched.body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Runs the novel fetches all at once on the runtime and waits for every one; results stay in list order.
std::vector<std::optional<json>> fetch_novels(std::shared_ptr<HttpClient> client, const std::vector<std::string>& urls) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t left = 0;
    std::vector<std::optional<json>> results;
  };
  auto shared = std::make_shared<Shared>();
  shared->left = urls.size();
  shared->results.resize(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i) {
    spawn([shared, client, url = urls[i], i] {
      std::optional<json> novel;
      try {
        novel = fetch_workspace_novel(*client, url);
      } catch (...) {
      }
      std::lock_guard lock(shared->mutex);
      shared->results[i] = std::move(novel);
      if (--shared->left == 0) shared->done.notify_all();
    });
  }
  std::unique_lock lock(shared->mutex);
  shared->done.wait(lock, [&] { return shared->left == 0; });
  return std::move(shared->results);
}

std::string unix_seconds(std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return "unix:" + std::to_string(seconds < 0 ? 0 : seconds);
}

// Looks the file up. Only "no such file" means there is nothing: any other failure is the caller's error.
enum class Lookup { absent, present, failed };
Lookup look_up(const std::filesystem::path& file, std::string& error) {
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) return Lookup::present;
  if (errno == ENOENT) return Lookup::absent;
  error = std::strerror(errno);
  return Lookup::failed;
}

Result<std::string> read_whole_file(const std::filesystem::path& file) {
  auto read = read_file_bytes(file);
  if (!read.opened) return Error{std::strerror(read.error)};
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) return Error{std::strerror(EISDIR)};
  if (read.error != 0) return Error{std::strerror(read.error)};
  std::string bytes = std::move(read.bytes);
  if (utf8_complete_prefix(bytes) != bytes.size()) return Error{"stream did not contain valid UTF-8"};
  return bytes;
}

// Creates `folder` and every missing folder above it with mode 0700; existing folders are fine.
MaybeError create_private_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::string(std::strerror(errno));
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::string(std::strerror(ENOTDIR));
  return std::nullopt;
}

}  // namespace

void refresh_cache(App& app, AppState& state, RefreshCacheRequest request, Respond respond) {
  const auto fail = [&](std::string text) { respond(CommandOutcome::failure(std::move(text))); };
  App::Work work(app);
  std::shared_ptr<HttpClient> client = read_http_client(state);
  if (!client) return fail("client 未初始化");
  const std::string server = read_server_url(state);
  // Cookies its answers set (a renewed sign-in) are saved as an http_request's are, however the refresh ends,
  // or an exit before the next request loses them.
  struct SaveJar {
    App& app;
    AppState& state;
    ~SaveJar() { persist_cookie_jar_or_warn(app, state); }
  } save_jar{app, state};

  const Fetched list_answer = get(*client, server + "/api/workspaces");
  if (list_answer.send_error) return fail("拉作品列表失败: " + *list_answer.send_error);
  if (list_answer.read_error) return fail("解析作品列表失败: " + *list_answer.read_error);
  // Whatever the status: an error answer whose body is an array is still the list.
  auto list = parse_json_strict(list_answer.body);
  if (!list) return fail("解析作品列表失败: " + list.error());
  if (!list->is_array()) return fail("解析作品列表失败: " + wrong_type_text(*list, "a sequence"));

  std::vector<std::string> ids, urls;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    const auto it = element.find("workspace_id");
    if (it == element.end() || !it->is_string()) continue;
    ids.push_back(it->get<std::string>());
    urls.push_back(server + "/api/workspaces/" + path_segment(ids.back()) + "/novel");
  }
  auto novels = fetch_novels(client, urls);

  CacheData data;
  data.user_id = request.user_id;
  data.workspaces = std::move(*list);
  data.novels = json::object();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (novels[i]) data.novels[ids[i]] = std::move(*novels[i]);  // a later element's novel wins
  }
  data.fetched_at = unix_seconds(app.now());

  auto file = cache_file_path(app, request.user_id);
  if (!file) return fail(file.error());
  if (auto failed = create_private_folders(file->parent_path())) return fail("创建缓存目录失败: " + *failed);
  std::string text;
  try {
    text = cache_file_text(data);
  } catch (const std::exception& e) {
    return fail(std::string("序列化缓存失败: ") + e.what());
  }
  const auto failed = [&] {
    const WriteGate::Pass pass(app.stores().writes());
    return write_file_atomically(*file, text);
  }();
  if (failed) return fail("写缓存文件失败: " + *failed);
  respond(CommandOutcome::null());
}

void read_cache(App& app, std::string user_id, Respond respond) {
  auto file = cache_file_path(app, user_id);
  if (!file) return respond(CommandOutcome::failure(file.error()));
  std::string error;
  const Lookup found = look_up(*file, error);
  if (found == Lookup::absent) return respond(CommandOutcome::null());
  if (found == Lookup::failed) return respond(CommandOutcome::failure("读缓存文件失败: " + error));
  auto text = read_whole_file(*file);
  if (!text) return respond(CommandOutcome::failure("读缓存文件失败: " + text.error()));
  auto data = parse_cache_data(*text);
  if (!data) return respond(CommandOutcome::failure("解析缓存失败: " + data.error()));
  respond(CommandOutcome::success(write_record(*data)));
}

void clear_cache(App& app, std::string user_id, Respond respond) {
  auto file = cache_file_path(app, user_id);
  if (!file) return respond(CommandOutcome::failure(file.error()));
  // A removal is a write: once the end holds writes, the file may be a new version's.
  const WriteGate::Pass pass(app.stores().writes());
  std::string error;
  const Lookup found = look_up(*file, error);
  if (found == Lookup::absent) return respond(CommandOutcome::null());
  if (found == Lookup::failed) return respond(CommandOutcome::failure("删缓存失败: " + error));
  if (::unlink(file->c_str()) != 0) return respond(CommandOutcome::failure("删缓存失败: " + std::string(std::strerror(errno))));
  respond(CommandOutcome::null());
}

}  // namespace quelt
