#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"
#include "updater/version.hpp"

namespace quelt {

// One package of the update manifest: where it is and its signature (Base64 of a minisign signature file).
struct PlatformEntry {
  std::string url;
  std::string signature;
};

// The update manifest the endpoint serves, as read.
struct Manifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // formatted for UpdateInfo
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> fallback;  // the top-level url and signature, used without "platforms"
};

// Reads a manifest body. Errors are the reader's descriptions ("missing field `version`", "invalid value for
// `pub_date`: …", "the `url` field was not set on the updater response", …).
Result<Manifest> parse_manifest(std::string_view body);

// The first of `keys` with an entry; without "platforms" the top-level url and signature serve every key.
// Error: "None of the fallback platforms `[\"a\", \"b\"]` were found in the response `platforms` object".
Result<PlatformEntry> select_platform(const Manifest& manifest, const std::vector<std::string>& keys);

// This build's platform keys, best first: "linux-<arch>-bin" (our package is the executable itself), then
// "linux-<arch>", the architecture from the compile target.
std::vector<std::string> linux_platform_keys();

// An update on offer: the version's normalised text, date and notes as the manifest gives them, the package.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  PlatformEntry package;
};

// What one answer of the endpoint means. No offer and no error: no newer version.
struct CheckOutcome {
  std::optional<UpdateOffer> offer;
  std::optional<std::string> error;
};

// Decides on the endpoint's answer: 204 is no newer version (the body is not read), another 2xx is read as a
// manifest, the platform entry is selected (whatever the version), then the versions are compared.
CheckOutcome decide_update(int status, std::string_view body, const SemVer& current,
                           const std::vector<std::string>& keys);

}  // namespace quelt
