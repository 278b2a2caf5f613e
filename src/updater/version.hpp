#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace quelt {

// A semantic version: MAJOR.MINOR.PATCH, an optional pre-release part after "-" and an optional build part
// after "+", each a list of dot-separated identifiers.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  // The normalised text: "1.2.3", "1.2.3-beta.1", "1.2.3+build.5".
  std::string text() const;
};

// Strict parsing: no leading zeros in numbers or numeric pre-release identifiers, no empty identifiers, only
// [0-9A-Za-z-] in identifiers, nothing around the text. The error names the fault.
Result<Version> parse_version(std::string_view text);

// The same after dropping every leading "v" (the update manifest writes "v0.2.0").
Result<Version> parse_version_lenient(std::string_view text);

// The release order. Pre-release parts as semantic versioning says; then the build parts, so that versions
// differing only there are not equal: no build part is lowest, otherwise the identifiers compare like
// pre-release identifiers.
std::strong_ordering compare_versions(const Version& a, const Version& b);

inline bool operator==(const Version& a, const Version& b) { return compare_versions(a, b) == 0; }
inline std::strong_ordering operator<=>(const Version& a, const Version& b) { return compare_versions(a, b); }

}  // namespace quelt
