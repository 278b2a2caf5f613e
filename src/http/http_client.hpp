#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/proxy.hpp"

// The host's one HTTP client: libcurl as transport only. Cookies, redirects and proxy choice are ours, so that
// the cookie jar sees every hop and the rules stay the same whatever libcurl's defaults are.
namespace quelt {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The cookie jar as the client sees it: the Cookie header for an address, and the intake of one response's
// Set-Cookie values (raw bytes, in the order received).
struct CookieHooks {
  std::function<std::optional<std::string>(const std::string& url)> cookies;
  std::function<void(const std::string& url, const std::vector<std::string>& set_cookie_values)> set_cookies;
};

struct ClientOptions {
  std::chrono::milliseconds connect_limit{10'000};
  int max_redirects = 5;
  std::string root_certificates{};  // PEM; empty means the built-in set
  bool system_roots = false;        // with no PEM given: the system's certificate store instead of the built-in set
  EnvLookup environment{};        // proxy settings; unset means the process environment
};

struct OutgoingRequest {
  std::string method;  // one of GET, POST, PUT, DELETE, PATCH
  std::string url;     // absolute
  HeaderList headers;  // names already checked and lower-cased
  std::optional<std::string> body;
  std::chrono::milliseconds time_limit{300'000};  // the whole exchange: connect, redirects, head and body
  std::size_t body_limit = 0;                     // most bytes of the final answer's body; 0: no limit
  std::chrono::seconds stall_limit{0};            // fail when under 1 byte/s arrives for this long; 0: never
  // Once it turns true the exchange ends and its connection closes: looked at with every piece and about once a
  // second while nothing arrives. Null: never.
  std::shared_ptr<const std::atomic<bool>> cancel{};
};

struct ResponseHead {
  uint16_t status = 0;
  HeaderList headers;  // as received, values trimmed, bytes untouched
  std::string url;     // the address that gave this answer (after redirects)
};

// What the caller does with the answer. `on_head` runs once, when the head of the final answer (not a
// redirect) has arrived; `on_body` then gets the body pieces as they arrive.
struct ResponseHandler {
  std::function<void(const ResponseHead&)> on_head;
  std::function<void(std::string_view)> on_body;
};

// How an exchange ended. `error` is the client's description ("error sending request for url (…)", …);
// `head_seen` tells whether the failure came before the answer's head or while its body was read.
struct ExchangeResult {
  bool head_seen = false;
  std::optional<std::string> error;
  bool cancelled = false;  // ended by OutgoingRequest::cancel; `error` says so
};

class HttpClient {
 public:
  HttpClient(CookieHooks hooks, ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and follows redirects; blocks until the body has ended or the exchange failed. What a
  // handler or a cookie hook throws ends the transfer and is thrown again from here, outside libcurl.
  ExchangeResult execute(const OutgoingRequest& request, const ResponseHandler& handler) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quelt
