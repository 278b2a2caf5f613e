#pragma once

// A host over a temporary data folder whose state uses the real HTTP client, pointed at a loopback server;
// for the suites of the request, stream and server-address commands.

#include <memory>
#include <string>

#include "http/client_factory.hpp"
#include "state/app_state.hpp"
#include "support/http_server.hpp"
#include "unit/core_fixtures.hpp"

namespace quelt::test {

struct HttpHost {
  testing::TestApp t;
  HttpServer server;
  std::shared_ptr<AppState> state;

  explicit HttpHost(ClientOptions options = {}) {
    if (!options.environment) options.environment = [](const char*) -> std::optional<std::string> { return {}; };
    App* app = &*t.app;
    state = init_app_state(*app, [options, app](std::shared_ptr<SharedCookieJar> jar) {
      return build_http_client_with(std::move(jar), options, [app] { return app->now(); });
    });
    apply_server_url(*state, server.url());
  }
  App& app() { return *t.app; }
  // The events recorded so far, in order.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(t.sink.mutex_);
    return t.sink.events;
  }
};

}  // namespace quelt::test
