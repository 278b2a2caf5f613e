#include "updater/version.hpp"

#include <algorithm>

namespace quelt {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_numeric(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return Error{"empty string, expected a " + std::string(what) + " number"};
  if (!is_numeric(s)) return Error{"invalid character in " + std::string(what) + " version number"};
  if (s.size() > 1 && s[0] == '0') return Error{"invalid leading zero in " + std::string(what) + " version number"};
  std::uint64_t value = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return Error{"value of " + std::string(what) + " version number exceeds u64"};
    value = value * 10 + digit;
  }
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  const std::string what = pre_release ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return Error{"empty identifier segment in " + what};
    if (!std::all_of(part.begin(), part.end(), is_identifier_char)) return Error{"invalid character in " + what};
    if (pre_release && is_numeric(part) && part.size() > 1 && part[0] == '0') {
      return Error{"invalid leading zero in " + what + " identifier"};
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_numeric(a), bn = is_numeric(b);
  if (an && bn) {
    // No leading zeros in pre-release numbers; build numbers may have some, so strip them first.
    const auto strip = [](std::string_view s) {
      while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
      return s;
    };
    const std::string_view sa = strip(a), sb = strip(b);
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    if (auto c = sa.compare(sb); c != 0) return c <=> 0;
    return a.size() <=> b.size();
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  const auto join = [&out](char lead, const std::vector<std::string>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
      out += i == 0 ? lead : '.';
      out += parts[i];
    }
  };
  join('-', pre);
  join('+', build);
  return out;
}

Result<Version> parse_version(std::string_view text) {
  if (text.empty()) return Error{"empty string, expected a semver version"};
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if (i < 2) {
      if (dot == std::string_view::npos) {
        return Error{std::string("unexpected end of input while parsing ") + (i == 0 ? "minor" : "patch") +
                     " version number"};
      }
      parts[i] = core.substr(0, dot);
      core = core.substr(dot + 1);
    } else {
      if (dot != std::string_view::npos) return Error{"unexpected character '.' after patch version number"};
      parts[i] = core;
    }
  }
  static constexpr const char* names[3] = {"major", "minor", "patch"};
  Version v;
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = parse_number(parts[i], names[i]);
    if (!n) return Error{n.error()};
    *fields[i] = *n;
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return Error{ids.error()};
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return Error{ids.error()};
    v.build = std::move(*ids);
  }
  return v;
}

Result<Version> parse_version_lenient(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return parse_version(text);
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_lists(a.build, b.build);
}

}  // namespace quelt
