#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelt {

// A semantic version "MAJOR.MINOR.PATCH[-PRE][+BUILD]", read strictly: no "v", no blanks, no leading zeros in
// numbers or numeric pre-release parts, no empty parts, numbers that fit 64 bits.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers after "-", or empty
  std::string build;  // dot-separated identifiers after "+", or empty

  static std::optional<SemVer> parse(std::string_view text);
  // The normalised text: "0.1.68", "1.0.0-rc.1+b7".
  std::string text() const;

  // Equal when every part is equal, the build included.
  friend bool operator==(const SemVer&, const SemVer&) = default;
  // Precedence: numbers first, a pre-release before its release, pre-release identifiers one by one (numeric
  // ones by value and before alphanumeric ones, those by bytes, fewer first); the build part is ignored, so
  // two versions may be equivalent without being equal.
  friend std::weak_ordering operator<=>(const SemVer& a, const SemVer& b);
};

}  // namespace quelt
