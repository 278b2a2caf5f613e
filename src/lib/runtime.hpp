#pragma once

#include <exception>
#include <functional>
#include <future>
#include <string>
#include <type_traits>
#include <variant>

#include "lib/result.hpp"

namespace quelt {

// The shared runtime: two pools of worker threads that grow on demand, so a task that blocks on I/O never
// starves the others. Threads left idle for a while end by themselves.
//
// spawn(): a detached task (command bodies, stream readers, the update check). An exception escaping a task
// is written to standard error and abandons that task alone.
void spawn(std::function<void()> task);

// Runs a task on the blocking pool (file work) and returns at once; the pool is separate from spawn()'s so
// file work cannot be queued behind long-running readers.
void spawn_blocking(std::function<void()> task);

// Text describing a blocking task that ended by an exception (what "store 任务失败: {}" holds).
std::string describe_task_failure(std::exception_ptr failure);

// Runs `work` on the blocking pool and waits for it. A task that throws gives an error value instead of a
// result; the error text describes the failure.
template <class F>
auto run_blocking(F work) -> Result<
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, std::monostate, std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto task = std::make_shared<std::packaged_task<V()>>([work = std::move(work)]() mutable -> V {
    if constexpr (std::is_void_v<R>) {
      work();
      return std::monostate{};
    } else {
      return work();
    }
  });
  std::future<V> done = task->get_future();
  spawn_blocking([task] { (*task)(); });
  try {
    return done.get();
  } catch (...) {
    return Error{describe_task_failure(std::current_exception())};
  }
}

}  // namespace quelt
