#pragma once

#include <optional>
#include <string>
#include <string_view>

// Absolute http(s) addresses as the client sends them.
namespace quelt {

struct Url {
  std::string text;    // the address as it goes on the wire (percent-encoded where needed)
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets for IPv6
  std::string port;    // explicit or the scheme's default
};

enum class UrlFault { unparsable, no_host, bad_scheme };

struct UrlResult {
  std::optional<Url> url;
  UrlFault fault = UrlFault::unparsable;
};

// Parses an absolute address. Bytes that may not stand in an address (controls, blanks, non-ASCII) are
// percent-encoded first, as browsers do.
UrlResult parse_url(std::string_view text);

// The target of a redirect: `location` read relative to `base`.
UrlResult resolve_location(const Url& base, std::string_view location);

}  // namespace quelt
