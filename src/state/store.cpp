/*
 * Keeps JSON key-value stores in memory and writes them to files under the app data directory.
 * StoreRegistry opens one Store per normalised path, and all of them share a WriteGate. Each Store
 * holds an ordered object under data_mutex_ and two counters: changes_ counts edits and
 * saved_changes_ records the last edit that reached the file. Saves are serialised by write_mutex_
 * and go through write_file_atomically (temporary file, fsync, rename or link, directory fsync).
 * The WriteGate lets the end of the process stop new writes and wait for the ones under way.
 */
#include "state/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/files.hpp"
#include "lib/strict_json.hpp"

namespace quelt {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Example: "failed to open /d/settings.json: No such file or directory (os error 2)".
std::string os_error(const std::string& what, const fs::path& path, int err) {
  return what + " " + path.string() + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

// missing tells an absent file apart from one read as empty, so save_changes can still create it.
struct StoreFile {
  ordered_json data = ordered_json::object();
  bool missing = false;
};

// Reads the file as a JSON object; anything else (missing, damaged, another JSON type, values nested deeper than
// a store takes them) gives an empty object. Fails only when the file exists and cannot be read.
Result<StoreFile> read_store_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return StoreFile{.missing = true};
  const auto read = read_file_bytes(path);
  if (!read.opened) return Error{os_error("failed to open", path, read.error)};
  if (read.error != 0) return Error{os_error("failed to read", path, read.error)};
  // Without exceptions, bad JSON gives a discarded value instead of throwing. ordered_json keeps
  // the keys in file order.
  ordered_json data = ordered_json::parse(read.bytes, nullptr, false);
  // The object itself is one level above its values.
  if (data.is_discarded() || !data.is_object() || nested_deeper_than(data, JsonReader::max_depth + 1))
    return StoreFile{};
  return StoreFile{.data = std::move(data)};
}

// Creates every missing folder of `dir` with mode 0700.
MaybeError create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return std::nullopt;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return std::nullopt;
  if (auto err = create_private_dirs(dir.parent_path()); err) return err;
  // Parents are made first by the recursion. EEXIST is accepted when another thread or process
  // made the folder after the check.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_error("failed to create", dir, errno);
  return std::nullopt;
}

}  // namespace

std::string nested_too_deep_text() {
  return "nested deeper than " + std::to_string(JsonReader::max_depth) + " levels";
}

std::string pretty_json(const ordered_json& value) {
  // Two-space indent, non-ASCII left as is, and invalid UTF-8 replaced instead of throwing.
  return value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// The temporary file sits in the same folder, so rename stays on one file system. With replace
// false, link leaves an existing file untouched and EEXIST counts as success, so a file another
// process made is kept.
MaybeError write_file_atomically(const fs::path& file, const std::string& bytes, bool replace) {
  const fs::path dir = file.parent_path();
  if (auto err = create_private_dirs(dir)) return err;

  std::string temp = (dir / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return os_error("failed to create", temp, errno);

  // errno is saved first because close and unlink may change it.
  auto fail = [&](const std::string& what, const fs::path& path) -> MaybeError {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return os_error(what, path, err);
  };

  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes becomes EIO so the message has an error code.
      if (n == 0) errno = EIO;
      return fail("failed to write", temp);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("failed to flush", temp);
  if (::close(fd) != 0) {
    // fd is cleared first so fail does not close it a second time.
    fd = -1;
    return fail("failed to close", temp);
  }
  fd = -1;
  if (replace) {
    if (::rename(temp.c_str(), file.c_str()) != 0) return fail("failed to replace", file);
  } else {
    if (::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) return fail("failed to create", file);
    ::unlink(temp.c_str());
  }

  // Make the new name itself durable.
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return std::nullopt;
}

void WriteGate::enter() {
  std::unique_lock lock(mutex_);
  // New writes wait while the gate is held; writing_ counts the writes under way that hold() waits
  // for.
  changed_.wait(lock, [this] { return !held_; });
  ++writing_;
}

void WriteGate::leave() {
  {
    std::lock_guard lock(mutex_);
    --writing_;
  }
  changed_.notify_all();
}

void WriteGate::hold() {
  std::unique_lock lock(mutex_);
  held_ = true;
  // A write under way finishes: cut off by the process's end, it would leave its temporary file behind.
  changed_.wait(lock, [this] { return writing_ == 0; });
}

void WriteGate::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  changed_.notify_all();
}

Store::Store(fs::path file, std::shared_ptr<WriteGate> gate) : path_(std::move(file)), gate_(std::move(gate)) {
  auto read = read_store_file(path_);
  if (read) {
    data_ = std::move(read->data);
    file_missing_ = read->missing;
  }
}

std::optional<nlohmann::json> Store::get(const std::string& key) const {
  std::shared_lock lock(data_mutex_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return nlohmann::json(*it);
}

bool Store::has(const std::string& key) const {
  std::shared_lock lock(data_mutex_);
  return data_.contains(key);
}

MaybeError Store::set(const std::string& key, nlohmann::json value) {
  // The value sits one level below the object, so the file stays within the max_depth + 1 levels
  // that read_store_file accepts.
  if (nested_deeper_than(value, JsonReader::max_depth)) return nested_too_deep_text();
  ordered_json kept(std::move(value));
  std::unique_lock lock(data_mutex_);
  data_[key] = std::move(kept);
  ++changes_;
  return std::nullopt;
}

bool Store::remove(const std::string& key) {
  std::unique_lock lock(data_mutex_);
  if (data_.erase(key) == 0) return false;
  ++changes_;
  return true;
}

void Store::clear() {
  std::unique_lock lock(data_mutex_);
  data_ = ordered_json::object();
  ++changes_;
}

void Store::reset() {
  clear();
}

std::vector<std::string> Store::keys() const {
  std::shared_lock lock(data_mutex_);
  std::vector<std::string> out;
  for (const auto& [key, value] : data_.items()) out.push_back(key);
  return out;
}

std::vector<nlohmann::json> Store::values() const {
  std::shared_lock lock(data_mutex_);
  std::vector<nlohmann::json> out;
  for (const auto& [key, value] : data_.items()) out.emplace_back(value);
  return out;
}

std::vector<std::pair<std::string, nlohmann::json>> Store::entries() const {
  std::shared_lock lock(data_mutex_);
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const auto& [key, value] : data_.items()) out.emplace_back(key, nlohmann::json(value));
  return out;
}

std::size_t Store::length() const {
  std::shared_lock lock(data_mutex_);
  return data_.size();
}

MaybeError Store::reload() {
  auto read = read_store_file(path_);
  if (!read) return read.error();
  std::unique_lock lock(data_mutex_);
  data_ = std::move(read->data);
  file_missing_ = read->missing;
  // Raising changes_ as well means a write whose snapshot was taken earlier and finishes later
  // sets saved_changes_ below changes_, so the store still shows unsaved changes.
  saved_changes_ = ++changes_;  // the memory is the file again
  return std::nullopt;
}

std::string Store::serialize() const {
  std::shared_lock lock(data_mutex_);
  return pretty_json(data_);
}

bool Store::has_unsaved_changes() const {
  std::shared_lock lock(data_mutex_);
  return changes_ != saved_changes_;
}

MaybeError Store::write_locked(bool replace) {
  // Held writes take the memory as it is once they go on.
  struct Pass {
    WriteGate* gate;
    explicit Pass(WriteGate* g) : gate(g) {
      if (gate) gate->enter();
    }
    ~Pass() {
      if (gate) gate->leave();
    }
  } pass(gate_.get());
  // The snapshot is taken under the shared lock and the file is written without it, so get and set
  // go on during a slow write.
  std::string bytes;
  unsigned long long written = 0;
  {
    std::shared_lock lock(data_mutex_);
    bytes = pretty_json(data_);
    written = changes_;
  }
  if (auto err = write_file_atomically(path_, bytes, replace)) return err;
  std::unique_lock lock(data_mutex_);
  // The snapshot's count, not the current one: if changes_ was 5 at the snapshot and a set made it
  // 6, the store still shows unsaved changes.
  saved_changes_ = written;
  file_missing_ = false;
  return std::nullopt;
}

MaybeError Store::save() {
  std::lock_guard lock(write_mutex_);
  return write_locked();
}

MaybeError Store::save_with(const std::function<bool(Store&)>& update) {
  std::lock_guard lock(write_mutex_);
  // update runs under write_mutex_, so its read and the write that follows cannot interleave with
  // another save. Returning false writes nothing.
  if (!update(*this)) return std::nullopt;
  return write_locked();
}

MaybeError Store::save_changes() {
  std::lock_guard lock(write_mutex_);
  bool changed = false;
  bool missing = false;
  {
    std::shared_lock data_lock(data_mutex_);
    changed = changes_ != saved_changes_;
    missing = file_missing_;
  }
  if (!changed && !missing) return std::nullopt;
  // Unchanged, the missing file is only made: one another process made meanwhile is newer than this memory.
  return write_locked(/*replace=*/changed);
}

StoreRegistry::StoreRegistry(Result<fs::path> base) : base_(std::move(base)) {}

Result<std::shared_ptr<Store>> StoreRegistry::open(const std::string& rel_name) {
  if (!base_) return Error{base_.error()};
  const fs::path rel(rel_name);
  // Rejects empty, absolute and rooted paths and any ".." part, even in "a/../b". After lexical
  // normalisation, "a/./b" and "a/b" share one Store.
  if (rel_name.empty() || rel.is_absolute() || rel.has_root_path()) {
    return Error{"invalid store path `" + rel_name + "`: must be relative to the app data directory"};
  }
  for (const auto& part : rel) {
    if (part == "..")
      return Error{"invalid store path `" + rel_name + "`: must not leave the app data directory"};
  }
  const fs::path resolved = (*base_ / rel).lexically_normal();
  std::lock_guard lock(mutex_);
  auto& slot = stores_[resolved];
  if (!slot) slot = std::make_shared<Store>(resolved, gate_);
  return slot;
}

void StoreRegistry::save_all() {
  std::vector<std::shared_ptr<Store>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [path, store] : stores_) open.push_back(store);
  }
  // The list is copied under the lock and saved outside it. Errors from save_changes are ignored.
  for (auto& store : open) store->save_changes();
}

}  // namespace quelt
