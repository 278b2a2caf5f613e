// The signature check over any key, signature and bytes: every malformed input fails with a description,
// and nothing passes against the app's own key without its secret half.
#include "configuration/app_config.hpp"
#include "fuzz_check.hpp"
#include "updater/minisign.hpp"

using namespace quelt;

// Lines: the key's Base64, the signature's Base64, then the signed bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string app_key = updater_settings(app_configuration()).pubkey;
  std::string_view text = fuzz::as_text(data, size);
  const std::string_view key = fuzz::take_field(text);
  const std::string_view signature = fuzz::take_field(text);
  if (auto error = verify_minisign(key, signature, text)) fuzz::check(!error->empty(), "a failure without a text");
  const auto forged = verify_minisign(app_key, signature, text);
  fuzz::check(forged.has_value() && !forged->empty(), "a signature passed against the app's key", signature);
  return 0;
}
