/*
 * Makes minisign key pairs and signatures by running the minisign command through the shell, and
 * converts between bytes and standard Base64 with libsodium. make_minisign_keys creates a
 * temporary folder, records it in a process-wide list, and generates an unencrypted pair there.
 * That list's static destructor removes every recorded folder at exit. sign writes the payload to
 * a numbered file beside the key, signs it, and reads the signature file back as Base64 before
 * deleting both files. A failing command throws.
 */
#include "support/minisign_keys.hpp"

#include <sodium.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace quelt::test {
namespace {

std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void run(const std::string& command) {
  // Output is discarded and input comes from /dev/null, so a command that would prompt sees end of
  // input. A nonzero status throws with the command text.
  if (std::system(("(" + command + ") >/dev/null 2>&1 </dev/null").c_str()) != 0) {
    throw std::runtime_error("minisign keys: the command failed: " + command);
  }
}

// The key folders made in this process, removed when it exits.
struct Folders {
  std::mutex mutex;
  std::vector<std::string> made;
  ~Folders() {
    std::error_code ignored;
    for (const auto& folder : made) std::filesystem::remove_all(folder, ignored);
  }
};
Folders& folders() {
  // A function-local static, built on first use and destroyed at process exit, when the folders
  // are removed.
  static Folders all;
  return all;
}

}  // namespace

std::string base64(std::string_view bytes) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium");
  // The length includes the terminating NUL that sodium_bin2base64 writes; the resize below drops
  // it. Three bytes give a length of 5 and a 4-character result.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string unbase64(std::string_view text) {
  // The decoded bytes never outnumber the text's characters, so this size is enough; `length` then
  // gives the real count.
  std::string out(text.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    throw std::runtime_error("unbase64: invalid input");
  }
  out.resize(length);
  return out;
}

MinisignKeys make_minisign_keys() {
  // mkdtemp fills in the X characters in place.
  char pattern[] = "/tmp/quelt-minisign-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("minisign keys: no temporary folder");
  MinisignKeys keys;
  keys.folder = pattern;
  {
    std::lock_guard lock(folders().mutex);
    folders().made.push_back(keys.folder);
  }
  run("cd '" + keys.folder + "' && minisign -G -W -p key.pub -s key.sec");
  keys.public_key = base64(slurp(keys.folder + "/key.pub"));
  return keys;
}

std::string MinisignKeys::sign(std::string_view bytes, bool legacy, const std::string& trusted_comment) const {
  // The atomic counter gives concurrent calls distinct payload file names.
  static std::atomic<int> counter{0};
  const std::string name = folder + "/payload-" + std::to_string(counter++);
  std::ofstream(name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + folder + "/key.sec' -m '" + name + "' -x '" +
      name + ".sig' -t '" + trusted_comment + "'");
  const std::string signature = base64(slurp(name + ".sig"));
  std::remove(name.c_str());
  std::remove((name + ".sig").c_str());
  return signature;
}

}  // namespace quelt::test
