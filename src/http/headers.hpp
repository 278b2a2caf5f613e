#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Header rules shared by the client and the commands.
namespace quelt {

// Case-insensitive comparison of header names (ASCII only, as names are).
bool header_name_is(std::string_view name, std::string_view expected);

// A field name is a non-empty run of token characters.
bool valid_header_name(std::string_view name);

// A field value holds no control byte but horizontal tab, so it cannot end the line it stands on.
bool valid_header_value(std::string_view value);

// The headers of an answer as the page gets them: lower-case name to value, values that are not visible ASCII
// (or tab) left out, the last qualifying value of a repeated header kept.
std::map<std::string, std::string> response_header_map(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace quelt
