/*
 * Exercises the commands that set, get and reset the server address against a local test HTTP
 * host. Each command answers through a testing::Answer. The tests then check the address in
 * memory, the server_url and cookie_jar keys in the settings file, and whether the shared jar
 * still holds a cookie. Further tests show that after a switch, requests go only to the new server
 * and carry only its cookies. They also show that a failed save, or a client that cannot be built,
 * leaves the address, the client and the jar as they were.
 */
#include "config/server_url_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "config/server_url.hpp"
#include "http/request_command.hpp"
#include "support/http_host.hpp"

namespace quelt {
namespace {

using nlohmann::json;
using test::HttpHost;
using test::Script;

// Blocks until the answer that set_server_url gives through the respond() callback arrives, then
// returns it.
CommandOutcome set_url(HttpHost& host, std::string url) {
  testing::Answer answer;
  set_server_url(host.app(), *host.state, std::move(url), answer.respond());
  return answer.wait();
}

// Reads the settings file from disk each time, so it shows what was saved rather than what is held
// in memory. A missing key reads as "<absent>".
std::string settings_key(HttpHost& host, const char* key) {
  return json::parse(testing::read_file(host.t.settings())).value(key, "<absent>");
}

// Puts a cookie valid for 600 seconds for the test host's own origin into the jar, stamped with
// the app's clock.
void give_cookie(HttpHost& host) {
  host.state->cookie_jar->set_cookies(host.server.url("/"), {"sid=1; Path=/; Max-Age=600"}, host.app().now());
}

// True while the jar would still send a cookie to the test host at the app's current time.
bool has_cookie(HttpHost& host) {
  return host.state->cookie_jar->cookies(host.server.url("/"), host.app().now()).has_value();
}

TEST(ServerUrlCommands, SetSavesSwitchesAndAnswersTheNormalisedAddressEmptyingTheJar) {
  HttpHost host;
  const std::string own = host.server.url();
  // A valid address is trimmed and loses its trailing slashes. A scheme-less address, another
  // scheme or an upper-case scheme falls back to the default rather than failing the call.
  const struct {
    std::string given, in_use;
  } cases[] = {
      {"  " + own + "/base///  ", own + "/base"},
      {own, own},  // the same address still empties the jar
      {"", default_server_url()},
      {"127.0.0.1:8080", default_server_url()},
      {"ftp://files.example", default_server_url()},
      {"HTTP://EXAMPLE.COM", default_server_url()},
  };
  for (const auto& c : cases) {
    // A fresh cookie before each case means an empty jar afterwards proves that this set call
    // emptied it, even when the address is unchanged.
    give_cookie(host);
    const auto outcome = set_url(host, c.given);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(outcome.json, json(c.in_use).dump()) << c.given;
    EXPECT_EQ(read_server_url(*host.state), c.in_use);
    EXPECT_EQ(settings_key(host, "server_url"), c.in_use);
    // The emptied jar is saved as the text of an empty JSON array.
    EXPECT_EQ(settings_key(host, "cookie_jar"), "[]");
    EXPECT_FALSE(has_cookie(host)) << c.given;
  }

  // The last case set the default address, so get must report it.
  testing::Answer got;
  get_server_url(host.app(), *host.state, got.respond());
  EXPECT_EQ(got.wait().json, json(default_server_url()).dump());
}

TEST(ServerUrlCommands, ResetUsesTheDefaultAddressAndEmptiesTheJar) {
  HttpHost host;
  give_cookie(host);
  testing::Answer answer;
  reset_server_url(host.app(), *host.state, answer.respond());
  EXPECT_EQ(answer.wait().json, json(default_server_url()).dump());
  EXPECT_EQ(settings_key(host, "server_url"), default_server_url());
  EXPECT_FALSE(has_cookie(host));
}

TEST(ServerUrlCommands, AfterASwitchRequestsGoToTheNewAddressWithOnlyItsOwnCookies) {
  HttpHost host;
  test::HttpServer next;
  // The new server sets its own cookie at login. The later /api/me request must carry exactly that
  // cookie, without the old host's sid.
  next.on("/api/login", Script{.headers = {"Set-Cookie: fresh=1; Path=/"}});
  next.on("/api/me", Script{});
  give_cookie(host);
  ASSERT_TRUE(set_url(host, next.url()).ok);
  for (const char* path : {"/api/login", "/api/me"}) {
    HttpRequest request;
    request.path = path;
    testing::Answer answer;
    http_request(host.app(), *host.state, request, answer.respond());
    ASSERT_TRUE(answer.wait().ok);
  }
  // Nothing reached the original host after the switch.
  EXPECT_TRUE(host.server.received().empty());
  EXPECT_FALSE(next.received("/api/login").at(0).header("cookie"));
  EXPECT_EQ(next.received("/api/me").at(0).header("cookie"), "fresh=1");
}

TEST(ServerUrlCommands, AFailedSaveOfTheAddressChangesNothing) {
  HttpHost host;
  const std::string before = read_server_url(*host.state);
  give_cookie(host);
  std::filesystem::create_directories(host.t.settings() / "blocked");  // the file cannot be replaced
  const auto outcome = set_url(host, "https://elsewhere.example");
  EXPECT_FALSE(outcome.ok);
  // The error carries the store's save-failure prefix. The address and the cookie stay as before,
  // so a failed save leaves no half-done switch.
  EXPECT_TRUE(outcome.error.starts_with("保存 store 失败: ")) << outcome.error;
  EXPECT_EQ(read_server_url(*host.state), before);
  EXPECT_TRUE(has_cookie(host));
}

TEST(ServerUrlCommands, AClientThatCannotBeBuiltLeavesJarClientAndAddressInPlace) {
  HttpHost host;
  const std::string before = read_server_url(*host.state);
  const auto client = read_http_client(*host.state);
  give_cookie(host);
  // This factory throws on every call, so building a client for the new address fails.
  // set_server_url lets the exception out instead of answering.
  host.state->make_client = [](std::shared_ptr<SharedCookieJar>) -> std::shared_ptr<HttpClient> {
    throw std::runtime_error("the HTTP client could not be built: test");
  };
  testing::Answer answer;
  EXPECT_THROW(set_server_url(host.app(), *host.state, "https://elsewhere.example", answer.respond()),
               std::runtime_error);
  EXPECT_EQ(read_server_url(*host.state), before);
  // Compares the client pointers, so the very same client must still be in use.
  EXPECT_EQ(read_http_client(*host.state), client);
  EXPECT_TRUE(has_cookie(host));
}

}  // namespace
}  // namespace quelt
