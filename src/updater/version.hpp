#pragma once

#include <compare>
#include <string_view>

#include "configuration/semver.hpp"
#include "lib/result.hpp"

namespace quelt {

// Reads a semantic version as SemVer::parse does, but names the fault: no leading zeros in numbers or numeric
// pre-release identifiers, no empty identifiers, only [0-9A-Za-z-] in identifiers, nothing around the text.
Result<SemVer> parse_version(std::string_view text);

// The same after dropping every leading "v" (the update manifest writes "v0.2.0").
Result<SemVer> parse_version_lenient(std::string_view text);

// The order of releases for the updater: SemVer's precedence, then the build parts, so that versions differing
// only there are not equal: no build part is lowest, otherwise the identifiers compare like pre-release
// identifiers (numbers by value, before other identifiers; fewer identifiers first).
std::strong_ordering compare_versions(const SemVer& a, const SemVer& b);

}  // namespace quelt
