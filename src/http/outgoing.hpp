#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_client.hpp"
#include "lib/result.hpp"

// How both request commands turn the page's request into what the client sends.
namespace quelt {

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

}  // namespace quelt
