#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quelt {

using Headers = std::map<std::string, std::string>;

// Argument "request" of http_request.
struct HttpRequest {
  std::string path;
  std::string method = "GET";
  std::optional<Headers> headers;
  std::optional<nlohmann::json> body;  // JSON null reads as absent
  bool stream = false;
};

// Argument "request" of stream_request.
struct StreamRequest {
  std::string path;
  std::string method = "GET";
  std::optional<Headers> headers;
  std::optional<nlohmann::json> body;
  std::string stream_id;
};

// Answer of http_request. Header names are lower case; a repeated header keeps its last value.
struct HttpResponse {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
};

// Payload of "sse_chunk".
struct SseChunk {
  std::string stream_id;
  std::string chunk;
};

// Payload of "sse_end"; "error" is left out when there is none.
struct SseEnd {
  std::string stream_id;
  bool ok = false;
  std::optional<std::string> error;
};

// Argument "request" of refresh_cache.
struct RefreshCacheRequest {
  std::string user_id;
};

// Answer of check_update and payload of "update_available".
struct UpdateInfo {
  bool available = false;
  std::string status;  // "up_to_date", "check_failed" or "update_available"
  std::string current_version;
  std::optional<std::string> version;
  std::optional<std::string> date;
  std::optional<std::string> body;
};

// The per-user cache record and the answer of read_cache.
struct CacheData {
  std::string user_id;
  std::string fetched_at;  // "unix:" and whole seconds
  nlohmann::json workspaces;
  nlohmann::json novels;
};

// Writers: members in the order above, as ordered JSON.
nlohmann::ordered_json to_ordered_json(const HttpResponse& r);
nlohmann::ordered_json to_ordered_json(const SseChunk& r);
nlohmann::ordered_json to_ordered_json(const SseEnd& r);
nlohmann::ordered_json to_ordered_json(const UpdateInfo& r);
nlohmann::ordered_json to_ordered_json(const CacheData& r);

// Compact JSON text of any value; invalid UTF-8 in texts is replaced rather than thrown on.
std::string compact_json(const nlohmann::ordered_json& value);
std::string compact_json(const nlohmann::json& value);

template <class Record>
std::string write_record(const Record& r) {
  return compact_json(to_ordered_json(r));
}

}  // namespace quelt
