#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Which proxy a request goes through. Only the environment decides: HTTP_PROXY / HTTPS_PROXY by scheme, each
// falling back to ALL_PROXY, with NO_PROXY naming hosts reached directly; each name is tried in upper case and
// then in lower case. REQUEST_METHOD being set means we run as a CGI script, where HTTP_PROXY may come from a
// request header, so then no proxy is used at all.
namespace quelt {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the process environment.
EnvLookup process_environment();

// The proxy for a request with that scheme ("http" or "https") and host, or nothing for a direct connection.
std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host, const EnvLookup& env);

// Whether a NO_PROXY list names `host`: "*" names every host; an entry names its own host and, as a domain,
// every subdomain (a leading "." is optional); an IPv4 entry may carry a "/bits" prefix length.
bool no_proxy_matches(std::string_view list, std::string_view host);

}  // namespace quelt
