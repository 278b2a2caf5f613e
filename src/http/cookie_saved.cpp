/*
 * Converts cookies to and from the saved JSON form. saved_cookie writes one cookie as an object
 * holding its raw Set-Cookie text, a [path, path_from_attr] pair, a tagged domain and an AtUtc
 * expiry. read_saved_cookies parses the whole text once, with a callback that flags repeated keys.
 * It then turns each array element back into a Cookie through cookie_from_json and the domain and
 * expiry readers. One bad element fails the whole read.
 */
#include "http/cookie_saved.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>

namespace quelt {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ordered_json domain_to_json(const CookieDomain& d) {
  switch (d.kind) {
    case CookieDomain::Kind::HostOnly:
      return ordered_json{{"HostOnly", d.host}};
    case CookieDomain::Kind::Suffix:
      return ordered_json{{"Suffix", d.host}};
    case CookieDomain::Kind::NotPresent:
      return "NotPresent";
    case CookieDomain::Kind::Empty:
      return "Empty";
  }
  // Reached only for a kind value outside the four enumerators.
  return "NotPresent";
}

// The one entry of an object used as a tagged value ({"HostOnly": "x"}), or none.
const json* single_entry(const json& value, std::string& tag) {
  // {"HostOnly": "x", "Suffix": "y"} has two entries and is refused, so a tagged value names
  // exactly one kind.
  if (!value.is_object() || value.size() != 1) return nullptr;
  tag = value.begin().key();
  return &value.begin().value();
}

std::optional<CookieDomain> domain_from_json(const json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (s == "NotPresent") return CookieDomain{CookieDomain::Kind::NotPresent, {}};
    if (s == "Empty") return CookieDomain{CookieDomain::Kind::Empty, {}};
    return std::nullopt;
  }
  std::string tag;
  const json* inner = single_entry(value, tag);
  if (!inner || !inner->is_string()) return std::nullopt;
  if (tag == "HostOnly") return CookieDomain{CookieDomain::Kind::HostOnly, inner->get<std::string>()};
  if (tag == "Suffix") return CookieDomain{CookieDomain::Kind::Suffix, inner->get<std::string>()};
  return std::nullopt;
}

// Expiry: an instant, or none for "SessionEnd"; the outer none means a damaged value.
std::optional<std::optional<Instant>> expires_from_json(const json& value) {
  if (value.is_string()) {
    if (value.get_ref<const std::string&>() == "SessionEnd") return std::optional<Instant>{};
    return std::nullopt;
  }
  std::string tag;
  const json* inner = single_entry(value, tag);
  if (!inner || tag != "AtUtc" || !inner->is_string()) return std::nullopt;
  auto at = parse_rfc3339(inner->get_ref<const std::string&>());
  if (!at) return std::nullopt;
  return std::optional<Instant>{*at};
}

constexpr std::array<std::string_view, 4> saved_keys = {"raw_cookie", "path", "domain", "expires"};

std::optional<Cookie> cookie_from_json(const json& element) {
  // Two forms are read: an object, whose members are found by name and whose other members are
  // ignored, and a four-element array in saved_keys order. Anything else leaves the pointers null
  // and is refused.
  const json *raw = nullptr, *path = nullptr, *domain = nullptr, *expires = nullptr;
  if (element.is_object()) {
    auto get = [&](std::string_view key) -> const json* {
      auto it = element.find(key);
      return it == element.end() ? nullptr : &*it;
    };
    raw = get("raw_cookie");
    path = get("path");
    domain = get("domain");
    expires = get("expires");
  } else if (element.is_array() && element.size() == 4) {
    raw = &element[0];
    path = &element[1];
    domain = &element[2];
    expires = &element[3];
  }
  if (!raw || !path || !domain || !expires) return std::nullopt;
  if (!raw->is_string()) return std::nullopt;
  // The raw text is parsed again for name, value and attributes. Path, domain and expiry are then
  // overwritten from the saved fields, so those win over what the text says.
  auto cookie = parse_set_cookie(raw->get_ref<const std::string&>());
  if (!cookie) return std::nullopt;
  if (!path->is_array() || path->size() != 2 || !(*path)[0].is_string() || !(*path)[1].is_boolean())
    return std::nullopt;
  auto d = domain_from_json(*domain);
  auto e = expires_from_json(*expires);
  if (!d || !e) return std::nullopt;
  cookie->path = (*path)[0].get<std::string>();
  cookie->path_from_attr = (*path)[1].get<bool>();
  cookie->domain = std::move(*d);
  cookie->expires = *e;
  return cookie;
}

}  // namespace

ordered_json saved_cookie(const Cookie& c) {
  ordered_json element = ordered_json::object();
  element["raw_cookie"] = raw_cookie(c);
  element["path"] = ordered_json::array({c.path, c.path_from_attr});
  element["domain"] = domain_to_json(c.domain);
  // Dereferences c.expires, so only a cookie whose expiry is set may be passed.
  element["expires"] = ordered_json{{"AtUtc", format_rfc3339(*c.expires)}};
  return element;
}

Result<std::vector<Cookie>> read_saved_cookies(std::string_view text) {
  // The reader keeps only the last of a repeated key, so repeats are caught while parsing: the element's own
  // keys (depth 2) and the keys of its tagged values (depth 3). A member that is not one of the four is not
  // looked into: it is ignored whatever it holds, repeats included.
  bool repeated = false;
  // Set by each depth-2 key and cleared when the next element starts, so keys nested inside an
  // unknown member are not counted.
  bool in_ignored_member = false;
  // There is one key set per open object, pushed at its start and popped at its end, so the same
  // key in sibling objects is not a repeat.
  std::vector<std::set<std::string>> seen;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) seen.emplace_back();
    if (event == json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    // Depth 1 is an element of the top-level array. Clearing here stops an unknown member at the
    // end of one element from hiding the tagged values of a following array-form element, which
    // has no depth-2 key to reset the flag.
    if (depth == 1 &&
        (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start))
      in_ignored_member = false;
    if (event == json::parse_event_t::key && !seen.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (depth == 2)
        in_ignored_member = std::find(saved_keys.begin(), saved_keys.end(), key) == saved_keys.end();
      const bool counted = (depth == 2 || depth == 3) && !in_ignored_member;
      if (counted && !seen.back().insert(key).second) repeated = true;
    }
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value instead of a throw.
  json parsed = json::parse(text.begin(), text.end(), watch, false);
  if (parsed.is_discarded()) return Error{"cookie jar is not valid JSON"};
  // Checked before the type, because the parsed tree no longer shows the dropped duplicate.
  if (repeated) return Error{"cookie jar repeats a key"};
  if (!parsed.is_array()) return Error{"cookie jar is not an array"};

  std::vector<Cookie> cookies;
  for (const auto& element : parsed) {
    auto cookie = cookie_from_json(element);
    if (!cookie) return Error{"cookie jar holds a damaged cookie"};
    cookies.push_back(std::move(*cookie));
  }
  return cookies;
}

}  // namespace quelt
