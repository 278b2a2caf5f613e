#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A scripted HTTP/1.1 server on 127.0.0.1 (ephemeral port) for the suites and benchmarks. Each path answers
// as its script says; every request is recorded. It stops when destroyed, or by itself after `lifetime`.
namespace quelt::test {

using std::chrono::milliseconds;

struct BodyPiece {
  std::string bytes;
  milliseconds delay{0};  // waited before this piece goes out
};

struct Script {
  enum class Framing { sized, chunked, until_close };

  int status = 200;
  std::vector<std::string> headers{};  // raw lines without CRLF, e.g. "Set-Cookie: a=1; Path=/"
  std::vector<BodyPiece> body{};
  size_t repeat = 1;  // the body pieces go out this many times (large bodies without a large script)
  Framing framing = Framing::sized;
  bool cut_mid_body = false;  // announce more than is sent, then close the connection
  bool echo = false;          // the body is the request as received: head, then body
  milliseconds head_delay{0};
};

// A script that redirects to `location` with that status.
Script redirect_to(std::string location, int status = 302);

struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // which accepted connection carried it, counted from 1

  // The first value of a header, names compared without case.
  std::optional<std::string> header(std::string_view name) const;
  size_t count(std::string_view name) const;
};

// Files of a test certificate authority and a server certificate for 127.0.0.1 and localhost, made with the
// openssl command in a fresh temporary folder.
struct TestCertificates {
  std::string folder;
  std::string ca_pem;  // the authority's certificate (PEM text)
  std::string ca_file, cert_file, key_file;
};
TestCertificates make_test_certificates();

class HttpServer {
 public:
  struct Tls {
    std::string cert_file, key_file;
  };
  explicit HttpServer(std::optional<Tls> tls = std::nullopt, milliseconds lifetime = std::chrono::minutes(5));
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void on(std::string path, Script script);
  uint16_t port() const;
  // "http://127.0.0.1:PORT" (or https) followed by `path`.
  std::string url(std::string_view path = "") const;
  std::vector<Received> received() const;
  // The recorded requests for one path (query included in the comparison).
  std::vector<Received> received(std::string_view target) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A recording forward proxy on 127.0.0.1: plain requests in absolute form and CONNECT tunnels, forwarded only
// to loopback targets. It stops when destroyed.
class ForwardProxy {
 public:
  ForwardProxy();
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<std::string> request_lines() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quelt::test
