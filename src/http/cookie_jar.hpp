#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "lib/result.hpp"

namespace quelt {

// A cookie's instants, in microseconds: wide enough for any four-digit year.
using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
// The current moment as callers pass it.
using TimePoint = std::chrono::system_clock::time_point;

inline Instant to_instant(TimePoint t) {
  return std::chrono::floor<std::chrono::microseconds>(t);
}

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

// Dates: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the cookie-date reader of Set-Cookie Expires,
// and RFC 3339 ("1994-11-06T08:49:37Z", offsets and fractions accepted when reading).
std::string format_http_date(Instant t);
std::optional<Instant> parse_cookie_date(std::string_view text);
std::string format_rfc3339(Instant t);
std::optional<Instant> parse_rfc3339(std::string_view text);

// The service's cookies: storage under domain, path and name, intake of Set-Cookie values for a request URL,
// matching for a request URL, and the saved form of "settings.json".
class CookieJar {
 public:
  // Takes in the Set-Cookie values of one response to `url`. Values with bytes other than visible ASCII or
  // tab, values that do not parse, and cookies whose Domain does not cover the host are skipped.
  void set_cookies(std::string_view url, const std::vector<std::string>& values, TimePoint now);
  // Takes in one parsed cookie for `url` by the storage rules; false when refused.
  bool store(std::string_view url, Cookie cookie, TimePoint now);

  // The Cookie header value for a request to `url` ("a=1; b=2"), or none when nothing matches or the
  // header would hold a control byte.
  std::optional<std::string> cookie_header(std::string_view url, TimePoint now) const;

  // Saved form: a compact JSON array of the persistent cookies still valid at `now`.
  std::string to_saved_json(TimePoint now) const;
  // Reads the saved form; a damaged value is an error. Cookies already expired at `now` are dropped; a
  // later element with the same key replaces an earlier one.
  static Result<CookieJar> from_saved_json(std::string_view text, TimePoint now);

  void clear() { cookies_.clear(); }
  std::size_t size() const { return cookies_.size(); }
  std::vector<Cookie> all() const;
  void insert(Cookie cookie);  // as loaded: no rules applied

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // domain, path, name
  std::map<Key, Cookie> cookies_;
};

// The jar shared by the HTTP client's cookie hooks and the application state, behind a reader-writer lock
// held only for work in memory.
class SharedCookieJar {
 public:
  SharedCookieJar() = default;
  explicit SharedCookieJar(CookieJar jar) : jar_(std::move(jar)) {}

  // Hook for a response head to `url` carrying Set-Cookie fields (write lock).
  void set_cookies(std::string_view url, const std::vector<std::string>& values, TimePoint now);
  // Hook for a request or redirect hop to `url` (read lock).
  std::optional<std::string> cookies(std::string_view url, TimePoint now) const;

  void clear();
  std::string to_saved_json(TimePoint now) const;
  CookieJar snapshot() const;

 private:
  mutable std::shared_mutex mutex_;
  CookieJar jar_;
};

}  // namespace quelt
