/*
 * Builds an HttpClient whose cookie hooks read and fill the shared jar, stamping each call with a
 * clock. The plain form uses default options and the system clock.
 */
#include "http/client_factory.hpp"

#include <stdexcept>

namespace quelt {

std::shared_ptr<HttpClient> build_http_client(std::shared_ptr<SharedCookieJar> jar) {
  return build_http_client_with(std::move(jar), {}, [] { return std::chrono::system_clock::now(); });
}

std::shared_ptr<HttpClient> build_http_client_with(std::shared_ptr<SharedCookieJar> jar, ClientOptions options,
                                              std::function<TimePoint()> now) {
  // Both hooks hold copies of the jar pointer and the clock, so the jar stays alive while the
  // client keeps its hooks.
  CookieHooks hooks{[jar, now](const std::string& url) { return jar->cookies(url, now()); },
                    [jar, now](const std::string& url, const std::vector<std::string>& values) {
                      jar->set_cookies(url, values, now());
                    }};
  try {
    return std::make_shared<HttpClient>(std::move(hooks), std::move(options));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("the HTTP client could not be built: ") + e.what());
  }
}

}  // namespace quelt
