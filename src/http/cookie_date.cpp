/*
 * Converts cookie instants to and from three text forms. civil splits an instant into calendar
 * fields for the two formatters. make_instant validates fields and builds the instant for both
 * parsers. clamp_instant bounds a value to the range the header defines.
 */
#include "http/cookie_date.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "http/cookie_text.hpp"

namespace quelt {

namespace chr = std::chrono;
using cookie_text::iequals;
using cookie_text::is_digit;

namespace {

std::optional<Instant> make_instant(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  chr::year_month_day ymd{chr::year{y}, chr::month{mo}, chr::day{d}};
  // ok() refuses dates such as February 30; second 60 is refused, so leap seconds do not parse.
  if (!ymd.ok() || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) return std::nullopt;
  return Instant{chr::sys_days{ymd}} + chr::hours{h} + chr::minutes{mi} + chr::seconds{s};
}

struct Civil {
  int year;
  unsigned month, day, weekday;
  long hour, minute, second;
};

Civil civil(Instant t) {
  // floor, not truncation: an instant before 1970 rounds down to the earlier second, so the day
  // and time stay correct.
  auto secs = chr::floor<chr::seconds>(t);
  auto days = chr::floor<chr::days>(secs);
  chr::year_month_day ymd{days};
  chr::hh_mm_ss hms{secs - days};
  return {int(ymd.year()),
          unsigned(ymd.month()),
          unsigned(ymd.day()),
          chr::weekday{days}.c_encoding(),
          long(hms.hours().count()),
          long(hms.minutes().count()),
          long(hms.seconds().count())};
}

constexpr std::array<const char*, 12> month_names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char*, 7> weekday_names = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

Instant clamp_instant(Instant t) {
  return std::clamp(t, earliest_instant, latest_instant);
}



std::string format_http_date(Instant t) {
  Civil c = civil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02ld:%02ld:%02ld GMT", weekday_names[c.weekday], c.day,
                month_names[c.month - 1], c.year, c.hour, c.minute, c.second);
  return buf;
}

std::string format_rfc3339(Instant t) {
  Civil c = civil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

// The cookie-date algorithm of Set-Cookie's Expires: tokens in any order, each field taken once.
std::optional<Instant> parse_cookie_date(std::string_view text) {
  // Delimiters are tab, space through '/', ';' through '@', '[' through '`' and '{' through '~'.
  // Letters, digits, ':' and every other byte form tokens.
  auto is_delimiter = [](unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
           (c >= 0x7b && c <= 0x7e);
  };
  // Leading digits (between min and max of them) followed by nothing or a non-digit.
  auto digits = [](std::string_view s, std::size_t min, std::size_t max, int& value) -> std::size_t {
    // Only the leading digits count; later bytes are ignored, so "12th" gives 12. A run outside
    // min..max gives 0, which callers treat as no match.
    std::size_t n = 0;
    while (n < s.size() && is_digit(s[n])) ++n;
    if (n < min || n > max) return 0;
    value = std::stoi(std::string(s.substr(0, n)));
    return n;
  };
  std::optional<int> hour, minute, second, day, month, year;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_delimiter(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !is_delimiter(static_cast<unsigned char>(text[j]))) ++j;
    std::string_view token = text.substr(i, j - i);
    i = j;
    if (token.empty()) continue;
    int h = 0, m = 0, s = 0;
    // Each token is tried as time, day, month, then year; a kind already filled is skipped. "Sun,
    // 06 Nov 1994 08:49:37 GMT" fills day 06, month Nov, year 1994 and time 08:49:37.
    if (!hour) {
      std::size_t a = digits(token, 1, 2, h);
      if (a && a < token.size() && token[a] == ':') {
        std::string_view rest = token.substr(a + 1);
        std::size_t b = digits(rest, 1, 2, m);
        if (b && b < rest.size() && rest[b] == ':') {
          if (digits(rest.substr(b + 1), 1, 2, s)) {
            hour = h, minute = m, second = s;
            continue;
          }
        }
      }
    }
    int v = 0;
    if (!day && digits(token, 1, 2, v)) {
      day = v;
      continue;
    }
    // Only the first three letters are compared, so "November" also gives 11.
    if (!month && token.size() >= 3) {
      bool found = false;
      for (int k = 0; k < 12 && !found; ++k) {
        if (iequals(token.substr(0, 3), month_names[k])) month = k + 1, found = true;
      }
      if (found) continue;
    }
    if (!year && digits(token, 2, 4, v)) {
      year = v;
      continue;
    }
  }
  if (!hour || !day || !month || !year) return std::nullopt;
  int y = *year;
  // Two-digit years map as 70..99 → 1970..1999 and 0..69 → 2000..2069, so "94" is 1994 and "05" is
  // 2005; three-digit years then fail the 1601 floor.
  if (y >= 70 && y <= 99) y += 1900;
  if (y >= 0 && y <= 69) y += 2000;
  if (y < 1601 || *day < 1 || *day > 31) return std::nullopt;
  return make_instant(y, *month, *day, *hour, *minute, *second);
}

std::optional<Instant> parse_rfc3339(std::string_view s) {
  auto num = [&](std::size_t pos, std::size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (std::size_t k = pos; k < pos + len; ++k) {
      if (!is_digit(s[k])) return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // Fixed positions, "YYYY-MM-DDTHH:MM:SS". The size check guarantees s[19] exists for the
  // fraction and zone read below.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, sec))
    return std::nullopt;
  // The month is range-checked before its unsigned cast; the day's upper bound is left to
  // make_instant.
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  auto at = make_instant(y, unsigned(mo), unsigned(d), h, mi, sec);
  if (!at) return std::nullopt;
  std::size_t i = 19;
  if (s[i] == '.') {
    std::size_t start = ++i;
    chr::microseconds fraction{0};
    // Digits are weighted 10^5, 10^4, and so on, down to 1 µs; from the seventh digit on, scale is
    // 0 and they add nothing. ".5" adds 500000 µs.
    long scale = 100000;
    while (i < s.size() && is_digit(s[i])) {
      fraction += chr::microseconds{(s[i] - '0') * scale};
      scale /= 10;
      ++i;
    }
    if (i == start) return std::nullopt;
    *at += fraction;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return at;
  int oh, om;
  // The offset must be exactly "±HH:MM" and end the text.
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !num(i + 1, 2, oh) || s[i + 3] != ':' ||
      !num(i + 4, 2, om) || oh > 23 || om > 59)
    return std::nullopt;
  chr::minutes offset{oh * 60 + om};
  // A "+" offset is ahead of UTC, so it is subtracted: "09:49:37+01:00" is 08:49:37Z.
  return s[i] == '+' ? *at - offset : *at + offset;
}

}  // namespace quelt
