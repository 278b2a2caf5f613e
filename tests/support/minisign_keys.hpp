#pragma once

#include <string>
#include <string_view>

// A minisign key pair made with the minisign command in a fresh temporary folder, and signatures made with
// it, all as the Base64 of their whole files (the form the configuration and the update manifest carry).
namespace quelt::test {

struct MinisignKeys {
  std::string folder;
  std::string public_key;  // Base64 of the public key file

  // Signs `bytes`: the prehashed form by default, the legacy one when asked.
  std::string sign(std::string_view bytes, bool legacy = false, const std::string& trusted_comment = "test") const;
};
MinisignKeys make_minisign_keys();

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

}  // namespace quelt::test
