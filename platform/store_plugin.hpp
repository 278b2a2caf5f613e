#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/app.hpp"
#include "platform/plugin.hpp"
#include "state/store.hpp"

namespace quelt::platform {

// "plugin:store|…": the page's key-value store files, on the same registry as the host's "settings.json".
// `load` gives a numeric handle (rid) that the other commands take. The commands of one store run on the
// blocking pool, one after another in the order they came.
class StorePlugin final : public Plugin {
 public:
  // Calls `task` on the main thread after `ms` milliseconds (the autoSave timer).
  using Schedule = std::function<void(int ms, std::function<void()> task)>;
  // Writes a store's memory to its file; Store::save unless tests give a slower disk.
  using Save = std::function<MaybeError(Store&)>;
  StorePlugin(App& app, Schedule schedule, Save save = {})
      : app_(app), schedule_(std::move(schedule)), save_(save ? std::move(save) : [](Store& s) { return s.save(); }) {}

  std::string_view name() const override { return "store"; }
  bool handle(std::string_view command, const nlohmann::json& args, Respond& respond) override;
  // Every open store with something to save is written once more (Store::save_changes).
  void on_exit() override;

  // The page opens only its own files: relative paths under "sessions/" ending ".store". Gives the path the
  // store is kept under (trailing separators stripped, "." and empty parts dropped), or why it is refused:
  // "settings.json" holds the session cookies, "webview/" is the web view's own, "cache/" the work cache's.
  static Result<std::string> page_store_path(const std::string& rel);

 private:
  // Reads in pieces under way, by key and read, each with when it was last served. A page that reloads or
  // crashes leaves its reads unfinished, so only a few are kept: over the cap, the read served longest ago ends,
  // never one still being read.
  template <class T>
  class PieceReads {
   public:
    static constexpr std::size_t cap = 8;
    void start(const std::string& id, T value) {
      reads_.erase(id);
      if (reads_.size() >= cap)
        reads_.erase(std::min_element(reads_.begin(), reads_.end(), [](const auto& a, const auto& b) {
          return a.second.served < b.second.served;
        }));
      reads_.insert_or_assign(id, Read{std::move(value), ++clock_});
    }
    // The read's value, now counted as served; null when there is no such read.
    T* serve(const std::string& id) {
      auto it = reads_.find(id);
      if (it == reads_.end()) return nullptr;
      it->second.served = ++clock_;
      return &it->second.value;
    }
    void end(const std::string& id) { reads_.erase(id); }

   private:
    struct Read {
      T value;
      unsigned long long served;
    };
    std::map<std::string, Read> reads_;
    unsigned long long clock_ = 0;
  };

  struct Handle {
    std::shared_ptr<Store> store;
    nlohmann::json defaults = nlohmann::json::object();
    int auto_save_ms = -1;
    std::atomic<unsigned long long> changes = 0;
    // Calls of this store waiting for their turn, run one after another on the blocking pool.
    std::mutex queue_mutex;
    std::deque<std::function<void()>> queue;
    bool draining = false;
    std::condition_variable idle;  // told when the queue has run dry
    // File writes, beside the queue so that no later call waits for the disk. Writes run one after another; the
    // saves taken while one is under way wait for the next, which begins after them and so holds all they saw.
    std::mutex write_mutex;
    std::vector<std::function<void(const MaybeError&)>> waiting_writes;
    bool must_write = false;  // a waiting write may not be left out (a save's, not an autosave's)
    bool write_running = false;
    std::condition_variable written;  // told when no write is under way or waiting
    // Values arriving as JSON text in pieces, by key, until the last piece; values being read as JSON text in
    // pieces, by key and read, as they were when the first piece was asked for. Touched only by the queue's calls.
    std::map<std::string, std::string> writing;
    PieceReads<std::string> reading;
    // Lists being read element by element, by key and read, as they were at piece 0.
    PieceReads<nlohmann::json> listing;
  };
  void in_order(const std::shared_ptr<Handle>& h, std::function<void()> task);
  // Writes the store's memory to its file after the writes asked for before; `done` gets the write's outcome.
  // With `if_changed`, a write wanted by nothing else is left out when the file already holds the memory.
  void write_behind(const std::shared_ptr<Handle>& h, std::function<void(const MaybeError&)> done,
                    bool if_changed = false);
  void run(Handle& h, long long rid, const std::string& cmd, const nlohmann::json& args, Respond& respond);
  void load(const nlohmann::json& args, Respond respond);
  void changed(long long rid);
  std::shared_ptr<Handle> find(long long rid);

  App& app_;
  Schedule schedule_;
  Save save_;
  std::mutex mutex_;
  std::map<long long, std::shared_ptr<Handle>> handles_;
  std::map<std::string, long long> rid_of_path_;
  long long next_rid_ = 1;
};

}  // namespace quelt::platform
