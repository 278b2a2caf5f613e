#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/cookie_date.hpp"

namespace quelt {

enum class SameSite { Strict, Lax, None };

// Which hosts a cookie applies to. NotPresent and Empty only come from a saved jar and match nothing.
struct CookieDomain {
  enum class Kind { HostOnly, Suffix, NotPresent, Empty };
  Kind kind = Kind::NotPresent;
  std::string host;  // lower case; for HostOnly and Suffix

  bool operator==(const CookieDomain&) const = default;
};

// One cookie: what it arrived with (name, value, attributes) and the jar's judgement of it (domain, path,
// expiry), which matching uses.
struct Cookie {
  std::string name;
  std::string value;

  // Attributes as received.
  bool http_only = false;
  std::optional<SameSite> same_site;
  bool partitioned = false;
  bool secure = false;
  std::optional<std::string> path_attr;
  std::optional<std::string> domain_attr;  // without a leading "."
  std::optional<std::int64_t> max_age;     // seconds
  std::optional<Instant> expires_attr;

  // Judgement.
  CookieDomain domain;
  std::string path;
  bool path_from_attr = false;
  std::optional<Instant> expires;  // none: ends with the session

  bool expired_at(Instant now) const { return expires && *expires <= now; }
};

// A parsed Set-Cookie value: the name=value pair and its attributes, no judgement yet. None when the first
// part has no "=" or an empty name.
std::optional<Cookie> parse_set_cookie(std::string_view text);

// The Set-Cookie text form of a cookie ("a=1; HttpOnly; SameSite=Lax; Secure; Path=/; ...").
std::string raw_cookie(const Cookie& cookie);

// Only visible ASCII and tab may arrive in a Set-Cookie value the jar takes in.
bool visible_ascii_or_tab(std::string_view s);

}  // namespace quelt
