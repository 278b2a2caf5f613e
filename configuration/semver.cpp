/*
 * Parses, prints and orders semantic version texts. parse takes the build part after the first
 * '+', then the pre-release part after the first '-' of what remains, and requires exactly three
 * numeric parts; text rebuilds that form. The ordering compares major, minor and patch, then
 * pre-release identifiers, and ignores the build part.
 */
#include "configuration/semver.hpp"

#include <algorithm>
#include <vector>

namespace quelt {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

std::optional<std::uint64_t> number(std::string_view s) {
  // Empty, non-digit and leading-zero texts fail: "0" passes, "01" does not.
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d stays within UINT64_MAX exactly when v <= (UINT64_MAX - d) / 10, so
    // "18446744073709551616" fails instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Always at least one part: "a..b" gives "a", "" and "b", and "" gives one empty part, which
// identifiers_ok rejects.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release identifiers have no leading zero.
bool identifiers_ok(std::string_view s, bool pre) {
  for (std::string_view id : split(s, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), identifier_char)) return false;
    if (pre && all_digits(id) && !number(id)) return false;
  }
  return true;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // '+' is split off first, so a '-' in the build part, as in "1.0.0+x-y", does not start a
  // pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!identifiers_ok(v.build, false)) return std::nullopt;
  }
  // The first '-' starts the pre-release, so "1.0.0-a-b" has pre-release "a-b".
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!identifiers_ok(v.pre, true)) return std::nullopt;
  }
  const auto numbers = split(core, '.');
  if (numbers.size() != 3) return std::nullopt;
  auto major = number(numbers[0]), minor = number(numbers[1]), patch = number(numbers[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::weak_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version without a pre-release ranks above one with: 1.0.0 > 1.0.0-alpha.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  if (a.pre.empty()) return std::weak_ordering::equivalent;
  const auto x = split(a.pre, '.'), y = split(b.pre, '.');
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const bool xn = all_digits(x[i]), yn = all_digits(y[i]);
    if (xn && yn) {
      // Numeric identifiers compare by value: "alpha.10" ranks above "alpha.2".
      if (auto c = *number(x[i]) <=> *number(y[i]); c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below an alphanumeric one.
      return xn ? std::weak_ordering::less : std::weak_ordering::greater;
    } else if (auto c = x[i].compare(y[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher: "alpha" < "alpha.1".
  return x.size() <=> y.size();
}

}  // namespace quelt
