/*
 * Checks a detached minisign signature with libsodium's Ed25519 verification. The key and the
 * signature each arrive as the Base64 of a whole minisign file. Each file is decoded, split into
 * lines, and its payload line decoded again into fixed-size arrays. verify_minisign then compares
 * the key ids, verifies the signature over the bytes or their BLAKE2b hash, and last verifies the
 * global signature, returning the first failure as text. libsodium is initialised once before any
 * verification.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

namespace quelt {
namespace {

constexpr std::size_t key_id_size = 8;
constexpr std::size_t public_key_size = crypto_sign_PUBLICKEYBYTES;  // 32
constexpr std::size_t signature_size = crypto_sign_BYTES;            // 64

// std::call_once leaves the flag unset when the lambda throws, so a failed initialisation is tried
// again on the next verification.
void init_sodium_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

// The output buffer holds three bytes per four characters plus slack: 56 characters give 45 bytes,
// enough for the 42-byte key payload. Line breaks are skipped, so a whole multi-line file decodes.
// Empty text, a bad character, or decoding that stops before the end all give the same error
// naming `what`.
Result<std::string> decode_base64(std::string_view text, std::string_view what) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (text.empty() ||
      sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), "\r\n",
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Error{"failed to decode " + std::string(what) + ": invalid Base64"};
  }
  out.resize(length);
  return out;
}

// The lines of a minisign file, without their line breaks (a final break is optional; "\r\n" is accepted).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// A string shorter than the prefix compares unequal, so the result is false.
bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

struct PublicKey {
  std::array<unsigned char, key_id_size> id;
  std::array<unsigned char, public_key_size> key;
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, key_id_size> key_id;
  std::array<unsigned char, signature_size> signature;
  std::string trusted_comment;
  std::array<unsigned char, signature_size> global_signature;
};

Result<PublicKey> read_public_key(std::string_view base64) {
  auto file = decode_base64(base64, "the public key");
  if (!file) return Error{file.error()};
  const auto lines = lines_of(*file);
  // A key file has exactly two lines: the untrusted comment and the Base64 payload.
  if (lines.size() != 2 || !starts_with(lines[0], "untrusted comment: ")) {
    return Error{"invalid public key: not a minisign public key file"};
  }
  auto raw = decode_base64(lines[1], "the public key");
  if (!raw) return Error{raw.error()};
  // The payload is 42 bytes: a two-byte algorithm tag, an 8-byte key id, then the 32-byte Ed25519
  // key.
  if (raw->size() != 2 + key_id_size + public_key_size) return Error{"invalid public key: wrong length"};
  if (raw->compare(0, 2, "Ed") != 0) return Error{"invalid public key: unsupported signature algorithm"};
  PublicKey key;
  std::copy_n(raw->begin() + 2, key_id_size, key.id.begin());
  std::copy_n(raw->begin() + 2 + key_id_size, public_key_size, key.key.begin());
  return key;
}

Result<Signature> read_signature(std::string_view base64) {
  auto file = decode_base64(base64, "the signature");
  if (!file) return Error{file.error()};
  const auto lines = lines_of(*file);
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  // A signature file has four lines: the untrusted comment, the signature payload, the trusted
  // comment and the global signature.
  if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment: ") || !starts_with(lines[2], trusted_prefix)) {
    return Error{"invalid signature: not a minisign signature file"};
  }
  auto raw = decode_base64(lines[1], "the signature");
  if (!raw) return Error{raw.error()};
  if (raw->size() != 2 + key_id_size + signature_size) return Error{"invalid signature: wrong length"};
  Signature sig;
  // "ED" marks a signature over the hash of the data and "Ed" one over the data itself; any other
  // tag is refused.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return Error{"invalid signature: unsupported signature algorithm"};
  }
  std::copy_n(raw->begin() + 2, key_id_size, sig.key_id.begin());
  std::copy_n(raw->begin() + 2 + key_id_size, signature_size, sig.signature.begin());
  // Only the text after the prefix is kept, and the global signature covers exactly this text.
  sig.trusted_comment = lines[2].substr(trusted_prefix.size());
  auto global = decode_base64(lines[3], "the global signature");
  if (!global) return Error{global.error()};
  if (global->size() != signature_size) return Error{"invalid signature: wrong global signature length"};
  std::copy_n(global->begin(), signature_size, sig.global_signature.begin());
  return sig;
}

}  // namespace

MaybeError verify_minisign(std::string_view public_key_base64, std::string_view signature_base64,
                           std::string_view bytes) {
  init_sodium_once();
  auto key = read_public_key(public_key_base64);
  if (!key) return key.error();
  auto sig = read_signature(signature_base64);
  if (!sig) return sig.error();
  // A key id mismatch is reported before any cryptographic check runs.
  if (sig->key_id != key->id) return "The signature was created with a different key than the one provided";

  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int verified;
  if (sig->prehashed) {
    // crypto_generichash with its 64-byte maximum output and no key is BLAKE2b-512, the hash the
    // prehashed form signs.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash;
    crypto_generichash(hash.data(), hash.size(), data, bytes.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig->signature.data(), hash.data(), hash.size(), key->key.data());
  } else {
    verified = crypto_sign_verify_detached(sig->signature.data(), data, bytes.size(), key->key.data());
  }
  if (verified != 0) return "The signature verification failed";

  // The global signature covers the 64 raw signature bytes followed by the trusted comment text,
  // so changing the comment makes this check fail.
  std::string global(sig->signature.begin(), sig->signature.end());
  global += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key->key.data()) != 0) {
    return "The trusted comment verification failed";
  }
  return std::nullopt;
}

}  // namespace quelt
