/*
 * Turns an update server's JSON answer into a Manifest and decides from it whether an update is
 * offered. parse_manifest reads the version from "version" or "name", the optional notes and
 * pub_date, and either a "platforms" map of url/signature entries or a top-level url and signature
 * kept as the fallback. select_platform takes the first of the given keys found in that map, or
 * the fallback when there is no map, and linux_platform_keys supplies those keys for this machine.
 * decide_update chains both for one HTTP status and body.
 */
#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include "lib/strict_json.hpp"
#include "updater/release_date.hpp"

namespace quelt {
namespace {

using nlohmann::json;

// A member that null or absence both leave out; another kind than a string is an error.
Result<std::optional<std::string>> optional_string(const json& object, const char* key) {
  const auto it = object.find(key);
  // A null member and a missing one both come back as an empty optional, not an error.
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return Error{wrong_type_text(*it, "a string") + " for `" + key + "`"};
  return std::optional<std::string>(it->get<std::string>());
}

Result<PlatformEntry> read_entry(const json& value, const std::string& key) {
  if (!value.is_object()) return Error{wrong_type_text(value, "a platform entry") + " for `" + key + "`"};
  PlatformEntry entry;
  // Fields are checked in this order, so an entry lacking both reports `url` as missing.
  for (const char* field : {"url", "signature"}) {
    const auto it = value.find(field);
    if (it == value.end()) return Error{"missing field `" + std::string(field) + "` in platform `" + key + "`"};
    if (!it->is_string()) {
      return Error{wrong_type_text(*it, "a string") + " for `" + field + "` in platform `" + key + "`"};
    }
    (std::string_view(field) == "url" ? entry.url : entry.signature) = it->get<std::string>();
  }
  return entry;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view body) {
  auto parsed = parse_json_strict(body);
  if (!parsed) return Error{parsed.error()};
  const json& doc = *parsed;
  if (!doc.is_object()) return Error{wrong_type_text(doc, "an update manifest object")};

  Manifest m;
  // "version" wins over "name" when both are there.
  const json* version = nullptr;
  for (const char* key : {"version", "name"}) {
    if (const auto it = doc.find(key); it != doc.end()) {
      version = &*it;
      break;
    }
  }
  if (!version) return Error{"missing field `version`"};
  if (!version->is_string()) return Error{wrong_type_text(*version, "a string") + " for `version`"};
  auto v = parse_version_lenient(version->get<std::string>());
  if (!v) return Error{"invalid version `" + version->get<std::string>() + "`: " + v.error()};
  m.version = std::move(*v);

  auto notes = optional_string(doc, "notes");
  if (!notes) return Error{notes.error()};
  m.notes = std::move(*notes);

  auto pub_date = optional_string(doc, "pub_date");
  if (!pub_date) return Error{pub_date.error()};
  if (*pub_date) {
    auto date = parse_release_date(**pub_date);
    if (!date) return Error{"invalid value for `pub_date`: " + date.error()};
    m.date = format_release_date(*date);
  }

  // With a "platforms" map present, the top-level url and signature are never looked at, even when
  // malformed.
  if (const auto it = doc.find("platforms"); it != doc.end()) {
    if (!it->is_object()) return Error{wrong_type_text(*it, "a map") + " for `platforms`"};
    std::map<std::string, PlatformEntry> platforms;
    for (const auto& [key, value] : it->items()) {
      auto entry = read_entry(value, key);
      if (!entry) return Error{entry.error()};
      platforms.emplace(key, std::move(*entry));
    }
    m.platforms = std::move(platforms);
    return m;
  }

  // Checks run in this order: url type, signature type, then url absent, then signature absent. A
  // null url counts as not set, but a null signature fails as a wrong type.
  auto url = optional_string(doc, "url");
  if (!url) return Error{url.error()};
  const auto signature = doc.find("signature");
  if (signature != doc.end() && !signature->is_string()) {
    return Error{wrong_type_text(*signature, "a string") + " for `signature`"};
  }
  if (!*url) return Error{"the `url` field was not set on the updater response"};
  if (signature == doc.end()) return Error{"the `signature` field was not set on the updater response"};
  m.fallback = PlatformEntry{**url, signature->get<std::string>()};
  return m;
}

Result<PlatformEntry> select_platform(const Manifest& manifest, const std::vector<std::string>& keys) {
  // With a map, the fallback is ignored. No match, or neither map nor fallback, gives the error
  // below.
  if (!manifest.platforms) {
    if (manifest.fallback) return *manifest.fallback;
  } else {
    for (const auto& key : keys) {
      if (const auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
    }
  }
  // Keys {"linux-x86_64-bin", "linux-x86_64"} give the list ["linux-x86_64-bin", "linux-x86_64"].
  std::string list = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
  list += "]";
  return Error{"None of the fallback platforms `" + list + "` were found in the response `platforms` object"};
}

std::vector<std::string> linux_platform_keys() {
#if defined(__x86_64__)
  const std::string arch = "x86_64";
#elif defined(__aarch64__)
  const std::string arch = "aarch64";
#elif defined(__i386__)
  const std::string arch = "i686";
#elif defined(__arm__)
  const std::string arch = "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  const std::string arch = "riscv64";
#else
#error "no platform key for this architecture"
#endif
  // The "-bin" key comes first, so select_platform prefers it when both are in the map.
  return {"linux-" + arch + "-bin", "linux-" + arch};
}

CheckOutcome decide_update(int status, std::string_view body, const SemVer& current,
                           const std::vector<std::string>& keys) {
  // 204 means no update and no error. Other statuses outside 2xx are errors.
  if (status == 204) return {};
  if (status < 200 || status > 299) return {std::nullopt, "Could not fetch a valid release JSON from the remote"};
  auto manifest = parse_manifest(body);
  if (!manifest) return {std::nullopt, manifest.error()};
  auto entry = select_platform(*manifest, keys);
  if (!entry) return {std::nullopt, entry.error()};
  // The platform is selected before the version is compared, so a missing platform is an error
  // even when the version is not newer. An equal or older version offers nothing.
  if (compare_versions(manifest->version, current) <= 0) return {};
  return {UpdateOffer{manifest->version.text(), manifest->date, manifest->notes, std::move(*entry)}, std::nullopt};
}

}  // namespace quelt
