#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "http/cookie_date.hpp"
#include "http/set_cookie.hpp"
#include "lib/result.hpp"

namespace quelt {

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
