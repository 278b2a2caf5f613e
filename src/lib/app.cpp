#include "lib/app.hpp"

#include <cstdlib>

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

void App::set_cleanup_hook(std::function<void()> hook) {
  std::lock_guard lock(state_mutex_);
  cleanup_hook_ = std::move(hook);
}

void App::cleanup() {
  std::function<void()> hook;
  {
    std::lock_guard lock(state_mutex_);
    hook = cleanup_hook_;
  }
  if (!hook) return stores_.save_all();
  hook();
  std::unique_lock lock(state_mutex_);
  cleaned_changed_.wait(lock, [this] { return cleaned_; });
}

void App::cleaned_up() {
  {
    std::lock_guard lock(state_mutex_);
    cleaned_ = true;
  }
  cleaned_changed_.notify_all();
}

void App::set_launch(std::vector<std::string> arguments, bool automation) {
  arguments_ = std::move(arguments);
  automation_ = automation;
}

}  // namespace quelt
