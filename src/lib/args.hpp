#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/command.hpp"
#include "lib/records.hpp"
#include "lib/result.hpp"

namespace quelt {

// Readers of argument values. Their error texts are the reader's own ("missing field `path`",
// "invalid type: null, expected a string", ...); read_argument wraps them for the page.
Result<std::string> parse_string(const nlohmann::json& value);
Result<HttpRequest> parse_http_request(const nlohmann::json& value);
Result<StreamRequest> parse_stream_request(const nlohmann::json& value);
Result<RefreshCacheRequest> parse_refresh_cache_request(const nlohmann::json& value);

// How a JSON value is named in a wrong-kind text: "null", "boolean `true`", "integer `7`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_unexpected(const nlohmann::json& value);

// Reads the argument under `key` of a call of `command`. Every failure is the full text the page receives:
// "invalid args `{key}` for command `{command}`: {reader's text}".
template <class T>
Result<T> read_argument(const CommandCall& call, std::string_view key);

template <>
Result<std::string> read_argument<std::string>(const CommandCall& call, std::string_view key);
template <>
Result<HttpRequest> read_argument<HttpRequest>(const CommandCall& call, std::string_view key);
template <>
Result<StreamRequest> read_argument<StreamRequest>(const CommandCall& call, std::string_view key);
template <>
Result<RefreshCacheRequest> read_argument<RefreshCacheRequest>(const CommandCall& call, std::string_view key);

}  // namespace quelt
