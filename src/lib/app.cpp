#include "lib/app.hpp"

#include <cstdio>
#include <cstdlib>

#include "state/app_state.hpp"
#include "state/store.hpp"

namespace quelt {

App::App(Result<std::filesystem::path> data_dir, EventSink& events, StoreRegistry& stores)
    : data_dir_(std::move(data_dir)),
      events_(events),
      stores_(stores),
      package_(package_details()),
      updater_settings_(quelt::updater_settings(app_configuration())),
      clock_([] { return std::chrono::system_clock::now(); }) {}

void App::set_configuration(PackageDetails package, UpdaterSettings updater) {
  package_ = std::move(package);
  updater_settings_ = std::move(updater);
}

bool App::manage(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_mutex_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<AppState> App::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void App::set_exit_hook(std::function<void(int)> hook) {
  std::lock_guard lock(state_mutex_);
  exit_hook_ = std::move(hook);
}

void App::exit(int code) {
  std::function<void(int)> hook;
  {
    std::lock_guard lock(state_mutex_);
    hook = exit_hook_;
  }
  if (hook) hook(code);
  std::exit(code);
}

App::Work::Work(App& app) : app_(app) {
  std::lock_guard lock(app_.state_mutex_);
  ++app_.work_;
}

App::Work::~Work() {
  {
    std::lock_guard lock(app_.state_mutex_);
    --app_.work_;
  }
  app_.work_changed_.notify_all();
}

bool App::wait_for_work(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_mutex_);
  return work_changed_.wait_for(lock, limit, [this] { return work_ == 0; });
}

void App::set_end_steps(EndSteps steps) {
  std::lock_guard lock(state_mutex_);
  end_steps_ = std::move(steps);
}

void App::end_in_order() {
  EndSteps steps;
  {
    std::lock_guard lock(state_mutex_);
    steps = end_steps_;
  }
  if (steps.end_page) steps.end_page();
  ending_ = true;
  if (!wait_for_work(kWorkEndLimit)) std::fprintf(stderr, "quelt: work still running at the end is not waited for\n");
  // Cookies land in the jar as answers arrive; the file gets them with the stores' last write, not only when
  // the work that got them saves it.
  if (auto state = this->state()) keep_cookie_jar(*this, *state);
  if (steps.write_stores) steps.write_stores();
  else stores_.save_all();
  stores_.writes().hold();
}

bool App::leave_jar_save_to_end() {
  jar_save_left_ = true;
  // Checked after the mark: a resume that came first has seen no mark, and this save is not left behind.
  return ending_.load();
}

void App::resume() {
  ending_ = false;
  stores_.writes().release();
  // The end's one write of the jar has happened before a work left its save to it; that save is made now.
  if (jar_save_left_.exchange(false)) {
    if (auto state = this->state()) persist_cookie_jar_or_warn(*this, *state);
  }
}

void App::set_launch(std::vector<std::string> arguments, bool automation) {
  arguments_ = std::move(arguments);
  automation_ = automation;
}

}  // namespace quelt
