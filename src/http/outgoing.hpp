#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.hpp"
#include "lib/result.hpp"

// How both request commands turn the page's request into what the client sends.
namespace quelt {

struct AppState;

inline constexpr std::chrono::seconds request_time_limit{300};
inline constexpr std::chrono::seconds stream_time_limit{3600};

// Upper-cases the method (as Unicode does, so "poſt" is POST) and accepts GET, POST, PUT, DELETE and PATCH.
// Error: "不支持的 HTTP 方法: {}" with the text as given.
Result<std::string> parse_method(std::string_view method);

// The request for `path` on `server_url`: the two joined as text, headers checked and their names lower-cased,
// a body as compact JSON with sorted keys and "content-type: application/json" unless the page gave one.
// Errors are the client's "builder error" descriptions. The path must begin with "/", so that no path can
// move the request (and the user's cookies) to another host.
Result<OutgoingRequest> build_outgoing(std::string_view server_url, std::string method, std::string_view path,
                                       const std::optional<std::map<std::string, std::string>>& headers,
                                       const std::optional<nlohmann::json>& body,
                                       std::chrono::milliseconds time_limit);

// What both request commands do before sending: take the client, then the server address, read the method and
// build the request. A missing client ("HTTP client 未初始化") or a refused method is the command's own
// error; a request that cannot be built carries the client's description in `request`, to be reported as a
// failed send.
struct PreparedRequest {
  std::shared_ptr<HttpClient> client;
  Result<OutgoingRequest> request;
};
Result<PreparedRequest> prepare_request(const AppState& state, std::string_view method, std::string_view path,
                                        const std::optional<std::map<std::string, std::string>>& headers,
                                        const std::optional<nlohmann::json>& body,
                                        std::chrono::milliseconds time_limit);

}  // namespace quelt
