// The version readers: what they take in writes back to a text that reads as the same version, and the
// release order is a total order on it.
#include "fuzz_check.hpp"
#include "updater/version.hpp"

using namespace quelt;

// Two versions, one a line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const std::string_view first = fuzz::take_field(text);
  const auto a = parse_version(first);
  const auto b = parse_version_lenient(text);
  if (!a) fuzz::check(!a.error().empty(), "a refused version without a text");
  if (!b) fuzz::check(!b.error().empty(), "a refused version without a text");
  if (a) {
    const auto again = parse_version(a->text());
    fuzz::check(again && *again == *a, "a version's text reads back different", a->text());
    fuzz::check(compare_versions(*a, *a) == std::strong_ordering::equal, "a version unequal to itself", first);
  }
  // The app's own version reader bounds numbers to 64 bits; within that the updater's reader agrees with it.
  if (const auto plain = SemVer::parse(first))
    fuzz::check(a && *a == *plain, "the updater's reader differs from the app's own", first);
  if (a && b) {
    const auto ab = compare_versions(*a, *b), ba = compare_versions(*b, *a);
    fuzz::check(ab == 0 ? ba == 0 : (ab < 0) == (ba > 0), "the release order is not antisymmetric", first);
    fuzz::check((ab == 0) == (*a == *b), "versions ordered equal but not equal", first);
  }
  return 0;
}
