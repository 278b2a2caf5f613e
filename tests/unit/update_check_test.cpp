// The update check against a loopback endpoint: UpdateInfo byte for byte, the event before the answer, the
// manifest request's headers, trust.
#include <gtest/gtest.h>

#include "core_fixtures.hpp"
#include "http/cookie_jar.hpp"
#include "http/http_client.hpp"
#include "lib/runtime.hpp"
#include "support/http_host.hpp"
#include "updater/updater.hpp"

namespace quelt {
namespace {

using test::HttpServer;
using test::Script;

// Every expected record and the user-agent below repeat current_version "0.1.68".
// ASetupFaultRejects clears the target to show that a non-empty target is required.
UpdaterSetup settings_for(const std::string& endpoint) {
  UpdaterSetup s;
  s.endpoints = {endpoint};
  s.pubkey = "unused";
  s.current_version = "0.1.68";
  s.target = "/nonexistent/quelt";
  return s;
}

// The Script holds the status, one Content-Type header and the body sent as a single chunk.
Script json_answer(int status, std::string body) {
  return Script{status, {"Content-Type: application/json"}, {{std::move(body)}}};
}

// app_ and server_ are references into host_, and endpoint_ is built from server_. Members
// initialise in declaration order, so host_ must stay first and endpoint_ last.
class UpdateCheck : public ::testing::Test {
 protected:
  test::HttpHost host_;
  testing::TestApp& app_ = host_.t;
  HttpServer& server_ = host_.server;
  std::string endpoint_ = server_.url("/releases/latest.json");
};

// A 204 means nothing newer. The record carries only available, status and current_version, and
// nothing is announced.
TEST_F(UpdateCheck, NothingNewIsUpToDateWithoutEvent) {
  server_.on("/releases/latest.json", Script{204});
  auto info = run_update_check(*app_.app, settings_for(endpoint_));
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(write_record(*info), R"({"available":false,"status":"up_to_date","current_version":"0.1.68"})");
  EXPECT_TRUE(app_.sink.events.empty());
}

// A 404 or 500 does not make run_update_check fail. It answers a check_failed record with a body
// text, and the version in the error body is ignored. The event check after the loop covers both
// statuses.
TEST_F(UpdateCheck, AnErrorStatusIsAFailedCheckThatStillAnswers) {
  for (int status : {404, 500}) {
    server_.on("/releases/latest.json", json_answer(status, R"({"version":"9.9.9"})"));
    auto info = run_update_check(*app_.app, settings_for(endpoint_));
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(write_record(*info),
              R"({"available":false,"status":"check_failed","current_version":"0.1.68","body":"检查更新失败: )"
              R"(Could not fetch a valid release JSON from the remote"})")
        << status;
  }
  EXPECT_TRUE(app_.sink.events.empty());
}

// The leading "v" is dropped: 0.1.70 is newer than 0.1.68, so an update is available. The date
// keeps an unpadded hour, a ".0" fraction and a full offset. The single event's payload is byte
// for byte the returned record.
TEST_F(UpdateCheck, AnOfferIsAnnouncedOnceBeforeTheAnswer) {
  server_.on("/releases/latest.json",
             json_answer(200, R"({"version":"v0.1.70","pub_date":"2024-05-06T07:08:09Z",)"
                              R"("platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}}})"));
  auto info = run_update_check(*app_.app, settings_for(endpoint_));
  ASSERT_TRUE(info.ok()) << info.error();
  const std::string expected =
      R"({"available":true,"status":"update_available","current_version":"0.1.68","version":"0.1.70",)"
      R"("date":"2024-05-06 7:08:09.0 +00:00:00"})";
  EXPECT_EQ(write_record(*info), expected);
  ASSERT_EQ(app_.sink.events.size(), 1u);
  EXPECT_EQ(app_.sink.events[0].first, "update_available");
  EXPECT_EQ(app_.sink.events[0].second, expected);
}

TEST_F(UpdateCheck, TheRequestCarriesAcceptAndUserAgentButNoCookie) {
  // The host's jar holds a cookie for this very host; the updater's own client never asks it.
  server_.on("/releases/latest.json", Script{204});
  // The cookie is set for path "/" on the same host. The next assertion proves the jar would send
  // it to the endpoint, so its absence in the request comes from the updater's client alone.
  host_.state->cookie_jar->set_cookies(server_.url("/"), {"sid=secret; Path=/"}, testing::fixed_now);
  ASSERT_TRUE(host_.state->cookie_jar->cookies(endpoint_, testing::fixed_now));
  auto info = run_update_check(*app_.app, settings_for(endpoint_));
  ASSERT_TRUE(info.ok());
  const auto seen = server_.received("/releases/latest.json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("user-agent"), "quelt-updater/0.1.68");
  EXPECT_EQ(seen[0].count("cookie"), 0u);
}

// The redirected manifest offers 0.1.0 with flat url and signature fields. That is older than
// 0.1.68, so the followed redirect ends as up_to_date.
TEST_F(UpdateCheck, FollowsRedirects) {
  server_.on("/releases/latest.json", test::redirect_to(server_.url("/moved.json")));
  server_.on("/moved.json", json_answer(200, R"({"version":"0.1.0","url":"u","signature":"s"})"));
  auto info = run_update_check(*app_.app, settings_for(endpoint_));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->status, "up_to_date");
}

// Setup faults return an error rather than a check_failed record. The final check shows neither
// fault sent any request to the server.
TEST_F(UpdateCheck, ASetupFaultRejects) {
  UpdaterSetup no_endpoint = settings_for(endpoint_);
  no_endpoint.endpoints.clear();
  auto info = run_update_check(*app_.app, no_endpoint);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "初始化 updater 失败: Updater does not have any endpoints set.");

  UpdaterSetup no_target = settings_for(endpoint_);
  no_target.target.clear();
  info = run_update_check(*app_.app, no_target);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "初始化 updater 失败: Failed to determine updater package extract path.");
  EXPECT_TRUE(server_.received().empty());
}

// 1u << 20 is 1048576, the figure the error quotes. Even this failure still answers ok() and
// carries the message in body.
TEST_F(UpdateCheck, AnOversizedManifestFails) {
  server_.on("/releases/latest.json", Script{200, {}, {{std::string(4096, ' ')}}, 300});
  UpdaterSetup s = settings_for(endpoint_);
  s.manifest_limit = 1u << 20;
  auto info = run_update_check(*app_.app, s);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->body, "检查更新失败: the response body is larger than 1048576 bytes");
}

// The server's certificate comes from a test authority. Passing that authority's PEM makes the
// check succeed; clearing it leaves the request unverifiable. The port in the error varies, hence
// the prefix match.
TEST(UpdateCheckTls, TrustsTheGivenAuthorityAndNothingElse) {
  testing::TestApp app;
  const auto certs = test::make_test_certificates();
  HttpServer server(HttpServer::Tls{certs.cert_file, certs.key_file});
  server.on("/releases/latest.json", Script{204});
  UpdaterSetup s = settings_for(server.url("/releases/latest.json"));
  s.ca_pem = certs.ca_pem;
  auto trusted = run_update_check(*app.app, s);
  ASSERT_TRUE(trusted.ok());
  EXPECT_EQ(trusted->status, "up_to_date");

  s.ca_pem.clear();  // the system store does not know the test authority
  auto refused = run_update_check(*app.app, s);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, "check_failed");
  EXPECT_TRUE(refused->body->starts_with("检查更新失败: error sending request for url (https://127.0.0.1:"))
      << *refused->body;
}

}  // namespace
}  // namespace quelt

namespace quelt {
namespace {

// The host must be exactly a 127.x.x.x address, localhost or [::1]. A domain that merely starts or
// ends with 127 labels is rejected, as are other schemes and non-URLs.
TEST(UpdateEndpointHook, AcceptsOnlyLoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/releases/latest.json", true},
      {"http://127.5.6.7/x", true},
      {"http://localhost:1/x", true},
      {"http://[::1]:9/x", true},
      {"https://127.0.0.1/x", true},
      {"http://127.example.com/x", false},
      {"http://10.0.0.1/x", false},
      {"https://quelt.app/releases/latest.json", false},
      {"http://127.0.0.1.evil.net/x", false},
      {"file:///tmp/x", false},
      {"not a url", false},
  };
  for (const auto& [url, loopback] : cases) EXPECT_EQ(is_loopback_url(url), loopback) << url;
}

// Without automation the variables are ignored, and pubkey and endpoints equal the app's own
// updater settings.
TEST(UpdaterSetupHooks, TheKeyAndAuthorityCountOnlyUnderAutomation) {
  testing::TestApp t;
  // The file's contents, not its path, become ca_pem, so "PEM" written here is what the automated
  // setup holds.
  const std::string ca = (t.dir.path() / "ca.pem").string();
  testing::write_file(ca, "PEM");
  ::setenv("QUELT_UPDATE_PUBKEY", "test-key", 1);
  ::setenv("QUELT_UPDATE_CA_FILE", ca.c_str(), 1);
  ::setenv("QUELT_UPDATE_ENDPOINT", "https://example.com/releases/latest.json", 1);

  const UpdaterSetup plain = updater_settings_for(*t.app);
  EXPECT_NE(plain.pubkey, "test-key");
  EXPECT_EQ(plain.ca_pem, "");
  EXPECT_EQ(plain.endpoints, t.app->updater_settings().endpoints);
  EXPECT_EQ(plain.pubkey, t.app->updater_settings().pubkey);
  EXPECT_EQ(plain.current_version, "0.1.68");
  EXPECT_FALSE(plain.target.empty());

  // The endpoint is switched to a loopback address before the automated read.
  t.app->set_launch({"--automation"}, true);
  ::setenv("QUELT_UPDATE_ENDPOINT", "http://127.0.0.1:9/releases/latest.json", 1);
  const UpdaterSetup automated = updater_settings_for(*t.app);
  EXPECT_EQ(automated.pubkey, "test-key");
  EXPECT_EQ(automated.ca_pem, "PEM");
  EXPECT_EQ(automated.endpoints, std::vector<std::string>{"http://127.0.0.1:9/releases/latest.json"});
  // The variables are removed so that later tests in this process do not pick them up.
  for (const char* name : {"QUELT_UPDATE_PUBKEY", "QUELT_UPDATE_CA_FILE", "QUELT_UPDATE_ENDPOINT"}) ::unsetenv(name);
}

}  // namespace
}  // namespace quelt
