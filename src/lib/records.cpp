/*
 * Builds ordered JSON for records sent to the page and turns JSON into compact text. Each writer
 * inserts members in a fixed order and leaves absent optional members out rather than writing
 * null; compact_json dumps on one line, keeps non-ASCII as UTF-8 and replaces invalid UTF-8
 * instead of throwing.
 */
#include "lib/records.hpp"

namespace quelt {

using nlohmann::ordered_json;

ordered_json to_ordered_json(const HttpResponse& r) {
  ordered_json headers = ordered_json::object();
  // Names come from a std::map, so they appear sorted by byte, such as "content-type" before
  // "date".
  for (const auto& [name, value] : r.headers) headers[name] = value;
  ordered_json j = ordered_json::object();
  j["status"] = r.status;
  j["headers"] = std::move(headers);
  j["body"] = r.body;
  return j;
}

ordered_json to_ordered_json(const SseChunk& r) {
  ordered_json j = ordered_json::object();
  j["stream_id"] = r.stream_id;
  j["chunk"] = r.chunk;
  return j;
}

ordered_json to_ordered_json(const SseEnd& r) {
  ordered_json j = ordered_json::object();
  j["stream_id"] = r.stream_id;
  j["ok"] = r.ok;
  if (r.error) j["error"] = *r.error;
  return j;
}

ordered_json to_ordered_json(const UpdateInfo& r) {
  ordered_json j = ordered_json::object();
  j["available"] = r.available;
  j["status"] = r.status;
  j["current_version"] = r.current_version;
  if (r.version) j["version"] = *r.version;
  if (r.date) j["date"] = *r.date;
  if (r.body) j["body"] = *r.body;
  return j;
}

ordered_json to_ordered_json(const CacheData& r) {
  ordered_json j = ordered_json::object();
  j["user_id"] = r.user_id;
  j["fetched_at"] = r.fetched_at;
  j["workspaces"] = r.workspaces;
  j["novels"] = r.novels;
  return j;
}

std::string compact_json(const nlohmann::ordered_json& value) {
  // Indent -1 gives one line with no spaces; false leaves non-ASCII text unescaped.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quelt
