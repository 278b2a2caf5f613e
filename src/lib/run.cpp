/*
 * Start-up helpers: a fatal exit, a guard that turns a failing start step into that exit, setup of
 * the application state and the update check, and running a job on its own thread with an 8 MiB
 * stack. run_on_config_thread hands the thread the address of a ConfigJob on its own stack and
 * joins before reading it, so the job outlives the thread; an exception comes back as an
 * exception_ptr and becomes error text.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "lib/app.hpp"
#include "lib/runtime.hpp"
#include "updater/update_commands.hpp"
#include "updater/updater_setup.hpp"

namespace quelt {

namespace {

struct ConfigJob {
  std::function<void()> work;
  std::exception_ptr failure;
};

void* config_thread_main(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  pthread_setname_np(pthread_self(), "build-context");
  try {
    job->work();
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}

}  // namespace

void exit_fatally(const std::string& message) {
  std::fprintf(stderr, "quelt: %s\n", message.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no atexit handlers or static destructors, hence the explicit flushes first.
  std::_Exit(101);
}

void run_start_step(std::string_view step, const std::function<void()>& work) noexcept {
  std::string why;
  try {
    work();
    return;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  exit_fatally(std::string(step) + " failed: " + why);
}

void app_setup(App& app, ClientFactory make_client) {
  // The state is registered before the update check task is spawned.
  app.manage(init_app_state(app, std::move(make_client)));
  (void)running_executable();
  spawn([&app] { startup_update_check(app); });
}

MaybeError run_on_config_thread(std::function<void()> work) {
  ConfigJob job{std::move(work), nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, config_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc);
  // Joining first makes the thread's write of job.failure visible and keeps job alive while the
  // thread runs.
  pthread_join(thread, nullptr);
  if (job.failure) {
    try {
      std::rethrow_exception(job.failure);
    } catch (const std::exception& e) {
      return std::string("creating the generated context failed: ") + e.what();
    } catch (...) {
      return std::string("creating the generated context failed");
    }
  }
  return std::nullopt;
}

}  // namespace quelt
