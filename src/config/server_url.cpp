/*
 * Normalizes the server address the user enters. It trims Unicode white space at both ends with a
 * small UTF-8 decoder and strips trailing slashes. It then requires an http or https prefix and a
 * successful libcurl parse, plus its own host checks: no blanks or reserved characters, and IPv4
 * rules for a host that ends in a number. Any failed step yields the default address, never an
 * error.
 */
#include "config/server_url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace quelt {
namespace {

// The code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Length of the UTF-8 sequence starting with `lead`, 0 when `lead` cannot start one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  return 0;
}

// Expects exactly one sequence of the size its lead byte names, and does not check the
// continuation bytes. For example, "\xC2\xA0" gives (0x02<<6)|0x20 = 0xA0, the no-break space.
char32_t decode(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (s.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3:
      return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    case 4:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
  return 0xfffd;
}

// The code point at the start of `s` and its length (0 when not valid UTF-8 there).
std::size_t leading_space(std::string_view s) {
  // Needs a non-empty s; a sequence cut short by the end of s counts as not white space, which
  // stops trimming.
  std::size_t n = sequence_length(static_cast<unsigned char>(s[0]));
  if (n == 0 || n > s.size()) return 0;
  return is_white_space(decode(s.substr(0, n))) ? n : 0;
}

std::size_t trailing_space(std::string_view s) {
  // Steps back over at most three continuation bytes to the lead byte. For "x\xE3\x80\x80" start
  // moves 3→2→1, and the three-byte U+3000 is found.
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
  std::size_t n = sequence_length(static_cast<unsigned char>(s[start]));
  // The lead byte must announce exactly the bytes up to the end, else the tail is not one whole
  // character.
  if (n != s.size() - start) return 0;
  return is_white_space(decode(s.substr(start))) ? n : 0;
}

std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = leading_space(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = trailing_space(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// The URL Standard's number of an IPv4 address part: "0x" hex, a leading "0" octal, else decimal. Saturates
// far above any valid value, so a long part cannot overflow.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x1F" is hex and "017" is octal. A lone "0" stays decimal, and a bare "0x" reads as 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16, part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8, part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    // 99 marks a non-digit; it exceeds every radix, so the check below refuses it.
    const unsigned digit = c >= '0' && c <= '9'   ? unsigned(c - '0')
                           : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                           : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                                  : 99;
    if (digit >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// One trailing empty label is dropped ("a.b." gives a, b). A host "" still yields one empty part,
// so the result is never empty.
std::vector<std::string_view> host_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// A host whose last label is a number must be an IPv4 address: "1.2.3.256" or "foo.09" is no URL.
bool numeric_host_is_valid(std::string_view host) {
  const auto parts = host_parts(host);
  const std::string_view last = parts.back();
  // "09" counts as a number here but fails ipv4_number as octal, so "foo.09" is refused.
  const bool ends_in_number =
      (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) ||
      ipv4_number(last).has_value();
  if (!ends_in_number) return true;
  if (parts.size() > 4) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto number = ipv4_number(parts[i]);
    if (!number) return false;
    const std::uint64_t limit = i + 1 < parts.size() ? 256 : std::uint64_t{1} << (8 * (5 - parts.size()));
    if (*number >= limit) return false;
  }
  return true;
}

// Lets unique_ptr release the handle through curl_url_cleanup on every return path.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

bool is_absolute_url(std::string_view url) {
  // A NUL would cut the C string handed to curl short, so part of the URL would go unchecked.
  if (url.find('\0') != std::string_view::npos) return false;
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return false;
  // Blanks are allowed in the path (a browser encodes them) but checked in the host below.
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) return false;
  char* host = nullptr;
  // Strings from curl_url_get belong to curl and are released with curl_free, so h keeps a copy.
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return false;
  const std::string h(host);
  curl_free(host);
  if (h.empty()) return false;
  // A bracketed IPv6 literal is left to curl's parse; the character and IPv4 checks do not apply
  // to it.
  if (h.front() == '[') return true;
  return h.find_first_of(" \t\r\n#%/:<>?@[\\]^|") == std::string::npos && numeric_host_is_valid(h);
}

std::string normalize_server_url(std::string_view url) {
  std::string_view s = trim_white_space(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return default_server_url();
  if (!s.starts_with("http://") && !s.starts_with("https://")) return default_server_url();
  if (!is_absolute_url(s)) return default_server_url();
  return std::string(s);
}

}  // namespace quelt
