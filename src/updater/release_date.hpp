#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.hpp"

namespace quelt {

// An RFC 3339 date-time kept with the offset it was written with.
struct ReleaseDate {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  int offset_seconds = 0;  // east of UTC is positive
};

// Parses "2024-05-06T07:08:09Z", "2025-01-15T18:30:00.250+08:00" and the like. The error names the fault.
Result<ReleaseDate> parse_release_date(std::string_view text);

// "2024-05-06 7:08:09.0 +00:00:00": hour without a leading zero, the fraction's nanoseconds without trailing
// zeros (at least one digit), the offset as signed hours, minutes and seconds.
std::string format_release_date(const ReleaseDate& date);

}  // namespace quelt
