#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;

// Small blocking socket helpers for the loopback test servers.
namespace quelt::test {

// A listening socket on 127.0.0.1 with an ephemeral port (backlog as given).
int listen_loopback(uint16_t& port, int backlog = 1024);
// A connected socket to 127.0.0.1:port, or -1.
int connect_loopback(uint16_t port);
// A port on 127.0.0.1 where nothing listens (bound once, then released).
uint16_t closed_port();
// Waits until fd is readable or timeout_ms passes; false on timeout.
bool wait_readable(int fd, int timeout_ms);

// One accepted connection, plain or TLS.
struct Connection {
  int fd = -1;
  SSL* ssl = nullptr;

  long read(char* data, size_t size);  // 0 at end, <0 on failure
  bool write_all(std::string_view bytes);
  // Reads up to the blank line that ends a head; leftover bytes stay in `buffer`.
  std::optional<std::string> read_head(std::string& buffer);
  // Reads exactly `size` bytes of body, starting with what `buffer` holds.
  std::optional<std::string> read_exact(std::string& buffer, size_t size);
  void close();
};

}  // namespace quelt::test
