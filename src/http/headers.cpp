/*
 * Checks and conversions for HTTP header names and values. Names are compared byte by byte after
 * ASCII lower-casing, and answer headers are folded into a map keyed by lower-case name.
 */
#include "http/headers.hpp"

#include <algorithm>
#include <cctype>

namespace quelt {
namespace {

// The cast keeps bytes above 0x7F from reaching std::tolower as negative values.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool visible_ascii_or_tab(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

}  // namespace

bool header_name_is(std::string_view name, std::string_view expected) {
  // Sizes are compared first, so std::equal never reads past `expected`.
  return name.size() == expected.size() &&
         std::equal(name.begin(), name.end(), expected.begin(), [](char a, char b) { return lower(a) == lower(b); });
}

bool valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

std::map<std::string, std::string> response_header_map(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::map<std::string, std::string> map;
  for (const auto& [name, value] : headers) {
    // This is stricter than valid_header_value: bytes above 0x7E drop the header, and a later
    // duplicate overwrites an earlier one.
    if (!visible_ascii_or_tab(value)) continue;
    std::string key(name);
    std::transform(key.begin(), key.end(), key.begin(), lower);
    map[key] = value;
  }
  return map;
}

}  // namespace quelt
