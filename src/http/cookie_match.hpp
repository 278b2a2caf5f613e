#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelt {

// The parts of a request URL that cookie rules look at.
struct CookieRequest {
  std::string scheme;  // lower case
  std::string host;    // lower case; IPv6 in brackets
  std::string path;
};

// None for a URL that does not parse or has no host.
std::optional<CookieRequest> read_cookie_request(std::string_view url);

bool is_ip_address(std::string_view host);
// Loopback hosts count as a secure channel.
bool is_loopback(std::string_view host);
// `host` is `domain` or ends with "." + `domain` (never for an IP address).
bool domain_matches(std::string_view host, std::string_view domain);
bool path_matches(std::string_view request_path, std::string_view cookie_path);
// The directory of a request path, the path a cookie without a Path attribute gets.
std::string default_path(std::string_view uri_path);
// A control byte but tab, which no Cookie header may carry.
bool has_control_byte(std::string_view s);

}  // namespace quelt
