#pragma once

// Small fixtures shared by the host-core suites: a private temporary folder pointed to by XDG_DATA_HOME, an
// application handle over it with a fixed clock, and a recorder of answers.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/paths.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/events.hpp"
#include "state/store.hpp"

namespace quelt::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quelt-core-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class RecordingSink : public EventSink {
 public:
  void emit(std::string event, std::string payload) override { emit_to_page(0, std::move(event), std::move(payload)); }
  void emit_to_page(std::uint64_t page, std::string event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events.emplace_back(std::move(event), std::move(payload));
    pages.push_back(page);
  }
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::uint64_t> pages;  // the page each event was for (0: any)
};

// 2030-01-01T00:00:00Z
inline const std::chrono::system_clock::time_point fixed_now =
    std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};

// An application over a fresh data directory found through XDG_DATA_HOME, as the real start-up finds it.
struct TestApp {
  TempDir dir;
  RecordingSink sink;
  std::optional<StoreRegistry> stores;
  std::optional<App> app;

  TestApp() {
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    auto data_dir = app_data_dir();
    stores.emplace(data_dir);
    app.emplace(data_dir, sink, *stores);
    app->set_clock([] { return fixed_now; });
  }
  std::filesystem::path data_dir() const { return *app->data_dir(); }
  std::filesystem::path settings() const { return data_dir() / "settings.json"; }
};

// Collects one answer and lets the test wait for it.
class Answer {
 public:
  Respond respond() {
    return [this](CommandOutcome outcome) {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(std::move(outcome));
      cv_.notify_all();
    };
  }
  CommandOutcome wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [this] { return !outcomes_.empty(); });
    return outcomes_.empty() ? CommandOutcome::failure("<no answer>") : outcomes_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return outcomes_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<CommandOutcome> outcomes_;
};

}  // namespace quelt::testing
