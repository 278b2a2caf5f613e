/*
 * Runs the scripted server on an Acceptor. serve optionally completes a TLS handshake and then
 * reads request after request on the same connection: a head, then a Content-Length body. It
 * records each request under the mutex before answer writes the reply. answer picks the script by
 * path without its query. It writes the status line, the script's headers and a framing header,
 * then sends the body pieces with their delays. Waits go through the acceptor's pause, so a stop
 * cuts them short. answer returning false ends the connection's loop. scripts, received and
 * connections are shared across threads and touched only under mutex.
 */
#include "support/http_server.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <stdexcept>

#include "support/acceptor.hpp"
#include "support/socket_io.hpp"

namespace quelt::test {
namespace {

// Compares without ASCII case. The unsigned char cast keeps tolower defined for bytes above 127.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Statuses missing from the table get the reason "Status", e.g. "HTTP/1.1 418 Status".
std::string reason(int status) {
  static const std::map<int, std::string> reasons{
      {200, "OK"},        {201, "Created"},          {204, "No Content"},         {301, "Moved Permanently"},
      {302, "Found"},     {303, "See Other"},        {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"},   {402, "Payment Required"},   {404, "Not Found"},
      {500, "Internal Server Error"}};
  const auto found = reasons.find(status);
  return found == reasons.end() ? "Status" : found->second;
}

// Duplicate headers are kept in order. A value loses its leading spaces and tabs but keeps any
// trailing ones. A line without a colon becomes a name with an empty value.
Received parse_head(const std::string& head) {
  Received request;
  size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto space1 = first.find(' ');
  const auto space2 = first.rfind(' ');
  request.method = first.substr(0, space1);
  request.target = first.substr(space1 + 1, space2 - space1 - 1);
  size_t pos = line_end + 2;
  while (pos < head.size()) {
    line_end = head.find("\r\n", pos);
    // Stops at the empty line that ends the head read by read_head.
    if (line_end == pos || line_end == std::string::npos) break;
    const std::string line = head.substr(pos, line_end - pos);
    const auto colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    request.headers.emplace_back(line.substr(0, colon), value);
    pos = line_end + 2;
  }
  return request;
}

// Lowercase hex without leading zeros, as chunk sizes are written. The do-while makes 0 give "0";
// 4096 gives "1000".
std::string hex(size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

}  // namespace

// The body is empty, so the answer carries Content-Length: 0.
Script redirect_to(std::string location, int status) {
  Script script;
  script.status = status;
  script.headers = {"Location: " + location};
  return script;
}

std::optional<std::string> Received::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

size_t Received::count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); }));
}

struct HttpServer::Impl {
  SSL_CTX* tls = nullptr;
  mutable std::mutex mutex;
  std::map<std::string, Script, std::less<>> scripts;
  std::vector<Received> received;
  int connections = 0;
  std::unique_ptr<Acceptor> acceptor;

  void serve(int fd);
  bool answer(Connection& conn, const Received& request, const std::string& raw);
};

void HttpServer::Impl::serve(int fd) {
  Connection conn{fd, nullptr};
  // On a failed handshake only the SSL object is freed here; the acceptor closes fd.
  if (tls != nullptr) {
    conn.ssl = SSL_new(tls);
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) {
      SSL_free(conn.ssl);
      return;
    }
  }
  int connection = 0;
  {
    std::lock_guard lock(mutex);
    // Numbered from 1 in the order handshakes complete, so tests can tell which requests shared a
    // connection.
    connection = ++connections;
  }
  // Kept across iterations so bytes of a pipelined next request are not lost.
  std::string buffer;
  while (!acceptor->stopping()) {
    const auto head = conn.read_head(buffer);
    if (!head) break;
    Received request = parse_head(*head);
    request.connection = connection;
    if (const auto length = request.header("content-length")) {
      const auto body = conn.read_exact(buffer, std::stoul(*length));
      if (!body) break;
      request.body = *body;
    }
    {
      std::lock_guard lock(mutex);
      received.push_back(request);
    }
    // The echo text is the head followed by the body.
    if (!answer(conn, request, *head + request.body)) break;
    // A client's "Connection: close" ends the loop after its answer.
    if (const auto connection = request.header("connection"); connection && same_name(*connection, "close")) break;
  }
  if (conn.ssl != nullptr) SSL_free(conn.ssl);
}

// Writes the scripted answer; false when the connection must close afterwards.
bool HttpServer::Impl::answer(Connection& conn, const Received& request, const std::string& raw) {
  // The script is copied under the lock, so on() can replace it while this answer is still being
  // sent.
  Script script;
  {
    std::lock_guard lock(mutex);
    // "/a?x=1" matches the script for "/a". An unknown path gets a 404 with body "not found".
    const std::string path = request.target.substr(0, request.target.find('?'));
    const auto found = scripts.find(path);
    if (found == scripts.end()) {
      script.status = 404;
      script.body = {{"not found"}};
    } else {
      script = found->second;
    }
  }
  if (script.echo) script.body = {{raw}};
  // pause returns false when the server stops; the connection then closes without an answer.
  if (script.head_delay.count() > 0 && !acceptor->pause(script.head_delay)) return false;

  size_t total = 0;
  for (const auto& piece : script.body) total += piece.bytes.size();
  // The bytes one round sends, times the repeat count. Pieces "ab" and "cde" with repeat 3 give
  // 15.
  total *= script.repeat;
  std::string head = "HTTP/1.1 " + std::to_string(script.status) + " " + reason(script.status) + "\r\n";
  for (const auto& line : script.headers) head += line + "\r\n";
  using Framing = Script::Framing;
  if (script.framing == Framing::sized) {
    // cut_mid_body announces 100 bytes more than it sends, e.g. 115 for 15. After sending, the
    // connection closes, so the client sees a short body.
    head += "Content-Length: " + std::to_string(total + (script.cut_mid_body ? 100 : 0)) + "\r\n";
  }
  if (script.framing == Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
  // Without a length, the close after the body marks where the body ends.
  if (script.framing == Framing::until_close) head += "Connection: close\r\n";
  head += "\r\n";
  if (!conn.write_all(head)) return false;

  for (size_t round = 0; round < script.repeat; ++round) {
    for (const auto& piece : script.body) {
      if (piece.delay.count() > 0 && !acceptor->pause(piece.delay)) return false;
      // Empty pieces are skipped, since a zero-size chunk would end a chunked body early; their
      // delay still applies.
      if (piece.bytes.empty()) continue;
      const bool ok = script.framing == Framing::chunked
                          ? conn.write_all(hex(piece.bytes.size()) + "\r\n" + piece.bytes + "\r\n")
                          : conn.write_all(piece.bytes);
      if (!ok) return false;
    }
  }
  // False makes serve leave its loop, and the acceptor then closes the socket.
  if (script.cut_mid_body || script.framing == Framing::until_close) return false;
  // The last, zero-size chunk ends a chunked body.
  if (script.framing == Framing::chunked && !conn.write_all("0\r\n\r\n")) return false;
  return true;
}

// The certificate and key are loaded before the acceptor exists, so a load failure throws before
// any connection is accepted.
HttpServer::HttpServer(std::optional<Tls> tls, milliseconds lifetime) : impl_(std::make_shared<Impl>()) {
  if (tls) {
    impl_->tls = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(impl_->tls, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->tls, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(impl_->tls);
      throw std::runtime_error("test server: cannot load the TLS certificate");
    }
  }
  Impl* impl = impl_.get();
  impl_->acceptor = std::make_unique<Acceptor>([impl](int fd) { impl->serve(fd); }, lifetime);
}

// stop joins the connection threads, which use the TLS context, before that context is freed.
HttpServer::~HttpServer() {
  impl_->acceptor->stop();
  if (impl_->tls != nullptr) SSL_CTX_free(impl_->tls);
}

void HttpServer::on(std::string path, Script script) {
  std::lock_guard lock(impl_->mutex);
  // A later call for the same path replaces the earlier script.
  impl_->scripts[std::move(path)] = std::move(script);
}

uint16_t HttpServer::port() const { return impl_->acceptor->port(); }

std::string HttpServer::url(std::string_view path) const {
  return std::string(impl_->tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         std::string(path);
}

std::vector<Received> HttpServer::received() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

// The comparison is exact and includes the query; received() is a locked copy, so its entries can
// be moved out.
std::vector<Received> HttpServer::received(std::string_view target) const {
  std::vector<Received> out;
  for (auto& request : received()) {
    if (request.target == target) out.push_back(std::move(request));
  }
  return out;
}

}  // namespace quelt::test
