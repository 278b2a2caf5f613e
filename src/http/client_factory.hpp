#pragma once

#include <functional>
#include <memory>

#include "http/cookie_jar.hpp"
#include "http/http_client.hpp"

namespace quelt {

// A new client whose cookie hooks read and fill `jar`. A client that cannot be built throws (a fatal error
// for the caller: start-up ends, a server-address change is abandoned).
std::shared_ptr<HttpClient> build_http_client(std::shared_ptr<SharedCookieJar> jar);

// The same with settings and clock of the caller's choosing (tests: their own roots, proxies, time).
std::shared_ptr<HttpClient> build_http_client_with(std::shared_ptr<SharedCookieJar> jar, ClientOptions options,
                                              std::function<TimePoint()> now);

}  // namespace quelt
