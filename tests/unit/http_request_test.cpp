/*
 * Drives the http_request command against a local test server run by HttpHost. The tests cover
 * refusals before anything is sent, how the request body and Content-Type are built, and the shape
 * of the answer for any status. They also check the error texts, which differ before and after the
 * response head, and the cookie jar kept across calls. The jar is written to the settings file
 * before the answer is given, and a failed write only prints a warning.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "http/outgoing.hpp"
#include "http/request_command.hpp"
#include "lib/records.hpp"
#include "support/http_host.hpp"
#include "support/socket_io.hpp"

namespace quelt {
namespace {

using nlohmann::json;
using test::HttpHost;
using test::Script;

// Only path and method are set. Headers, body and stream keep their defaults, and each test sets
// them when it needs to.
HttpRequest req(std::string path, std::string method = "GET") {
  HttpRequest r;
  r.path = std::move(path);
  r.method = std::move(method);
  return r;
}

// Each command must answer exactly once. The count check catches a command that answers twice, or
// not at all, before waiting for the outcome.
CommandOutcome call(HttpHost& host, HttpRequest request) {
  testing::Answer answer;
  http_request(host.app(), *host.state, std::move(request), answer.respond());
  EXPECT_EQ(answer.count(), 1u);
  return answer.wait();
}

// A failed outcome is recorded as a test failure and yields null JSON instead of parsing an error
// string. Later subscripts then fail as expectations rather than throwing.
json answered(const CommandOutcome& outcome) {
  EXPECT_TRUE(outcome.ok) << outcome.error;
  return outcome.ok ? json::parse(outcome.json) : json();
}

// Only GET, POST, PUT, PATCH and DELETE are accepted, in any letter case. Anything else is refused
// with an error that repeats the given text unchanged.
TEST(ParseMethod, UpperCasesAsUnicodeDoesAndRefusesTheRest) {
  const struct {
    std::string given;
    std::optional<std::string> method;
  } cases[] = {
      {"get", "GET"},         {"Post", "POST"},        {"patch", "PATCH"},     {"DELETE", "DELETE"},
      {"put", "PUT"},         {"po\xC5\xBFt", "POST"},  // "ſ" upper-cases to S
      {"HEAD", std::nullopt}, {"OPTIONS", std::nullopt}, {"", std::nullopt}, {" GET", std::nullopt},
      {"gét", std::nullopt},  {"CONNECT", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_method(c.given);
    if (c.method) {
      EXPECT_TRUE(got.ok() && *got == *c.method) << c.given;
    } else {
      // When parsing wrongly succeeds, the error is compared as "", so the expectation fails.
      EXPECT_EQ(got.ok() ? "" : got.error(), "不支持的 HTTP 方法: " + c.given);
    }
  }
}

// Each case must fail before any request leaves. The empty server log checked afterwards proves
// nothing was sent.
TEST(HttpRequestCommand, RefusesBeforeSendingWithTheTextsThePageKnows) {
  HttpHost host;
  auto streamed = req("/x");
  streamed.stream = true;
  auto bad_method = req("/x", "HEAD");
  auto no_slash = req("api/auth/me");
  auto injected = req("/x");
  // A line feed inside a header value must be refused, not split into a second header.
  injected.headers = Headers{{"x-a", "1\nx-b: 2"}};
  auto bad_name = req("/x");
  bad_name.headers = Headers{{"bad name", "1"}};
  const struct {
    const char* name;
    HttpRequest request;
    std::string error;
  } cases[] = {
      {"stream true", streamed, "流式请求请用 stream_request command"},
      {"method", bad_method, "不支持的 HTTP 方法: HEAD"},
      {"path without a leading slash", no_slash, "请求失败: builder error for url (" + host.server.url() + "api/auth/me)"},
      {"line feed in a header value", injected, "请求失败: builder error"},
      {"space in a header name", bad_name, "请求失败: builder error"},
  };
  for (const auto& c : cases) {
    const auto outcome = call(host, c.request);
    EXPECT_FALSE(outcome.ok) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
  }
  EXPECT_TRUE(host.server.received().empty());

  // A missing client is told before a bad method; a streamed request is refused before the client is looked at.
  { std::unique_lock lock(host.state->client_mutex); host.state->client.reset(); }
  // These two calls fix the order of the checks: stream is refused first, then a missing client,
  // then a bad method.
  EXPECT_EQ(call(host, bad_method).error, "HTTP client 未初始化");
  EXPECT_EQ(call(host, streamed).error, "流式请求请用 stream_request command");
}

// A body that is present, even false, is sent as compact JSON with members sorted.
// application/json is added only when the page gave no Content-Type. The count check rules out a
// second copy of the header.
TEST(HttpRequestCommand, SendsTheBodyAsSortedCompactJsonWithItsContentType) {
  HttpHost host;
  host.server.on("/api/x", Script{});
  const struct {
    const char* name;
    std::optional<json> body;
    std::optional<Headers> headers;
    std::string sent_body;
    std::optional<std::string> content_type;
  } cases[] = {
      {"no body", std::nullopt, std::nullopt, "", std::nullopt},
      {"members sorted", json::parse(R"({"b":1,"a":{"d":[1,2.5,"é"],"c":null}})"), std::nullopt,
       R"({"a":{"c":null,"d":[1,2.5,"é"]},"b":1})", "application/json"},
      {"false is a body", json(false), std::nullopt, "false", "application/json"},
      {"the page's content type stays", json::parse(R"({"k":"v"})"), Headers{{"Content-Type", "text/plain"}},
       R"({"k":"v"})", "text/plain"},
  };
  for (const auto& c : cases) {
    // The method is given in lower case and must go out as "POST".
    auto request = req("/api/x", "post");
    request.body = c.body;
    request.headers = c.headers;
    // The server's log grows across cases. Recording its size first lets each case read only its
    // own request.
    const auto before = host.server.received().size();
    answered(call(host, request));
    const auto got = host.server.received().at(before);
    EXPECT_EQ(got.method, "POST") << c.name;
    EXPECT_EQ(got.body, c.sent_body) << c.name;
    EXPECT_EQ(got.header("content-type"), c.content_type) << c.name;
    EXPECT_EQ(got.count("content-type"), c.content_type ? 1u : 0u) << c.name;
  }
}

// A 404 or 500 still produces a successful outcome carrying the status. Header names are
// lower-cased. For a repeated name the last plain-ASCII value is kept, and a header whose only
// value is non-ASCII is dropped. Invalid bytes in the body become U+FFFD.
TEST(HttpRequestCommand, AnswersAnyStatusWithLowerCaseHeadersAndLossyText) {
  HttpHost host;
  host.server.on("/api/missing", Script{.status = 404,
                                        .headers = {"X-Twice: first", "x-twice: second", "X-Utf8: caf\xC3\xA9",
                                                    "X-Mixed: ok", "x-mixed: \xFF"},
                                        .body = {{"gone \xFF here"}}});
  host.server.on("/api/empty", Script{.status = 500});
  const auto outcome = call(host, req("/api/missing"));
  // Checked on the raw text, because parsing into json would lose the member order.
  EXPECT_TRUE(outcome.json.starts_with(R"({"status":404,"headers":{)")) << outcome.json;  // the record's order
  const auto missing = answered(outcome);
  EXPECT_EQ(missing["status"], 404);
  EXPECT_EQ(missing["body"], "gone \xEF\xBF\xBD here");
  EXPECT_EQ(missing["headers"]["x-twice"], "second");
  EXPECT_EQ(missing["headers"]["x-mixed"], "ok");  // the last value that is plain ASCII
  EXPECT_FALSE(missing["headers"].contains("x-utf8"));
  EXPECT_FALSE(missing["headers"].contains("X-Twice"));

  const auto empty = answered(call(host, req("/api/empty")));
  EXPECT_EQ(empty["status"], 500);
  EXPECT_EQ(empty["body"], "");
}

// A connection failure and a body cut off after the head produce errors with different prefixes.
// The connection error includes the full URL.
TEST(HttpRequestCommand, FailuresBeforeAndAfterTheHeadAreToldApart) {
  HttpHost host;
  host.server.on("/api/cut", Script{.body = {{"part"}}, .cut_mid_body = true});
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port());
  EXPECT_EQ(call(host, req("/api/cut")).error, "读取响应体失败: request or response body error");
  // Points the shared state at a port nothing listens on, so the next call fails while connecting.
  apply_server_url(*host.state, refused);
  EXPECT_EQ(call(host, req("/api/x")).error, "请求失败: error sending request for url (" + refused + "/api/x)");
}

TEST(HttpRequestCommand, KeepsCookiesAcrossRequestsAndRedirectsAndSavesThemBeforeAnswering) {
  HttpHost host;
  host.server.on("/api/login", Script{.headers = {"Set-Cookie: sid=abc; Path=/; Max-Age=3600",
                                                  "Set-Cookie: tmp=1; Path=/", "Set-Cookie: bad=caf\xC3\xA9"}});
  host.server.on("/api/hop", [] {
    auto s = test::redirect_to("/api/me");
    s.headers.push_back("Set-Cookie: hop=2; Path=/api");
    return s;
  }());
  host.server.on("/api/me", Script{});
  host.server.on("/api/logout", Script{.headers = {"Set-Cookie: sid=; Path=/; Max-Age=0"}});

  answered(call(host, req("/api/login")));
  // The settings file stores the jar as a JSON string that holds JSON, hence the two parses.
  const json saved = json::parse(json::parse(testing::read_file(host.t.settings()))["cookie_jar"].get<std::string>());
  // tmp has no Max-Age, so it is a session cookie. bad has a non-ASCII value. Only sid is
  // persisted.
  ASSERT_EQ(saved.size(), 1u);  // the session cookie and the non-ASCII one are not saved
  EXPECT_EQ(saved[0]["raw_cookie"], "sid=abc; Path=/; Max-Age=3600");

  answered(call(host, req("/api/hop")));
  const auto me = host.server.received("/api/me").back();
  const auto cookie = me.header("cookie").value_or("");
  // hop was set on the redirect response itself, yet it reaches the followed request together with
  // the cookies held in memory.
  for (const char* part : {"sid=abc", "tmp=1", "hop=2"}) EXPECT_NE(cookie.find(part), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("bad="), std::string::npos);

  // The page's own Cookie header goes as it is; the answer's cookies still reach the jar.
  auto own = req("/api/logout");
  // A Cookie header from the page replaces the jar's cookies on the wire, but the logout
  // response's Max-Age=0 still deletes sid from the jar.
  own.headers = Headers{{"Cookie", "page=1"}};
  answered(call(host, own));
  EXPECT_EQ(host.server.received("/api/logout").back().header("cookie"), "page=1");
  answered(call(host, req("/api/me")));
  EXPECT_EQ(host.server.received("/api/me").back().header("cookie").value_or("").find("sid="), std::string::npos);
}

// Creating a directory under the settings path makes that path a directory, so writing the file
// fails. The request must still answer normally and only print the warning.
TEST(HttpRequestCommand, AFailedJarSaveOnlyWarns) {
  HttpHost host;
  host.server.on("/api/x", Script{.body = {{"fine"}}});
  // A folder where the settings file should be: every save fails.
  std::filesystem::create_directories(host.t.settings() / "blocked");
  ::testing::internal::CaptureStderr();
  const auto outcome = call(host, req("/api/x"));
  const std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(answered(outcome)["body"], "fine");
  EXPECT_TRUE(warned.starts_with("warn: cookie jar 持久化失败（不阻断请求）: ")) << warned;
}

}  // namespace
}  // namespace quelt
