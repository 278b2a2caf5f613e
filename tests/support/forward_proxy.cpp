#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "support/acceptor.hpp"
#include "support/http_server.hpp"
#include "support/socket_io.hpp"

namespace quelt::test {
namespace {

// "127.0.0.1:PORT" or "localhost:PORT" to the port; anything else is refused, so no traffic leaves the machine.
std::optional<uint16_t> loopback_port(std::string_view authority) {
  // The last colon splits the host from the port, so "localhost:8080" gives host "localhost" and
  // port 8080.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  return static_cast<uint16_t>(std::stoul(std::string(authority.substr(colon + 1))));
}

// Copies bytes in both directions until a side reaches end of stream or fails, a write fails, or
// the acceptor stops. The 100 ms poll timeout lets the loop see the stop flag. POLLHUP and POLLERR
// also lead to recv, whose result of 0 or less ends the relay.
void relay(int a, int b, Acceptor& acceptor) {
  char chunk[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  while (!acceptor.stopping()) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const long got = recv(fds[i].fd, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      // A plain Connection over the other socket, used only for its write loop; the caller still
      // closes that socket.
      Connection out{fds[1 - i].fd, nullptr};
      if (!out.write_all(std::string_view(chunk, static_cast<size_t>(got)))) return;
    }
  }
}

}  // namespace

struct ForwardProxy::Impl {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  std::unique_ptr<Acceptor> acceptor;

  void serve(int fd) {
    Connection client{fd, nullptr};
    std::string buffer;
    const auto head = client.read_head(buffer);
    if (!head) return;
    const std::string line = head->substr(0, head->find("\r\n"));
    {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    }
    // The target is everything between the first and the last space.
    const auto space1 = line.find(' '), space2 = line.rfind(' ');
    const std::string method = line.substr(0, space1);
    const std::string target = line.substr(space1 + 1, space2 - space1 - 1);
    std::string forwarded;
    std::optional<uint16_t> port;
    if (method == "CONNECT") {
      port = loopback_port(target);
    } else if (target.starts_with("http://")) {
      // Absolute form: forwarded in origin form, and the target closes after its answer.
      const auto slash = target.find('/', 7);
      port = loopback_port(target.substr(7, slash - 7));
      // line.substr(space2) keeps " HTTP/1.1". The rest of the head still starts with its CRLF, so
      // the client's headers and blank line follow the added Connection line.
      forwarded = method + " " + (slash == std::string::npos ? "/" : target.substr(slash)) + line.substr(space2) +
                  "\r\nConnection: close" + head->substr(line.size());
    }
    // An empty port means a non-loopback target or an unsupported method, so it leads to the 502.
    const int upstream = port ? connect_loopback(*port) : -1;
    if (upstream < 0) {
      client.write_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    // Tracking lets stop() shut this socket down, which unblocks a relay that is waiting in recv.
    acceptor->track(upstream);
    Connection up{upstream, nullptr};
    const bool ok = method == "CONNECT" ? client.write_all("HTTP/1.1 200 Connection established\r\n\r\n")
                                        : up.write_all(forwarded);
    // `buffer` holds bytes the client sent after its head, e.g. an early TLS hello or a request
    // body; they go upstream before the relay starts.
    if (ok && up.write_all(buffer)) relay(fd, upstream, *acceptor);
    // Untracked before close, so stop never shuts down a descriptor number that has already been
    // reused.
    acceptor->untrack(upstream);
    close(upstream);
  }
};

ForwardProxy::ForwardProxy() : impl_(std::make_shared<Impl>()) {
  Impl* impl = impl_.get();
  // The handler holds a raw Impl pointer. This works because the destructor stops the acceptor,
  // joining every handler, before impl_ is released.
  impl_->acceptor = std::make_unique<Acceptor>([impl](int fd) { impl->serve(fd); }, std::chrono::minutes(5));
}

ForwardProxy::~ForwardProxy() { impl_->acceptor->stop(); }

std::string ForwardProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->acceptor->port()); }

// A copy taken under the lock, since serve threads append concurrently.
std::vector<std::string> ForwardProxy::request_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

}  // namespace quelt::test
