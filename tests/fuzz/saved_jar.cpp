// The saved form of the jar as "settings.json" may hold it after any edit or damage: it loads or is refused
// with a text, and once loaded it saves into a form that loads back the same.
#include "fuzz_check.hpp"
#include "http/cookie_jar.hpp"

using namespace quelt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const TimePoint now = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};
  const auto jar = CookieJar::from_saved_json(fuzz::as_text(data, size), now);
  if (!jar) {
    fuzz::check(!jar.error().empty(), "a refused jar without a text");
    return 0;
  }
  for (const char* url : {"https://example.com/", "http://127.0.0.1:8080/a/b", "https://a.example.com/x"})
    jar->cookie_header(url, now);
  const std::string saved = jar->to_saved_json(now);
  const auto again = CookieJar::from_saved_json(saved, now);
  fuzz::check(again.ok(), "a loaded jar saves into a form that does not load", saved);
  fuzz::check(again->to_saved_json(now) == saved, "a loaded jar saves into a form that loads different", saved);
  return 0;
}
