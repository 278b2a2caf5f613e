#include "lib/runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace quelt {
namespace {

// A pool that starts a thread whenever no idle one can take a new task, so tasks that block for long (a
// stream reader waiting on the network) never hold up the others. Idle threads end after a while.
class GrowingPool {
 public:
  explicit GrowingPool(const char* name) : name_(name) {}

  void submit(std::function<void()> task) {
    bool start_thread = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
      start_thread = waiting_ < queue_.size();
    }
    if (start_thread) {
      std::thread([this] { work(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (queue_.empty()) {
        ++waiting_;
        bool got = ready_.wait_for(lock, idle_limit_, [this] { return !queue_.empty(); });
        --waiting_;
        if (!got) return;
      }
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        std::fprintf(stderr, "error: %s task failed: %s\n", name_,
                     describe_task_failure(std::current_exception()).c_str());
      }
      task = nullptr;  // release what the task held before waiting again
      lock.lock();
    }
  }

  const char* name_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::size_t waiting_ = 0;
  std::chrono::seconds idle_limit_{30};
};

// Never destroyed: detached workers may still run while static objects are torn down at exit.
GrowingPool& workers() {
  static auto* pool = new GrowingPool("runtime");
  return *pool;
}

GrowingPool& blocking() {
  static auto* pool = new GrowingPool("blocking");
  return *pool;
}

}  // namespace

void spawn(std::function<void()> task) {
  workers().submit(std::move(task));
}

void spawn_blocking(std::function<void()> task) {
  blocking().submit(std::move(task));
}

std::string describe_task_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("task failed: ") + e.what();
  } catch (...) {
    return "task failed: unknown exception";
  }
}

}  // namespace quelt
