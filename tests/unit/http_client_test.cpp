/*
 * Tests HttpClient against a local HttpServer that records each request with the connection it
 * came on, and a ForwardProxy that records request lines. Each exchange goes through run, which
 * collects the head and body pieces from the client's two callbacks beside the ExchangeResult.
 * FakeJar stands in for cookie storage. The environment lookup is injected, so a test decides what
 * proxy variables the client sees. The tests check outgoing headers, pass-through of head and
 * body, threaded connection reuse, inherited descriptors, redirects, cookies, error texts, the
 * connect limit, TLS roots and proxy choice.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "http/http_client.hpp"
#include "support/descriptors.hpp"
#include "support/http_server.hpp"
#include "support/socket_io.hpp"

namespace quelt {
namespace {

using namespace std::chrono_literals;
using test::BodyPiece;
using test::HttpServer;
using test::inheritable_descriptors;
using test::Script;

// Cookie hooks that remember what the client told them and answer a fixed header per address.
struct FakeJar {
  // Guards both containers, since the client may call the hooks from whichever thread runs a
  // request.
  std::mutex mutex;
  std::map<std::string, std::string> headers;  // address -> Cookie header to give
  // Each Set-Cookie delivery is stored as the URL it came from and its values in order; tests
  // compare the last entry.
  std::vector<std::pair<std::string, std::vector<std::string>>> taken;

  // The first hook answers a Cookie header for an exact URL, or nothing; the second records what
  // the client hands back. Both capture this, so the jar must outlive every client built from its
  // hooks.
  CookieHooks hooks() {
    return {[this](const std::string& url) -> std::optional<std::string> {
              std::lock_guard lock(mutex);
              const auto found = headers.find(url);
              if (found == headers.end()) return std::nullopt;
              return found->second;
            },
            [this](const std::string& url, const std::vector<std::string>& values) {
              std::lock_guard lock(mutex);
              taken.emplace_back(url, values);
            }};
  }
};

// Finds no variable at all, so a client built with it sees no proxy settings.
EnvLookup no_environment() {
  return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

struct Outcome {
  ExchangeResult result;
  std::optional<ResponseHead> head;
  std::string body;
};

// The head callback keeps the head it is given, and body pieces are appended in arrival order.
// Both write into a local, so execute must have finished with its callbacks before it returns.
Outcome run(const HttpClient& client, OutgoingRequest request) {
  Outcome out;
  out.result = client.execute(request, {[&](const ResponseHead& head) { out.head = head; },
                                        [&](std::string_view piece) { out.body.append(piece); }});
  return out;
}

// A GET with no headers or body and a five-second deadline.
OutgoingRequest get(std::string url) { return {"GET", std::move(url), {}, std::nullopt, 5000ms}; }

class HttpClientTest : public testing::Test {
 protected:
  // Members are built in declaration order and destroyed in reverse, so client goes first and its
  // hooks never outlive jar.
  HttpServer server;
  FakeJar jar;
  HttpClient client{jar.hooks(), {.environment = no_environment()}};
};

TEST_F(HttpClientTest, SendsTheMethodBodyAndHeadersItIsGivenAndNothingOfLibcurlsOwn) {
  // One route serves every case. received() grows by one per request, so the entry at the earlier
  // size is this case's request.
  server.on("/echo", Script{.status = 200});
  const struct {
    std::string method;
    std::optional<std::string> body;
    HeaderList headers;
  } cases[] = {
      {"GET", std::nullopt, {}},
      {"POST", std::nullopt, {}},
      {"POST", R"({"a":1})", {{"content-type", "application/json"}}},
      {"DELETE", R"({"id":"x"})", {{"content-type", "application/json"}}},
      {"PATCH", std::string(5000, 'p'), {{"content-type", "text/plain"}, {"accept", "text/html"}}},
      {"PUT", std::nullopt, {{"x-empty", ""}, {"x-twice", "1"}, {"x-twice", "2"}}},
  };
  for (const auto& c : cases) {
    const auto before = server.received().size();
    const auto out = run(client, {c.method, server.url("/echo"), c.headers, c.body, 5000ms});
    ASSERT_FALSE(out.result.error) << *out.result.error;
    const auto got = server.received().at(before);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_FALSE(got.header("user-agent"));
    EXPECT_FALSE(got.header("accept-encoding"));
    EXPECT_FALSE(got.header("expect"));
    EXPECT_EQ(got.count("accept"), 1u);
    EXPECT_EQ(got.header("accept"), c.method == "PATCH" ? "text/html" : "*/*");
    // Content-Type appears only with a body, and only because the caller supplied one.
    EXPECT_EQ(got.header("content-type").has_value(), c.body.has_value()) << c.method;
    for (const auto& [name, value] : c.headers) {
      // x-twice is checked by count below instead, since it was given twice.
      if (name == "x-twice") continue;
      EXPECT_EQ(got.header(name), value) << name;
    }
    if (c.method == "PUT") {
      EXPECT_EQ(got.count("x-twice"), 2u);
    }
  }
}

TEST_F(HttpClientTest, HandsOnHeadAndBodyExactlyAsReceived) {
  // The script sends Content-Encoding: gzip with a raw body and a 500 status. The bytes must come
  // through undecoded, and a 500 is a normal head, not an error.
  server.on("/gz", Script{.status = 500,
                          .headers = {"Content-Encoding: gzip", "X-Note: two words  "},
                          .body = {{"\x1f\x8b\x08\x00raw"}},
                          .framing = Script::Framing::chunked});
  const auto out = run(client, get(server.url("/gz")));
  ASSERT_FALSE(out.result.error);
  ASSERT_TRUE(out.head);
  EXPECT_EQ(out.head->status, 500);
  EXPECT_EQ(out.body, std::string("\x1f\x8b\x08\x00raw"));
  const HeaderList expected_part = {{"Content-Encoding", "gzip"}, {"X-Note", "two words"}};
  // Only the first two entries are compared. The script's headers come first and keep their case,
  // while X-Note loses its trailing spaces.
  EXPECT_EQ(HeaderList(out.head->headers.begin(), out.head->headers.begin() + 2), expected_part);
}

// Requests of one client run on many threads at once; each keeps its connection to itself while it runs, and
// connections are still reused afterwards, by the same thread and by others.
TEST_F(HttpClientTest, ServesRequestsFromManyThreadsAtOnceAndReusesTheirConnections) {
  // The second piece arrives 2 ms late, so each request holds its connection across a pause while
  // the other threads run.
  server.on("/n", Script{.body = {{"one"}, {"two", 2ms}}});
  constexpr int threads = 6, rounds = 15;
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        const auto out = run(client, get(server.url("/n")));
        // Counts errors and any body other than "onetwo", such as pieces crossed with another
        // request's.
        if (out.result.error || out.body != "onetwo") ++wrong;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong.load(), 0);
  const auto got = server.received("/n");
  ASSERT_EQ(got.size(), static_cast<size_t>(threads * rounds));
  std::set<int> connections;
  for (const auto& request : got) connections.insert(request.connection);
  // 90 requests arrived over at most 6 connections, so connections were reused across rounds.
  EXPECT_LE(connections.size(), static_cast<size_t>(threads));

  // One after another, later requests take a connection already open.
  const auto before = server.received().size();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(run(client, get(server.url("/n"))).result.error);
  const auto after = server.received();
  // Every later request must land on a connection already seen, not a new one.
  for (size_t i = before; i < after.size(); ++i) EXPECT_TRUE(connections.contains(after[i].connection));
}

// The web view starts its page processes with every descriptor of the host that is not close-on-exec: one of a
// connection would keep it open after the host has closed it.
TEST_F(HttpClientTest, NoDescriptorItOpensPassesToAProgramTheProcessStarts) {
  // The 20 ms delay keeps the transfer open while the head callback takes its snapshot.
  server.on("/open", Script{.body = {{"one"}, {"two", 20ms}}});
  const auto before = inheritable_descriptors();
  std::optional<std::set<int>> during;
  // In the middle of the answer: the connection and libcurl's own descriptors are open.
  const auto result = client.execute(get(server.url("/open")), {[&](const ResponseHead&) { during = inheritable_descriptors(); }, {}});
  ASSERT_FALSE(result.error) << *result.error;
  ASSERT_TRUE(during);
  // The set of descriptors without close-on-exec must be the same during the transfer as before
  // it.
  EXPECT_EQ(*during, before);
  // Afterwards: the connection kept for the next request, and the transfer handle kept idle with it.
  EXPECT_EQ(inheritable_descriptors(), before);
}

TEST_F(HttpClientTest, FollowsFiveRedirectsAndFailsOnTheSixthNamingItsSender) {
  // A chain runs from /r1 to /r7: six redirects starting at /r1, five starting at /r2.
  for (int i = 1; i <= 6; ++i) server.on("/r" + std::to_string(i), test::redirect_to("/r" + std::to_string(i + 1)));
  server.on("/r7", Script{.body = {{"landed"}}});

  const auto five = run(client, get(server.url("/r2")));
  ASSERT_FALSE(five.result.error) << *five.result.error;
  EXPECT_EQ(five.body, "landed");
  EXPECT_EQ(five.head->url, server.url("/r7"));

  // The sixth redirect is refused. The error names /r6, the URL that sent it, and no head reaches
  // the caller.
  const auto six = run(client, get(server.url("/r1")));
  EXPECT_FALSE(six.result.head_seen);
  EXPECT_EQ(six.result.error, "error following redirect for url (" + server.url("/r6") + ")");
  EXPECT_FALSE(six.head);
}

// 301, 302 and 303 turn the PUT into a bodyless GET and drop its Content-Type, while 307 and 308
// keep the method, body and header. Each hop asks the jar about the new URL, and Set-Cookie values
// are reported against the URL that sent them.
TEST_F(HttpClientTest, RedirectsChangeMethodAndBodyByStatusAndAskTheJarOnEveryHop) {
  server.on("/end", Script{.status = 200});
  const struct {
    int status;
    std::string method_after;
    bool body_kept;
  } cases[] = {{301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "PUT", true}, {308, "PUT", true}};
  for (const auto& c : cases) {
    const std::string from = "/from" + std::to_string(c.status);
    // The lambda runs at once to build the script: a redirect to /end whose Set-Cookie names the
    // status.
    server.on(from, [&] {
      auto s = test::redirect_to("/end", c.status);
      s.headers.push_back("Set-Cookie: hop=" + std::to_string(c.status));
      return s;
    }());
    // The jar answers for /end, so the followed request carries the jar's Cookie although the
    // first request had none.
    jar.headers[server.url("/end")] = "from=jar";
    const auto before = server.received().size();
    const auto out = run(client, {"PUT", server.url(from), {{"content-type", "application/json"}}, "{}", 5000ms});
    ASSERT_FALSE(out.result.error) << *out.result.error;
    // The entry at before is the redirecting request; before + 1 is the one that followed it.
    const auto second = server.received().at(before + 1);
    EXPECT_EQ(second.method, c.method_after) << c.status;
    EXPECT_EQ(second.body, c.body_kept ? "{}" : "") << c.status;
    EXPECT_EQ(second.header("content-type").has_value(), c.body_kept) << c.status;
    EXPECT_EQ(second.header("cookie"), "from=jar") << c.status;
    ASSERT_FALSE(jar.taken.empty());
    EXPECT_EQ(jar.taken.back(), (std::pair<std::string, std::vector<std::string>>{
                                    server.url(from), {"hop=" + std::to_string(c.status)}}));
  }
}

// A caller's Cookie header replaces the jar's on the same server. After a redirect to the other
// server, on another port, both the caller's Cookie and its Authorization are dropped, and the
// jar's header for the new URL is used.
TEST_F(HttpClientTest, ACookieHeaderOfTheRequestWinsOverTheJarAndStaysOnItsOwnHost) {
  HttpServer other;
  other.on("/there", Script{});
  server.on("/here", Script{});
  server.on("/away", test::redirect_to(other.url("/there")));
  jar.headers[server.url("/here")] = "jar=1";
  jar.headers[other.url("/there")] = "other=2";

  run(client, {"GET", server.url("/here"), {{"cookie", "page=1"}}, std::nullopt, 5000ms});
  EXPECT_EQ(server.received("/here").back().header("cookie"), "page=1");

  run(client, {"GET", server.url("/away"), {{"cookie", "page=1"}, {"authorization", "x"}}, std::nullopt, 5000ms});
  const auto there = other.received("/there").back();
  EXPECT_EQ(there.header("cookie"), "other=2");
  EXPECT_FALSE(there.header("authorization"));
}

TEST_F(HttpClientTest, FailuresCarryTheDescriptionsThePageReads) {
  // A loopback port with nothing listening, so the connection is refused.
  const uint16_t closed = test::closed_port();
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed) + "/x";
  server.on("/slow-head", Script{.head_delay = 2000ms});
  server.on("/slow-body", Script{.body = {{"first"}, {"late", 2000ms}}});
  server.on("/cut", Script{.body = {{"partial"}}, .cut_mid_body = true});
  server.on("/cut-chunked", Script{.body = {{"partial"}}, .framing = Script::Framing::chunked, .cut_mid_body = true});
  server.on("/to-ftp", test::redirect_to("ftp://127.0.0.1/file"));
  const struct {
    std::string name, url;
    HeaderList headers;
    std::string error;
    bool head_seen;
  } cases[] = {
      {"refused", refused, {}, "error sending request for url (" + refused + ")", false},
      {"deadline before the head", server.url("/slow-head"), {}, "error sending request for url (" + server.url("/slow-head") + ")", false},
      {"deadline in the body", server.url("/slow-body"), {}, "request or response body error", true},
      {"cut mid-body", server.url("/cut"), {}, "request or response body error", true},
      {"cut mid-chunk", server.url("/cut-chunked"), {}, "request or response body error", true},
      {"redirect to another scheme", server.url("/to-ftp"), {}, "builder error for url (ftp://127.0.0.1/file)", false},
      {"unparsable address", "http://[oops/x", {}, "builder error", false},
      {"no host", "http://:80/x", {}, "builder error for url (http://:80/x)", false},
      {"line feed in a value", server.url("/never"), {{"x-a", "1\r\nx-injected: 1"}}, "builder error", false},
      {"bad header name", server.url("/never"), {{"x a", "1"}}, "builder error", false},
  };
  // Each case runs with a 500 ms deadline: /slow-head's 2 s delay fails before any head, while
  // /slow-body fails after it. Failures before the head read "error sending request" or "builder
  // error" and leave head_seen false, and failures after it read "request or response body error".
  // Builder errors name the URL only in some cases here.
  for (const auto& c : cases) {
    const auto out = run(client, {"GET", c.url, c.headers, std::nullopt, 500ms});
    EXPECT_EQ(out.result.error, c.error) << c.name;
    EXPECT_EQ(out.result.head_seen, c.head_seen) << c.name;
  }
  // Both header cases target /never, so an empty list shows neither request was sent.
  EXPECT_TRUE(server.received("/never").empty());
}

TEST(HttpClientConnect, GivesUpConnectingAtTheConnectLimit) {
  // A listener whose backlog is full never completes the handshake of one more connection.
  uint16_t port = 0;
  const int listener = test::listen_loopback(port, 0);
  std::vector<int> fillers;
  // Non-blocking, so each connect returns at once; its result is ignored because only filling the
  // queue matters.
  for (int i = 0; i < 8; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  FakeJar jar;
  // A 300 ms connect limit, far below the request's 5 s deadline.
  const HttpClient client(jar.hooks(), {.connect_limit = 300ms, .environment = no_environment()});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  const auto out = run(client, get(url));
  // The same text a refused connection gives.
  EXPECT_EQ(out.result.error, "error sending request for url (" + url + ")");
  for (const int fd : fillers) close(fd);
  close(listener);
}

TEST(HttpClientTls, TrustsOnlyItsOwnRootSetNeverTheSystemStore) {
  const auto certs = test::make_test_certificates();
  HttpServer server(HttpServer::Tls{certs.cert_file, certs.key_file});
  server.on("/ok", Script{.body = {{"secure"}}});
  FakeJar jar;

  // root_certificates is the test authority's PEM text, so the test server's certificate verifies.
  const HttpClient trusting(jar.hooks(), {.root_certificates = certs.ca_pem, .environment = no_environment()});
  const auto ok = run(trusting, get(server.url("/ok")));
  ASSERT_FALSE(ok.result.error) << *ok.result.error;
  EXPECT_EQ(ok.body, "secure");

  // Point OpenSSL's default store at the test authority: a client that consulted it would now succeed.
  setenv("SSL_CERT_FILE", certs.ca_file.c_str(), 1);
  setenv("SSL_CERT_DIR", certs.folder.c_str(), 1);
  // Built after the variables are set and given no root set of its own.
  const HttpClient builtin(jar.hooks(), {.environment = no_environment()});
  const auto refused = run(builtin, get(server.url("/ok")));
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  // Verification fails although both variables point at the test authority, so neither was
  // consulted.
  EXPECT_EQ(refused.result.error, "error sending request for url (" + server.url("/ok") + ")");
}

// HTTP_PROXY and lowercase all_proxy send a plain http request through the proxy. NO_PROXY naming
// the host, a set REQUEST_METHOD, or only HTTPS_PROXY leave it direct. A proxied request line
// carries the full target URL.
TEST(HttpClientProxy, TakesProxiesFromTheEnvironmentOnly) {
  HttpServer server;
  server.on("/p", Script{.body = {{"via"}}});
  test::ForwardProxy proxy;
  const std::string target = server.url("/p");
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    bool proxied;
  } cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy.url()}}, true},
      {"all_proxy fallback", {{"all_proxy", proxy.url()}}, true},
      {"NO_PROXY exempts", {{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"REQUEST_METHOD set", {{"HTTP_PROXY", proxy.url()}, {"REQUEST_METHOD", "POST"}}, false},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", proxy.url()}}, false},
  };
  for (const auto& c : cases) {
    // Copied so the lookup lambda owns its own map.
    const auto env = c.env;
    FakeJar jar;
    const HttpClient client(jar.hooks(), {.environment = [env](const char* name) -> std::optional<std::string> {
                                            const auto found = env.find(name);
                                            if (found == env.end()) return std::nullopt;
                                            return found->second;
                                          }});
    const auto before = proxy.request_lines().size();
    const auto out = run(client, get(target));
    ASSERT_FALSE(out.result.error) << c.name << ": " << *out.result.error;
    EXPECT_EQ(out.body, "via") << c.name;
    // Either way the body arrives; only the proxy's count of request lines tells the routes apart.
    EXPECT_EQ(proxy.request_lines().size() - before, c.proxied ? 1u : 0u) << c.name;
    if (c.proxied) {
      EXPECT_EQ(proxy.request_lines().back(), "GET " + target + " HTTP/1.1") << c.name;
    }
  }
}

TEST(HttpClientProxy, TunnelsHttpsThroughAllProxyAndIgnoresLibcurlsOwnVariables) {
  const auto certs = test::make_test_certificates();
  HttpServer server(HttpServer::Tls{certs.cert_file, certs.key_file});
  server.on("/s", Script{.body = {{"tunnelled"}}});
  test::ForwardProxy proxy;
  FakeJar jar;

  // Only uppercase ALL_PROXY is given, and the https target is reached through a CONNECT tunnel to
  // the server's host and port.
  const auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "ALL_PROXY") return proxy.url();
    return std::nullopt;
  };
  const HttpClient client(jar.hooks(), {.root_certificates = certs.ca_pem, .environment = env});
  const auto out = run(client, get(server.url("/s")));
  ASSERT_FALSE(out.result.error) << *out.result.error;
  EXPECT_EQ(out.body, "tunnelled");
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(proxy.request_lines()[0], "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");

  // The process environment names the proxy in the form libcurl reads by itself; our choice (CGI: none) holds.
  setenv("https_proxy", proxy.url().c_str(), 1);
  setenv("REQUEST_METHOD", "GET", 1);
  // No environment lookup is passed, so the process variables set above are the only source. With
  // REQUEST_METHOD set, no proxy is taken even though https_proxy names one.
  const HttpClient from_process(jar.hooks(), {.root_certificates = certs.ca_pem});
  const auto direct = run(from_process, get(server.url("/s")));
  unsetenv("https_proxy");
  unsetenv("REQUEST_METHOD");
  ASSERT_FALSE(direct.result.error) << *direct.result.error;
  // Still one request line: the proxy saw no new CONNECT.
  EXPECT_EQ(proxy.request_lines().size(), 1u);
}

}  // namespace
}  // namespace quelt
