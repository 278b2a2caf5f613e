/*
 * Provides blocking IPv4 loopback socket helpers and a Connection that reads and writes either
 * plain or TLS sockets. read_head and read_exact share a buffer owned by the caller. Bytes read
 * past a head or a body stay there for the next call, so a caller keeps one buffer per connection
 * across requests. Sockets are made close-on-exec, so programs the tests start don't inherit them.
 */
#include "support/socket_io.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quelt::test {
namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

// Binding to port 0 lets the kernel pick a free port; getsockname reports it through `port`.
int listen_loopback(uint16_t& port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t closed_port() {
  uint16_t port = 0;
  const int fd = listen_loopback(port);
  ::close(fd);
  return port;
}

bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  // A poll error also gives false.
  return poll(&p, 1, timeout_ms) > 0;
}

long Connection::read(char* data, size_t size) {
  if (ssl != nullptr) return SSL_read(ssl, data, static_cast<int>(size));
  return ::recv(fd, data, size, 0);
}

bool Connection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const long sent = ssl != nullptr ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                                     : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Partial writes loop on the rest; a result of 0 or less is treated as failure.
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

std::optional<std::string> Connection::read_head(std::string& buffer) {
  char chunk[4096];
  while (true) {
    // The buffer is checked before reading, so a head that is already buffered returns without
    // blocking. For "GET / HTTP/1.1\r\n\r\nxyz" the head is the first 18 bytes and "xyz" stays in
    // the buffer.
    if (const auto end = buffer.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      return head;
    }
    const long got = read(chunk, sizeof chunk);
    // Bytes received before the end of stream stay in the buffer.
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(got));
  }
}

std::optional<std::string> Connection::read_exact(std::string& buffer, size_t size) {
  char chunk[4096];
  while (buffer.size() < size) {
    const long got = read(chunk, sizeof chunk);
    if (got <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(got));
  }
  // A size of 0 returns an empty body without reading.
  std::string body = buffer.substr(0, size);
  buffer.erase(0, size);
  return body;
}

// Can be called again: the pointer is cleared and fd becomes -1.
void Connection::close() {
  if (ssl != nullptr) {
    SSL_free(ssl);
    ssl = nullptr;
  }
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace quelt::test
