/*
 * Tests how proxy_for picks a proxy URL for a scheme and host from an injected environment lookup,
 * and how no_proxy_matches decides that a host bypasses the proxy. Both tests are tables, so each
 * failure names its case. The first test covers which variable is preferred and the cases that
 * turn proxies off. The second covers the forms a NO_PROXY list may take.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "http/proxy.hpp"

namespace quelt {
namespace {

// The lambda takes ownership of the moved map, so the lookup stays valid after env_of returns. A
// name missing from the map yields nullopt, but a name set to "" yields an empty string, so the
// "empty value counts as unset" case tests proxy_for itself.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    const auto found = vars.find(name);
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// Cases in the table show that the scheme's own variable comes before ALL_PROXY, and an https
// request never reads HTTP_PROXY. Upper-case names win over lower-case ones. An empty value falls
// through to the next source. REQUEST_METHOD or a matching NO_PROXY gives nullopt, meaning a
// direct connection.
TEST(ProxyChoice, FollowsTheEnvironmentBySchemeWithFallbacks) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string scheme, host;
    std::optional<std::string> proxy;
  } cases[] = {
      {"nothing set", {}, "https", "a.example", std::nullopt},
      {"http by HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}}, "http", "a.example", "http://p:1"},
      {"https ignores HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}}, "https", "a.example", std::nullopt},
      {"https by HTTPS_PROXY", {{"HTTPS_PROXY", "http://s:2"}, {"ALL_PROXY", "http://all:3"}}, "https", "a", "http://s:2"},
      {"https falls back to ALL_PROXY", {{"ALL_PROXY", "http://all:3"}}, "https", "a.example", "http://all:3"},
      {"lower-case names count", {{"https_proxy", "http://low:4"}}, "https", "a.example", "http://low:4"},
      {"upper case wins", {{"HTTP_PROXY", "http://up:5"}, {"http_proxy", "http://low:6"}}, "http", "a", "http://up:5"},
      {"empty value counts as unset", {{"HTTPS_PROXY", ""}, {"ALL_PROXY", "http://all:3"}}, "https", "a", "http://all:3"},
      {"REQUEST_METHOD turns proxies off", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p:1"}}, "http", "a",
       std::nullopt},
      {"NO_PROXY exempts a host", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.example"}}, "http", "a.example",
       std::nullopt},
      {"no_proxy in lower case", {{"ALL_PROXY", "http://p:1"}, {"no_proxy", "*"}}, "https", "b", std::nullopt},
  };
  // The case name is streamed so a failing row can be identified among the table's entries.
  for (const auto& c : cases) EXPECT_EQ(proxy_for(c.scheme, c.host, env_of(c.env)), c.proxy) << c.name;
}

// A bare domain covers itself and its subdomains, but only at a dot boundary. Entries are trimmed
// and compared without case. CIDR ranges and a bracketed IPv6 host are matched as addresses. An
// empty list or a lone comma matches nothing.
TEST(ProxyChoice, NoProxyNamesHostsDomainsAndAddresses) {
  const struct {
    std::string list, host;
    bool direct;
  } cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {" other.org , EXAMPLE.com ", "Example.COM", true},
      {"*", "anything", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"::1", "[::1]", true},
      {"", "example.com", false},
      {",", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(no_proxy_matches(c.list, c.host), c.direct) << c.list << " / " << c.host;
}

}  // namespace
}  // namespace quelt
