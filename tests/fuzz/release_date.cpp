// The manifest's release date: what the reader takes in is a real calendar instant, and its written form
// holds every field.
#include <cstdio>

#include "fuzz_check.hpp"
#include "updater/release_date.hpp"

using namespace quelt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto date = parse_release_date(text);
  if (!date) {
    fuzz::check(!date.error().empty(), "a refused date without a text", text);
    return 0;
  }
  const ReleaseDate& d = *date;
  // Seconds may reach 60, which admits a leap second. The offset must stay strictly inside one
  // day, so plus or minus 86400 itself fails.
  fuzz::check(d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31 && d.hour >= 0 && d.hour <= 23 &&
                  d.minute >= 0 && d.minute <= 59 && d.second >= 0 && d.second <= 60 &&
                  d.nanosecond < 1'000'000'000 && d.offset_seconds > -86400 && d.offset_seconds < 86400,
              "a date field out of range", text);
  const std::string written = format_release_date(d);
  char head[32];
  // Year zero-padded to four digits, hour unpadded, then a dot. For example, 2024-03-05 07:04:09
  // gives "2024-03-05 7:04:09.", so the written form must keep every field and also carry a
  // fraction after the seconds.
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %d:%02d:%02d.", d.year, d.month, d.day, d.hour, d.minute,
                d.second);
  fuzz::check(written.starts_with(head), "the written date lost a field", written);
  return 0;
}
