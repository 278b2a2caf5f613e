// The update manifest and the decision on it, for any body: an offer, nothing newer, or an error with a
// text; an offer always names a package.
#include "fuzz_check.hpp"
#include "updater/manifest.hpp"

using namespace quelt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> keys = linux_platform_keys();
  static const SemVer current = *parse_version("0.1.68");
  const std::string_view body = fuzz::as_text(data, size);
  const auto manifest = parse_manifest(body);
  if (!manifest) fuzz::check(!manifest.error().empty(), "a refused manifest without a text");
  const CheckOutcome outcome = decide_update(200, body, current, keys);
  fuzz::check(!(outcome.offer && outcome.error), "an offer with an error", body);
  if (outcome.error) fuzz::check(!outcome.error->empty(), "an error without a text", body);
  if (outcome.offer) {
    fuzz::check(manifest.ok(), "an offer from a manifest that does not read", body);
    fuzz::check(compare_versions(manifest->version, current) > 0, "an offer that is not newer", body);
  }
  return 0;
}
