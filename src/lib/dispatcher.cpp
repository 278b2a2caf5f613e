/*
 * Routes page calls to command bodies. invoke_handler accepts only names in command_names and
 * moves the call onto a spawned task; there run_command_task wraps the respond with answer_once
 * and catches exceptions, and run_body reads each command's arguments before calling its body. The
 * update and cache reading and clearing commands run without the application state; the rest fail
 * with a text when no state is registered.
 */
#include "lib/dispatcher.hpp"

#include <array>
#include <exception>

#include "cache/cache_commands.hpp"
#include "config/server_url_commands.hpp"
#include "http/request_command.hpp"
#include "http/stream_command.hpp"
#include "lib/app.hpp"
#include "lib/args.hpp"
#include "lib/runtime.hpp"
#include "state/app_state.hpp"
#include "updater/update_commands.hpp"

namespace quelt {
namespace {

// A name listed here but without a branch in run_body reaches the "not found" failure on the task;
// a name missing here is refused by the platform.
constexpr std::array<std::string_view, 10> command_names = {
    "http_request", "stream_request", "get_server_url", "set_server_url", "reset_server_url",
    "check_update", "install_update", "refresh_cache",  "read_cache",     "clear_cache",
};

// Reads the call's arguments in the command's order and runs its body. The body answers through `respond`.
void run_body(App& app, const CommandCall& call, const Respond& respond) {
  const std::string& name = call.name;
  // The text given is the reader's full one, such as "invalid args `url` for command
  // `set_server_url`: invalid type: null, expected a string".
  auto fail = [&](const std::string& text) { respond(CommandOutcome::failure(text)); };

  if (name == "check_update") return check_update(app, respond);
  if (name == "install_update") return install_update(app, respond);
  if (name == "read_cache" || name == "clear_cache") {
    auto user_id = read_argument<std::string>(call, "userId");
    if (!user_id) return fail(user_id.error());
    if (name == "read_cache") return read_cache(app, std::move(*user_id), respond);
    return clear_cache(app, std::move(*user_id), respond);
  }

  // The remaining commands take the application state, registered before the first call can arrive.
  std::shared_ptr<AppState> state = app.state();
  // Checked on each call, so a call arriving before registration fails instead of dereferencing
  // null.
  if (!state) return fail("AppState 未注册");

  if (name == "http_request") {
    auto request = read_argument<HttpRequest>(call, "request");
    if (!request) return fail(request.error());
    return http_request(app, *state, std::move(*request), respond);
  }
  if (name == "stream_request") {
    auto request = read_argument<StreamRequest>(call, "request");
    if (!request) return fail(request.error());
    return stream_request(app, *state, std::move(*request), respond, call.page);
  }
  if (name == "get_server_url") return get_server_url(app, *state, respond);
  if (name == "set_server_url") {
    auto url = read_argument<std::string>(call, "url");
    if (!url) return fail(url.error());
    return set_server_url(app, *state, std::move(*url), respond);
  }
  if (name == "reset_server_url") return reset_server_url(app, *state, respond);
  if (name == "refresh_cache") {
    auto request = read_argument<RefreshCacheRequest>(call, "request");
    if (!request) return fail(request.error());
    return refresh_cache(app, *state, std::move(*request), respond);
  }
  // Reached only by a name in command_names that has no branch above.
  fail("Command " + name + " not found");
}

// Rethrows to reach the message; an exception not derived from std::exception gets a fixed text.
std::string describe(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void run_command_task(const std::string& command, Respond respond,
                      const std::function<void(const Respond&)>& body) {
  // The body and the catch handler share this wrapper, so a body that answered before throwing
  // keeps its first answer.
  Respond once = answer_once(std::move(respond), command);
  try {
    body(once);
  } catch (...) {
    // A failing body must not leave the page's call pending.
    once(CommandOutcome::failure("命令 " + command + " 执行失败: " + describe(std::current_exception())));
  }
}

bool is_known_command(std::string_view name) {
  for (auto known : command_names)
    if (known == name) return true;
  return false;
}

bool invoke_handler(App& app, CommandCall call) {
  if (!is_known_command(call.name)) return false;
  // app is captured by reference, so the App must outlive every task; the call is moved in so the
  // task owns its arguments and page.
  spawn([&app, call = std::move(call)]() mutable {
    // run_body answers only through the once-wrapped respond, so the raw one is taken out of the
    // call here.
    Respond respond = std::move(call.respond);
    run_command_task(call.name, std::move(respond), [&](const Respond& r) { run_body(app, call, r); });
  });
  return true;
}

}  // namespace quelt
