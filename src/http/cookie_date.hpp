#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quelt {

// A cookie's instants, in microseconds: wide enough for any four-digit year.
using Instant = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
// The current moment as callers pass it.
using TimePoint = std::chrono::system_clock::time_point;

inline Instant to_instant(TimePoint t) {
  return std::chrono::floor<std::chrono::microseconds>(t);
}

// Instants are kept between the first year of the Gregorian cookie dates and the last four-digit year.
inline constexpr Instant earliest_instant{std::chrono::sys_days{std::chrono::year{1601} / 1 / 1}};
inline constexpr Instant latest_instant =
    Instant{std::chrono::sys_days{std::chrono::year{9999} / 12 / 31}} + std::chrono::hours{23} +
    std::chrono::minutes{59} + std::chrono::seconds{59};
Instant clamp_instant(Instant t);

// Dates: IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the cookie-date reader of Set-Cookie Expires,
// and RFC 3339 ("1994-11-06T08:49:37Z", offsets and fractions accepted when reading).
std::string format_http_date(Instant t);
std::optional<Instant> parse_cookie_date(std::string_view text);
std::string format_rfc3339(Instant t);
std::optional<Instant> parse_rfc3339(std::string_view text);

}  // namespace quelt
