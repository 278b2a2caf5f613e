#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "configuration/app_config.hpp"
#include "lib/result.hpp"

namespace quelt {

class EventSink;
class StoreRegistry;
struct AppState;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The application handle that commands receive. It lives for the whole process.
class App {
 public:
  // `data_dir` is the application data directory, or the reason it could not be resolved.
  App(Result<std::filesystem::path> data_dir, EventSink& events, StoreRegistry& stores);

  const Result<std::filesystem::path>& data_dir() const { return data_dir_; }
  EventSink& events() { return events_; }

  // The package details (name, version "0.1.68") and the updater's settings of the configuration. Start-up
  // hands in the built context's values before any command runs; tests may replace them the same way.
  const PackageDetails& package() const { return package_; }
  const UpdaterSettings& updater_settings() const { return updater_settings_; }
  void set_configuration(PackageDetails package, UpdaterSettings updater);
  StoreRegistry& stores() { return stores_; }

  // Registers the application state once. A second registration keeps the first and answers false.
  bool manage(std::shared_ptr<AppState> state);
  // The registered state, or null before registration.
  std::shared_ptr<AppState> state() const;

  // The current moment; tests fix it.
  std::chrono::system_clock::time_point now() const { return clock_(); }
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  // Ends the process (the update installer hands over this way). Without a hook, std::exit.
  void set_exit_hook(std::function<void(int)> hook);
  [[noreturn]] void exit(int code);

  // The clean-up of a closed window (the page ended, every open store saved once), run before the process hands
  // over to another executable. With a hook, the hook asks the main thread to close the window and cleanup()
  // waits until the end of the process reports cleaned_up(), which it does also for a window that had closed
  // already (the task the hook posts may never run then); without one the stores are saved here.
  void set_cleanup_hook(std::function<void()> hook);
  void cleanup();
  // The end of the process: the window is closed and every open store saved. Any thread.
  void cleaned_up();

  // The process's own command-line arguments (argv[1..]) and whether it runs under --automation.
  void set_launch(std::vector<std::string> arguments, bool automation);
  const std::vector<std::string>& arguments() const { return arguments_; }
  bool automation() const { return automation_; }

  // Taken by an update's hand-over, so only one install replaces the executable and ends the process; `done`
  // tells a later one that the process is already ending.
  struct HandOver {
    std::mutex mutex;
    bool done = false;
  };
  HandOver& hand_over() { return hand_over_; }

 private:
  Result<std::filesystem::path> data_dir_;
  EventSink& events_;
  StoreRegistry& stores_;
  PackageDetails package_;
  UpdaterSettings updater_settings_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<AppState> state_;
  Clock clock_;
  std::function<void(int)> exit_hook_;
  std::function<void()> cleanup_hook_;
  std::condition_variable cleaned_changed_;
  bool cleaned_ = false;  // under state_mutex_
  std::vector<std::string> arguments_;
  bool automation_ = false;
  HandOver hand_over_;
};

}  // namespace quelt
