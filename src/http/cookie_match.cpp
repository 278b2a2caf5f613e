/*
 * Pure helpers for the cookie rules: a request URL is reduced, through libcurl's URL parser, to a
 * lower-cased scheme and host and a path, and the matchers compare these with a cookie's domain
 * and path.
 */
#include "http/cookie_match.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "http/cookie_text.hpp"

namespace quelt {

using cookie_text::is_digit;
using cookie_text::to_lower;

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

std::optional<CookieRequest> read_cookie_request(std::string_view url) {
  // An embedded NUL would cut the c_str() copy short, so the URL is refused rather than read as
  // its prefix.
  if (url.find('\0') != std::string_view::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> h(curl_url());
  const std::string text(url);
  if (!h || curl_url_set(h.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* value = nullptr;
    // The text libcurl hands back is copied and then released with curl_free; a part libcurl
    // cannot give yields none.
    if (curl_url_get(h.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME);
  auto host = part(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  return CookieRequest{to_lower(*scheme), to_lower(*host), part(CURLUPART_PATH).value_or("/")};
}

bool is_ip_address(std::string_view host) {
  if (!host.empty() && host.front() == '[') return true;
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    std::string_view p = host.substr(i, j - i);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), is_digit) ||
        std::stoi(std::string(p)) > 255)
      return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

bool is_loopback(std::string_view host) {
  return host == "localhost" || host == "[::1]" || (is_ip_address(host) && host.starts_with("127."));
}

bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The suffix must follow a dot: "a.example.com" matches "example.com", but "badexample.com" does
  // not.
  return !is_ip_address(host) && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  if (!request_path.starts_with(cookie_path)) return false;
  // The request path is longer here, so the index is in range: "/docs" matches "/docs/a" but not
  // "/docsx".
  return cookie_path.ends_with('/') || request_path[cookie_path.size()] == '/';
}

std::string default_path(std::string_view uri_path) {
  if (uri_path.empty() || uri_path.front() != '/') return "/";
  // "/a/b" gives "/a", and "/a" gives "/".
  std::size_t last = uri_path.rfind('/');
  if (last == 0) return "/";
  return std::string(uri_path.substr(0, last));
}

bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b <= 0x08 || (b >= 0x0a && b <= 0x1f) || b == 0x7f;
  });
}

}  // namespace quelt
