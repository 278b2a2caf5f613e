/*
 * Parses semantic version strings and orders them. parse_version cuts off build metadata at the
 * first '+', then the pre-release at the first '-', and checks each with check_identifiers. It
 * then reads exactly three dot-separated numbers. compare_versions defers to SemVer's own ordering
 * and breaks ties by the build parts, compared identifier by identifier with compare_identifier.
 */
#include "updater/version.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace quelt {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_numeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty segments are kept: "1..2" gives three parts and "" gives one empty part, so callers can
// reject them.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return Error{"empty string, expected a " + std::string(what) + " number"};
  if (!is_numeric(s)) return Error{"invalid character in " + std::string(what) + " version number"};
  if (s.size() > 1 && s[0] == '0') return Error{"invalid leading zero in " + std::string(what) + " version number"};
  std::uint64_t value = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The check against (UINT64_MAX - digit) / 10 keeps value * 10 + digit within 64 bits:
    // 18446744073709551615 parses and 18446744073709551616 does not. A lone "0" is allowed, but
    // "01" was refused above.
    if (value > (UINT64_MAX - digit) / 10) return Error{"value of " + std::string(what) + " version number exceeds u64"};
    value = value * 10 + digit;
  }
  return value;
}

MaybeError check_identifiers(std::string_view s, bool pre_release) {
  const std::string what = pre_release ? "pre-release" : "build metadata";
  for (const auto part : split(s)) {
    if (part.empty()) return "empty identifier segment in " + what;
    if (!std::all_of(part.begin(), part.end(), is_identifier_char)) return "invalid character in " + what;
    // Leading zeros are refused only in numeric pre-release identifiers; build metadata may carry
    // them, as in "+007".
    if (pre_release && is_numeric(part) && part.size() > 1 && part[0] == '0') {
      return "invalid leading zero in " + what + " identifier";
    }
  }
  return std::nullopt;
}

// Numeric identifiers sort before alphanumeric ones, and alphanumeric ones compare as ASCII text.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool an = is_numeric(a), bn = is_numeric(b);
  if (an && bn) {
    // Build numbers may carry leading zeros: compare by value, then the longer text last.
    const auto strip = [](std::string_view s) {
      while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
      return s;
    };
    const std::string_view sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (auto c = sa.compare(sb); c != 0) return c <=> 0;
    // "2" < "10" by length after stripping, and "7" < "007" because equal values fall back to
    // putting the longer text last.
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<SemVer> parse_version(std::string_view text) {
  if (text.empty()) return Error{"empty string, expected a semver version"};
  std::string_view core = text;
  SemVer v;
  // Build metadata is cut first, so a '-' inside it, as in "1.0.0+build-5", is not taken for a
  // pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    if (auto bad = check_identifiers(core.substr(plus + 1), false)) return Error{*bad};
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    if (auto bad = check_identifiers(core.substr(dash + 1), true)) return Error{*bad};
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
  }
  const auto numbers = split(core);
  // "1" splits into one part and reports the missing minor number; "1.2" reports the missing patch
  // number.
  if (numbers.size() < 3) {
    return Error{std::string("unexpected end of input while parsing ") + (numbers.size() == 1 ? "minor" : "patch") +
                 " version number"};
  }
  if (numbers.size() > 3) return Error{"unexpected character '.' after patch version number"};
  static constexpr const char* names[3] = {"major", "minor", "patch"};
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(numbers[i], names[i]);
    if (!n) return Error{n.error()};
    *fields[i] = *n;
  }
  return v;
}

// Any number of leading 'v' characters is dropped, so "v1.2.3" and "vv1.2.3" both parse.
Result<SemVer> parse_version_lenient(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return parse_version(text);
}

std::strong_ordering compare_versions(const SemVer& a, const SemVer& b) {
  if (const auto c = a <=> b; c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  // Equal precedence and equal pre-release texts; the build parts decide.
  if (a.build.empty() != b.build.empty()) {
    // A version without build metadata orders before the same version with it.
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // When neither side has a build, the pre-release texts, compared as plain strings, decide.
  if (a.build.empty()) return a.pre.compare(b.pre) <=> 0;
  const auto x = split(a.build), y = split(b.build);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (auto c = compare_identifier(x[i], y[i]); c != 0) return c;
  }
  // When all shared identifiers tie, fewer identifiers order first: "+a" comes before "+a.1".
  return x.size() <=> y.size();
}

}  // namespace quelt
