// The two date readers of the jar: whatever they take in, the form the jar writes reads back to the same
// instant.
#include "fuzz_check.hpp"
#include "http/cookie_date.hpp"

using namespace quelt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto t = parse_cookie_date(text)) {
    fuzz::check(*t >= earliest_instant && *t <= latest_instant, "a cookie date outside the kept years", text);
    const std::string written = format_http_date(*t);
    fuzz::check(parse_cookie_date(written) == t, "a cookie date that does not read back", written);
  }
  if (auto t = parse_rfc3339(text)) {
    const std::string written = format_rfc3339(*t);
    fuzz::check(parse_rfc3339(written) == std::chrono::floor<std::chrono::seconds>(*t),
                "an RFC 3339 date that does not read back", written);
  }
  return 0;
}
