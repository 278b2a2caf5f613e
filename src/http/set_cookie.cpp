/*
 * Parses Set-Cookie values into Cookie records and writes them back in text form. parse_set_cookie
 * takes the name=value pair before the first ';', then walks the attributes; for most of them a
 * later valid value overrides an earlier one, and unknown names are ignored. raw_cookie writes the
 * attributes in a fixed order. visible_ascii_or_tab checks the bytes of a value.
 */
#include "http/set_cookie.hpp"

#include <algorithm>

#include "http/cookie_text.hpp"

namespace quelt {

using cookie_text::iequals;
using cookie_text::is_digit;
using cookie_text::to_lower;
using cookie_text::trim_blanks;


std::optional<Cookie> parse_set_cookie(std::string_view text) {
  std::size_t semi = text.find(';');
  std::string_view pair = text.substr(0, semi);
  std::size_t eq = pair.find('=');
  // A value without '=' in its first part, such as "abc; Path=/", is not a cookie.
  if (eq == std::string_view::npos) return std::nullopt;
  Cookie c;
  c.name = std::string(trim_blanks(pair.substr(0, eq)));
  c.value = std::string(trim_blanks(pair.substr(eq + 1)));
  // "=v" is refused, while "n=" gives a cookie with an empty value.
  if (c.name.empty()) return std::nullopt;

  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
  // semi still holds the first find, so text ending in ';' runs the loop once on an empty
  // attribute that matches nothing. Text without a ';' skips the loop.
  while (!rest.empty() || semi != std::string_view::npos) {
    semi = rest.find(';');
    std::string_view av = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    std::size_t e = av.find('=');
    std::string_view name = trim_blanks(av.substr(0, e));
    std::string_view value = e == std::string_view::npos ? std::string_view{} : trim_blanks(av.substr(e + 1));
    if (iequals(name, "expires")) {
      // A date that does not parse leaves an earlier Expires in place.
      if (auto t = parse_cookie_date(value)) c.expires_attr = clamp_instant(*t);
    } else if (iequals(name, "max-age")) {
      // An optional '-' followed only by digits is accepted; "", "-", "+5" and "1.5" are ignored,
      // and an earlier Max-Age stays.
      bool valid = !value.empty() && (is_digit(value[0]) || value[0] == '-') &&
                   std::all_of(value.begin() + 1, value.end(), is_digit) && value != "-";
      if (valid) {
        // Saturate: anything beyond the representable range is as good as forever.
        std::string_view digits = value[0] == '-' ? value.substr(1) : value;
        while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);  // "0060" is 60
        // More than fifteen significant digits saturate so that stoll cannot overflow. For
        // example, "-0060" becomes digits "60", giving -60.
        std::int64_t n = digits.size() > 15 ? 999'999'999'999'999 : std::stoll(std::string(digits));
        c.max_age = value[0] == '-' ? -n : n;
      }
    } else if (iequals(name, "domain") && !value.empty()) {
      // The last Domain attribute with a value counts ("Domain=" is ignored, as if it were not there). "Domain=."
      // is a value, the empty domain: the cookie stays host-only and its text form carries no Domain.
      if (value.starts_with('.')) value.remove_prefix(1);
      c.domain_attr = value.empty() ? std::nullopt : std::optional<std::string>(to_lower(value));
    } else if (iequals(name, "path")) {
      // Path is kept as given, even when empty.
      c.path_attr = std::string(value);
    } else if (iequals(name, "secure")) {
      c.secure = true;
    } else if (iequals(name, "httponly")) {
      c.http_only = true;
    } else if (iequals(name, "partitioned")) {
      c.partitioned = true;
    } else if (iequals(name, "samesite")) {
      // An unknown SameSite value leaves the earlier setting.
      if (iequals(value, "strict"))
        c.same_site = SameSite::Strict;
      else if (iequals(value, "lax"))
        c.same_site = SameSite::Lax;
      else if (iequals(value, "none"))
        c.same_site = SameSite::None;
    }
    if (semi == std::string_view::npos) break;
  }
  return c;
}

std::string raw_cookie(const Cookie& c) {
  std::string out = c.name + "=" + c.value;
  if (c.http_only) out += "; HttpOnly";
  if (c.same_site) {
    out += "; SameSite=";
    out += *c.same_site == SameSite::Strict ? "Strict" : *c.same_site == SameSite::Lax ? "Lax" : "None";
  }
  // Partitioned is always written with Secure, and SameSite=None also adds Secure, so the text may
  // carry Secure although the cookie did not arrive with it.
  if (c.partitioned) {
    out += "; Partitioned; Secure";
  } else if (c.secure || c.same_site == SameSite::None) {
    out += "; Secure";
  }
  if (c.path_attr) out += "; Path=" + *c.path_attr;
  if (c.domain_attr) out += "; Domain=" + *c.domain_attr;
  // Max-Age is written as stored, saturated or negative.
  if (c.max_age) out += "; Max-Age=" + std::to_string(*c.max_age);
  if (c.expires_attr) out += "; Expires=" + format_http_date(*c.expires_attr);
  return out;
}

// Tab and 0x20 to 0x7E pass, while DEL and bytes from 0x80 up fail. An empty string passes.
bool visible_ascii_or_tab(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b <= 0x7e);
  });
}

}  // namespace quelt
