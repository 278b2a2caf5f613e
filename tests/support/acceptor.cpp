#include "support/acceptor.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/socket_io.hpp"

namespace quelt::test {

Acceptor::Acceptor(Handler handler, std::chrono::milliseconds lifetime) : handler_(std::move(handler)) {
  listen_fd_ = listen_loopback(port_);
  if (listen_fd_ < 0) throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  accept_thread_ = std::thread([this, lifetime] { run(lifetime); });
}

Acceptor::~Acceptor() { stop(); }

void Acceptor::run(std::chrono::milliseconds lifetime) {
  const auto end = std::chrono::steady_clock::now() + lifetime;
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    // Polls in 50 ms steps, so the loop notices stopping_ and the deadline without blocking in
    // accept.
    if (!wait_readable(listen_fd_, 50)) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] {
      handler_(fd);
      // Closed under the lock, so stop() never shuts down a number the system has handed out again.
      std::lock_guard lock(mutex_);
      open_fds_.erase(fd);
      ::close(fd);
    });
  }
  // Past its lifetime the server shuts itself down; the destructor still joins.
  if (!stopping_) {
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
}

void Acceptor::stop() {
  // exchange makes a second call, such as the destructor's after an explicit stop(), return at
  // once.
  if (stopping_.exchange(true)) return;
  wake_.notify_all();
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Shutting the sockets down unblocks handlers waiting on them, so the joins below can finish.
    for (const int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  ::close(listen_fd_);
}

bool Acceptor::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // Returns false when stop() woke it, and true when the full delay passed.
  return !wake_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void Acceptor::track(int fd) {
  std::lock_guard lock(mutex_);
  open_fds_.insert(fd);
  if (stopping_) shutdown(fd, SHUT_RDWR);
}

void Acceptor::untrack(int fd) {
  std::lock_guard lock(mutex_);
  open_fds_.erase(fd);
}

}  // namespace quelt::test
