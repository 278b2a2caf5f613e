#pragma once

#include <string_view>

#include "lib/result.hpp"

namespace quelt {

// Verifies `bytes` against a minisign signature with a minisign public key, both given as the Base64 of
// their whole files (how the configuration and the update manifest carry them). Both signature forms pass:
// "ED" signs the BLAKE2b-512 hash of the bytes, the legacy "Ed" the bytes themselves. The key id is checked
// first, then the signature, then the global signature over the signature and the trusted comment. Every
// malformed input fails with a description; nothing malformed passes.
MaybeError verify_minisign(std::string_view public_key_base64, std::string_view signature_base64,
                           std::string_view bytes);

}  // namespace quelt
