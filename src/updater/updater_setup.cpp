#include "updater/updater_setup.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "http/url.hpp"
#include "lib/app.hpp"
#include "lib/files.hpp"

namespace quelt {
namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

}  // namespace

bool is_loopback_url(const std::string& url) {
  const UrlResult parsed = parse_url(url);
  if (!parsed.url) return false;
  const std::string& host = parsed.url->host;
  if (host == "localhost" || host == "::1") return true;
  // An IPv4 literal in 127.0.0.0/8; a name such as "127.example.com" is not loopback.
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

UpdaterSetup updater_settings_for(App& app) {
  UpdaterSetup s;
  s.endpoints = app.updater_settings().endpoints;
  s.pubkey = app.updater_settings().pubkey;
  s.current_version = app.package().version.text();

  if (const char* endpoint = env("QUELT_UPDATE_ENDPOINT")) {
    if (is_loopback_url(endpoint)) {
      s.endpoints = {endpoint};
    } else {
      std::fprintf(stderr, "quelt: QUELT_UPDATE_ENDPOINT ignored: only a loopback address may replace the endpoint\n");
    }
  }
  if (app.automation()) {
    if (const char* key = env("QUELT_UPDATE_PUBKEY")) s.pubkey = key;
    if (const char* ca = env("QUELT_UPDATE_CA_FILE")) {
      s.ca_pem = read_file_bytes(ca).bytes;
    }
  }
  s.target = running_executable();
  return s;
}

const std::filesystem::path& running_executable() {
  // Read once: after an install has renamed a new file over it, the link names the old file "(deleted)".
  static const std::filesystem::path exe = [] {
    std::error_code ec;
    auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : link;
  }();
  return exe;
}

}  // namespace quelt
