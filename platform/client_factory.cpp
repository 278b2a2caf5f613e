#include "platform/client_factory.hpp"

namespace quelt::platform {

// No HTTP client is built until the HTTP layer is in place; commands that need one answer
// "HTTP client 未初始化".
ClientFactory host_client_factory() {
  return [](std::shared_ptr<SharedCookieJar>) { return std::shared_ptr<HttpClient>(); };
}

}  // namespace quelt::platform
