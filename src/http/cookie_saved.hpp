#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "http/set_cookie.hpp"
#include "lib/result.hpp"

// The jar's saved form in "settings.json": an array of {"raw_cookie", "path", "domain", "expires"} elements.
namespace quelt {

// One persistent cookie (its `expires` is set) as an element of the saved form.
nlohmann::ordered_json saved_cookie(const Cookie& cookie);

// Every cookie of a saved form, expired ones included, in their order; a damaged value is an error.
Result<std::vector<Cookie>> read_saved_cookies(std::string_view text);

}  // namespace quelt
