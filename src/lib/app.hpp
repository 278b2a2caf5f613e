#pragma once

#include <atomic>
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

// How long the end of the process waits for the work still running (a stream notices its end at its next piece,
// or within about a second of silence); what ends later writes nothing.
inline constexpr std::chrono::milliseconds kWorkEndLimit{2000};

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

  // Work that saves the jar once it ends (requests, streams, cache refreshes), counted while it runs so that the
  // end of the process can wait for it. Taken at the start of such a command's body.
  class Work {
   public:
    explicit Work(App& app);
    ~Work();
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;

   private:
    App& app_;
  };
  // Waits until no Work runs, at most `limit`; false when some still runs.
  bool wait_for_work(std::chrono::milliseconds limit);

  // The end of the process, in order, for a close, the end of the main loop and an update's hand-over:
  // `end_page` (the page hands over what it holds, its streams are told to end), then the work waited for within
  // kWorkEndLimit, the jar as it is in memory put into "settings.json"'s memory, `write_stores` (every store
  // written once with its last state), then every file write held: nothing this process writes lands after that.
  // Without hooks, the page is left alone and the stores are saved here.
  struct EndSteps {
    std::function<void()> end_page;
    std::function<void()> write_stores;
  };
  void set_end_steps(EndSteps steps);
  void end_in_order();
  // From the start of the end until resume(): the work that ends meanwhile leaves the jar to the end's one write.
  bool ending() const { return ending_.load(); }
  // A jar save left to the end: resume() makes it. False when writes resumed meanwhile (the caller saves).
  bool leave_jar_save_to_end();
  // Before an update's hand-over; the new version starts only once it has returned.
  void cleanup() { end_in_order(); }
  // A hand-over that failed: this process goes on, writes again, and saves the jar a work left to the end.
  void resume();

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
  EndSteps end_steps_;
  std::condition_variable work_changed_;
  int work_ = 0;  // under state_mutex_
  std::atomic<bool> ending_ = false;
  std::atomic<bool> jar_save_left_ = false;
  std::vector<std::string> arguments_;
  bool automation_ = false;
  HandOver hand_over_;
};

}  // namespace quelt
