/*
 * Table tests for normalize_server_url. Input is trimmed of ASCII and Unicode whitespace and of
 * trailing slashes. It is kept as written when it is a lower-case http or https address with a
 * valid host and port, and is otherwise replaced by default_server_url. A second test checks that
 * the default is an https address that normalizes to itself.
 */
#include "config/server_url.hpp"

#include <gtest/gtest.h>

namespace quelt {
namespace {

TEST(NormalizeServerUrl, TrimsAndKeepsTheTextOrFallsBackToTheDefault) {
  const std::string def = default_server_url();
  // The case of host, path and query is kept. Fallbacks come from a bad scheme, a missing host, a
  // space, a port above 65535 or non-numeric, or a numeric-ending host that is not an IPv4
  // address.
  const std::pair<const char*, std::string> cases[] = {
      {"https://api.example.com", "https://api.example.com"},
      {"  https://api.example.com/base///  ", "https://api.example.com/base"},
      {"\t\n\u3000http://10.0.0.2:8080/\u00a0\u2028", "http://10.0.0.2:8080"},
      {"\u0085https://a.example\u202f", "https://a.example"},
      {"https://API.Example.COM/Path?q=1", "https://API.Example.COM/Path?q=1"},
      {"http://localhost:8000", "http://localhost:8000"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      {"https://例子.测试", "https://例子.测试"},
      {"", def},
      {"   /// ", def},
      {"HTTPS://api.example.com", def},
      {"ftp://api.example.com", def},
      {"api.example.com", def},
      {"http://", def},
      {"http:///", def},
      {"https://exa mple.com", def},
      {"https://example.com:99999", def},
      {"https://example.com:port", def},
      {"https://a b/c", def},
      // a host that ends in a number must be an IPv4 address
      {"http://127.1:8000", "http://127.1:8000"},
      {"http://0x7f.0.0.1", "http://0x7f.0.0.1"},
      {"http://10.0.0.2./", "http://10.0.0.2."},
      {"http://api.v2", "http://api.v2"},
      {"http://1.2.3.256", def},
      {"http://999999999999", def},
      {"http://1.2.3.4.5", def},
      {"http://foo.09", def},
      {"http://1..2", def},
  };
  // The input is streamed with each failure so that the failing row is named.
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_server_url(input), expected) << input;
}

TEST(NormalizeServerUrl, TheDefaultIsAnHttpsOriginThatNormalisesToItself) {
  EXPECT_TRUE(default_server_url().starts_with("https://"));
  EXPECT_EQ(normalize_server_url(default_server_url()), default_server_url());
}

}  // namespace
}  // namespace quelt
