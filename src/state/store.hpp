#pragma once

#include <filesystem>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/result.hpp"

namespace quelt {

// The process's file writes (stores, the work cache), held once its end has written the stores: what it writes
// after that could land over what a new version, started on the same files, has read or written since.
class WriteGate {
 public:
  // Waits while writes are held, then counts a write under way until leave().
  void enter();
  void leave();
  // Waits for the writes under way; every later enter() waits until release().
  void hold();
  void release();

  // A write through the gate for as long as it lives.
  class Pass {
   public:
    explicit Pass(WriteGate& gate) : gate_(gate) { gate_.enter(); }
    ~Pass() { gate_.leave(); }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    WriteGate& gate_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int writing_ = 0;
};

// A key-value store kept in memory and saved as one pretty-printed JSON object ("settings.json" and the
// front end's store files). Safe to use from any thread. Entries keep the order in which keys first arrived.
class Store {
 public:
  // Opens the store for `file`: reads it once; a missing, unreadable or non-object file gives an empty store.
  explicit Store(std::filesystem::path file, std::shared_ptr<WriteGate> gate = nullptr);

  const std::filesystem::path& path() const { return path_; }

  std::optional<nlohmann::json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  // Refused, changing nothing, when the value nests deeper than the host's JSON reader allows: copying and
  // writing it recurse once per level.
  MaybeError set(const std::string& key, nlohmann::json value);
  bool remove(const std::string& key);  // true when the key was there
  void clear();
  void reset();  // no defaults exist, so the same as clear()
  std::vector<std::string> keys() const;
  std::vector<nlohmann::json> values() const;
  std::vector<std::pair<std::string, nlohmann::json>> entries() const;
  std::size_t length() const;

  // Replaces the memory with the file's content (missing, damaged or nested too deep: empty). Fails only when
  // the file exists and cannot be read.
  MaybeError reload();

  // Writes the whole store to its file (temporary file in the same folder, flushed, renamed over the old
  // one; folder created 0700, file 0600). Writes of one store run one after another.
  MaybeError save();

  // Like save(), but runs `update` first inside the same serial write, so a value taken by `update` (a
  // snapshot of something that changes) never reaches the file after a newer one. When `update` answers
  // false, nothing is written (and no error is given: the caller knows why).
  MaybeError save_with(const std::function<bool(Store&)>& update);

  // Like save(), but only when the memory changed since the file was read or last written, or when the file was
  // missing then and still is (it is made then, never put over a file made meanwhile). Another process on the
  // same data directory may have written the file since this one read it: what this one only read never goes
  // back over that.
  MaybeError save_changes();

  // The file's bytes for the current memory: "{}" or "{\n  \"key\": value,\n ...\n}", two-space indent.
  std::string serialize() const;

  // True when the memory changed since it was read or last written (the file then differs from it).
  bool has_unsaved_changes() const;

 private:
  MaybeError write_locked(bool replace = true);

  std::filesystem::path path_;
  mutable std::shared_mutex data_mutex_;
  nlohmann::ordered_json data_ = nlohmann::ordered_json::object();
  // Changes of the memory, counted; the count the file holds. Both under data_mutex_.
  unsigned long long changes_ = 0;
  unsigned long long saved_changes_ = 0;
  bool file_missing_ = false;  // no file when last read, none written since; under data_mutex_
  std::mutex write_mutex_;
  std::shared_ptr<WriteGate> gate_;
};

// One store per resolved path per process. Relative names resolve against the application data directory.
class StoreRegistry {
 public:
  // `base` is the application data directory, or the reason it could not be resolved.
  explicit StoreRegistry(Result<std::filesystem::path> base);

  // The store for `rel_name` ("settings.json", "sessions/a%40b.store"); the first open reads the file.
  // Absolute names and names with ".." are refused: the page may not reach files outside the directory.
  Result<std::shared_ptr<Store>> open(const std::string& rel_name);

  // Writes every open store that has something to save (application exit: Store::save_changes); failures are
  // ignored.
  void save_all();

  // The gate every store of this registry, and the work cache, writes through.
  WriteGate& writes() { return *gate_; }

 private:
  Result<std::filesystem::path> base_;
  std::shared_ptr<WriteGate> gate_ = std::make_shared<WriteGate>();
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
};

// Whether `value` holds containers nested more than `levels` deep (a scalar is 0 deep, `[]` 1); looked at without
// recursion.
template <class Json>
bool nested_deeper_than(const Json& value, int levels) {
  std::vector<std::pair<const Json*, int>> open;
  if (value.is_structured()) open.emplace_back(&value, 1);
  while (!open.empty()) {
    const auto [container, depth] = open.back();
    open.pop_back();
    if (depth > levels) return true;
    for (const auto& child : *container)
      if (child.is_structured()) open.emplace_back(&child, depth + 1);
  }
  return false;
}

// Why a value nested deeper than the host's JSON reader allows is refused: "nested deeper than 512 levels".
std::string nested_too_deep_text();

// Text form of a store file: two-space pretty JSON, non-ASCII unescaped, no trailing line break.
std::string pretty_json(const nlohmann::ordered_json& value);

// Writes `bytes` to `file` atomically: a temporary file beside it, flushed and synced, renamed over it.
// Creates the missing folders with mode 0700; the file gets mode 0600. Without `replace`, a file that exists by
// then is left as it is (no error): the temporary file is linked under the name, which fails when it is taken.
MaybeError write_file_atomically(const std::filesystem::path& file, const std::string& bytes, bool replace = true);

}  // namespace quelt
