#pragma once

#include <string>
#include <string_view>

namespace quelt {

// The built-in server address.
inline constexpr const char* default_server_url_text = "https://api.quelt.app";
inline std::string default_server_url() {
  return default_server_url_text;
}

// Trims Unicode White_Space at both ends and every trailing "/"; answers that text when it begins "http://"
// or "https://" and parses as an absolute URL, else the default address. The text itself is kept (no
// lower-casing, no added "/").
std::string normalize_server_url(std::string_view url);

// Whether `url` is an absolute URL a browser would accept (host present, no blanks in the host, port
// 0..65535).
bool is_absolute_url(std::string_view url);

}  // namespace quelt
