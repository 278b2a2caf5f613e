#include "http/cookie_jar.hpp"

#include <mutex>

#include "http/cookie_match.hpp"
#include "http/cookie_saved.hpp"
#include "http/utf8.hpp"

// The jar ties the cookie pieces together: intake (set_cookie), dates (cookie_date), matching (cookie_match)
// and the saved form (cookie_saved).
namespace quelt {

namespace chr = std::chrono;

void CookieJar::set_cookies(std::string_view url, const std::vector<std::string>& values, TimePoint now) {
  for (const auto& value : values) {
    if (!visible_ascii_or_tab(value)) continue;
    if (auto cookie = parse_set_cookie(value)) store(url, std::move(*cookie), now);
  }
}

bool CookieJar::store(std::string_view url, Cookie c, TimePoint now_point) {
  auto request = read_cookie_request(url);
  if (!request) return false;
  const Instant now = to_instant(now_point);

  if (c.max_age) {
    // Compared in seconds first: a large Max-Age added to `now` in microseconds would overflow.
    const auto seconds_left = chr::floor<chr::seconds>(latest_instant - now).count();
    c.expires = *c.max_age <= 0              ? earliest_instant
                : *c.max_age >= seconds_left ? latest_instant
                                             : now + chr::seconds{*c.max_age};
  } else if (c.expires_attr) {
    c.expires = c.expires_attr;
  } else {
    c.expires.reset();
  }

  if (c.domain_attr && !c.domain_attr->empty()) {
    if (!domain_matches(request->host, *c.domain_attr)) return false;
    c.domain = {CookieDomain::Kind::Suffix, *c.domain_attr};
  } else {
    c.domain = {CookieDomain::Kind::HostOnly, request->host};
  }

  if (c.path_attr && c.path_attr->starts_with('/')) {
    c.path = *c.path_attr;
    c.path_from_attr = true;
  } else {
    c.path = default_path(request->path);
    c.path_from_attr = false;
  }

  Key key{c.domain.host, c.path, c.name};
  if (c.expired_at(now)) {
    // An expired cookie removes the stored one of the same key and is not kept itself.
    cookies_.erase(key);
    return false;
  }
  cookies_[std::move(key)] = std::move(c);
  return true;
}

std::optional<std::string> CookieJar::cookie_header(std::string_view url, TimePoint now_point) const {
  auto request = read_cookie_request(url);
  if (!request) return std::nullopt;
  const Instant now = to_instant(now_point);
  const bool http = request->scheme == "http" || request->scheme == "https";
  const bool secure_channel = request->scheme == "https" || is_loopback(request->host);

  std::string header;
  for (const auto& [key, c] : cookies_) {
    switch (c.domain.kind) {
      case CookieDomain::Kind::HostOnly:
        if (request->host != c.domain.host) continue;
        break;
      case CookieDomain::Kind::Suffix:
        if (!domain_matches(request->host, c.domain.host)) continue;
        break;
      default:
        continue;
    }
    if (!path_matches(request->path, c.path) || c.expired_at(now)) continue;
    if (c.secure && !secure_channel) continue;
    if (c.http_only && !http) continue;
    if (!header.empty()) header += "; ";
    header += c.name + "=" + c.value;
  }
  // A header with a control byte would be refused by the transport; the request goes without one.
  if (header.empty() || has_control_byte(header)) return std::nullopt;
  return header;
}

namespace {

bool is_text(std::string_view s) {
  return utf8_complete_prefix(s) == s.size();
}

}  // namespace

std::string CookieJar::to_saved_json(TimePoint now_point) const {
  const Instant now = to_instant(now_point);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& [key, c] : cookies_) {
    if (!c.expires || c.expired_at(now)) continue;
    // A host or path that is not UTF-8 (a raw byte in an address) would come back altered and match nothing:
    // such a cookie lasts for the session only.
    if (!is_text(c.domain.host) || !is_text(c.path)) continue;
    out.push_back(saved_cookie(c));
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<CookieJar> CookieJar::from_saved_json(std::string_view text, TimePoint now_point) {
  auto cookies = read_saved_cookies(text);
  if (!cookies) return Error{cookies.error()};
  const Instant now = to_instant(now_point);
  CookieJar jar;
  for (auto& cookie : *cookies) {
    if (cookie.expired_at(now)) continue;
    jar.insert(std::move(cookie));
  }
  return jar;
}

void CookieJar::insert(Cookie cookie) {
  Key key{cookie.domain.host, cookie.path, cookie.name};
  cookies_[std::move(key)] = std::move(cookie);
}

std::vector<Cookie> CookieJar::all() const {
  std::vector<Cookie> out;
  for (const auto& [key, c] : cookies_) out.push_back(c);
  return out;
}

// ---- shared ----

void SharedCookieJar::set_cookies(std::string_view url, const std::vector<std::string>& values,
                                  TimePoint now) {
  std::unique_lock lock(mutex_);
  jar_.set_cookies(url, values, now);
}

std::optional<std::string> SharedCookieJar::cookies(std::string_view url, TimePoint now) const {
  std::shared_lock lock(mutex_);
  return jar_.cookie_header(url, now);
}

void SharedCookieJar::clear() {
  std::unique_lock lock(mutex_);
  jar_.clear();
}

std::string SharedCookieJar::to_saved_json(TimePoint now) const {
  std::shared_lock lock(mutex_);
  return jar_.to_saved_json(now);
}

CookieJar SharedCookieJar::snapshot() const {
  std::shared_lock lock(mutex_);
  return jar_;
}

}  // namespace quelt
