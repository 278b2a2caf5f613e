// The package verifier against signatures made by the minisign command with keys made at test time.
#include <gtest/gtest.h>

#include "support/minisign_keys.hpp"
#include "updater/minisign.hpp"

namespace quelt {
namespace {

using test::base64;
using test::unbase64;

// Key generation runs once for the suite. A second key pair supplies a valid key that did not make
// the signatures.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new test::MinisignKeys(test::make_minisign_keys());
    other_ = new test::MinisignKeys(test::make_minisign_keys());
  }
  static test::MinisignKeys* keys_;
  static test::MinisignKeys* other_;
  // The explicit length keeps the embedded zero byte. The 17 visible bytes plus the literal's
  // terminating zero make 18.
  const std::string bytes_ = std::string("package \x00\x01\xff bytes", 18);
};
test::MinisignKeys* Minisign::keys_ = nullptr;
test::MinisignKeys* Minisign::other_ = nullptr;

// The signature file with one of its lines replaced.
std::string with_line(const std::string& signature_b64, int index, const std::string& line) {
  // The signature arrives Base64-encoded as a whole file. It is decoded, split on newlines, and
  // rebuilt with a newline after each line, then re-encoded. at throws if the index is past the
  // last line.
  std::string text = unbase64(signature_b64);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base64(out);
}

// nullopt means the check passed. The cases are the prehashed form, the legacy form (the second
// argument true) and an empty message.
TEST_F(Minisign, BothSignatureFormsPass) {
  EXPECT_EQ(verify_minisign(keys_->public_key, keys_->sign(bytes_), bytes_), std::nullopt);
  EXPECT_EQ(verify_minisign(keys_->public_key, keys_->sign(bytes_, true), bytes_), std::nullopt);
  EXPECT_EQ(verify_minisign(keys_->public_key, keys_->sign(""), ""), std::nullopt);
}

TEST_F(Minisign, EveryFaultFailsWithADescription) {
  const std::string prehashed = keys_->sign(bytes_);
  const std::string legacy = keys_->sign(bytes_, true);
  std::string changed = bytes_;
  // Flipping the low bit of one byte must break both signature forms.
  changed[3] ^= 1;
  // Returns the index-th line of the decoded file, without its newline.
  const auto raw_line = [&](const std::string& sig, int index) {
    std::string text = unbase64(sig);
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    return text.substr(start, text.find('\n', start) - start);
  };
  // The signature line with its algorithm bytes replaced.
  std::string unknown_alg = unbase64(raw_line(prehashed, 1));
  unknown_alg[0] = 'X';
  // Keeps the key file's first line but cuts the decoded key line to 30 bytes, which must be
  // refused as the wrong length.
  std::string short_key = unbase64(keys_->public_key);
  short_key = short_key.substr(0, short_key.find('\n') + 1) +
              base64(unbase64(raw_line(keys_->public_key, 1)).substr(0, 30)) + "\n";

  const struct {
    const char* name;
    std::string key, signature, bytes, error;
  } cases[] = {
      {"changed byte, prehashed", keys_->public_key, prehashed, changed, "The signature verification failed"},
      {"changed byte, legacy", keys_->public_key, legacy, changed, "The signature verification failed"},
      {"another key", other_->public_key, prehashed, bytes_,
       "The signature was created with a different key than the one provided"},
      {"edited trusted comment", keys_->public_key, with_line(prehashed, 2, "trusted comment: edited"), bytes_,
       "The trusted comment verification failed"},
      {"bad Base64 signature", keys_->public_key, "not*base64", bytes_,
       "failed to decode the signature: invalid Base64"},
      {"bad Base64 key", "%%%", prehashed, bytes_, "failed to decode the public key: invalid Base64"},
      {"unknown algorithm", keys_->public_key, with_line(prehashed, 1, base64(unknown_alg)), bytes_,
       "invalid signature: unsupported signature algorithm"},
      {"short key", base64(short_key), prehashed, bytes_, "invalid public key: wrong length"},
      {"key is a signature", prehashed, prehashed, bytes_, "invalid public key: not a minisign public key file"},
      {"signature missing lines", keys_->public_key, base64(unbase64(prehashed).substr(0, 60)), bytes_,
       "invalid signature: not a minisign signature file"},
      {"empty signature", keys_->public_key, "", bytes_, "failed to decode the signature: invalid Base64"},
  };
  // Each fault must produce exactly its own message, so one check cannot hide another.
  for (const auto& c : cases) {
    EXPECT_EQ(verify_minisign(c.key, c.signature, c.bytes), c.error) << c.name;
  }
}

}  // namespace
}  // namespace quelt
