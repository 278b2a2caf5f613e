// Set-Cookie intake for any response: what the jar takes in gives a Cookie header a request can carry, and
// its saved form reads back to the same jar.
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "http/cookie_jar.hpp"

using namespace quelt;

namespace {

const TimePoint now = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};

// The attributes a Set-Cookie text carries, as its own text form keeps them.
void check_text_form(std::string_view value) {
  const auto cookie = parse_set_cookie(value);
  if (!cookie) return;
  const std::string written = raw_cookie(*cookie);
  const auto again = parse_set_cookie(written);
  fuzz::check(again.has_value(), "a cookie's text form does not parse", written);
  fuzz::check(again->name == cookie->name && again->value == cookie->value &&
                  again->http_only == cookie->http_only && again->same_site == cookie->same_site &&
                  again->path_attr == cookie->path_attr && again->max_age == cookie->max_age &&
                  again->expires_attr == cookie->expires_attr,
              "a cookie's text form reads back different", written);
}

}  // namespace

// The first line is the request URL, each further line one Set-Cookie value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const std::string url(fuzz::take_field(text));
  std::vector<std::string> values;
  while (!text.empty()) values.emplace_back(fuzz::take_field(text));
  for (const auto& value : values) check_text_form(value);

  CookieJar jar;
  jar.set_cookies(url, values, now);
  if (auto header = jar.cookie_header(url, now)) {
    for (char c : *header) {
      const auto b = static_cast<unsigned char>(c);
      fuzz::check(b == '\t' || (b >= 0x20 && b != 0x7f), "a Cookie header with a control byte", *header);
    }
  }
  const std::string saved = jar.to_saved_json(now);
  const auto loaded = CookieJar::from_saved_json(saved, now);
  fuzz::check(loaded.ok(), "the jar's saved form does not load", saved);
  fuzz::check(loaded->to_saved_json(now) == saved, "the jar's saved form loads different", saved);
  return 0;
}
