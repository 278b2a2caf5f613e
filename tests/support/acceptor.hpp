#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// Accepts loopback connections and runs one thread per connection; stopping shuts every socket down, so no
// handler stays blocked, and joins them all.
namespace quelt::test {

class Acceptor {
 public:
  // Runs on the connection's own thread; the acceptor closes fd afterwards.
  using Handler = std::function<void(int fd)>;
  Acceptor(Handler handler, std::chrono::milliseconds lifetime);
  ~Acceptor();

  uint16_t port() const { return port_; }
  void stop();
  // Sleeps up to `delay`; false when the acceptor stops meanwhile.
  bool pause(std::chrono::milliseconds delay);
  bool stopping() const { return stopping_; }
  // Sockets a handler opens itself (a proxy's upstream) are shut down on stop as well.
  void track(int fd);
  void untrack(int fd);

 private:
  void run(std::chrono::milliseconds lifetime);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread accept_thread_;
};

}  // namespace quelt::test
