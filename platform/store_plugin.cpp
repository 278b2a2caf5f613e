#include "platform/store_plugin.hpp"

#include <cstdio>
#include <filesystem>
#include <set>
#include <utility>

#include "lib/runtime.hpp"
#include "lib/strict_json.hpp"

namespace quelt::platform {

namespace {

std::string dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<std::string> StorePlugin::page_store_path(const std::string& rel) {
  std::string trimmed = rel;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  const std::filesystem::path p(trimmed);
  if (trimmed.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory())
    return Error{"store path must be relative to the application data directory: " + rel};
  for (const auto& part : p)
    if (part == "..") return Error{"store path may not leave the application data directory: " + rel};
  const std::filesystem::path normal = p.lexically_normal();
  const std::string name = normal.filename().string();
  if (*normal.begin() != "sessions" || std::distance(normal.begin(), normal.end()) < 2 || !name.ends_with(".store") ||
      name == ".store")
    return Error{"store path must name a file under sessions/ ending .store: " + rel};
  return normal.string();
}

std::shared_ptr<StorePlugin::Handle> StorePlugin::find(long long rid) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(rid);
  return it == handles_.end() ? nullptr : it->second;
}

void StorePlugin::load(const nlohmann::json& args, Respond respond) {
  std::string error;
  auto given = text_arg(args, "path", "load", error);
  if (!given) return respond(CommandOutcome::failure(error));
  auto path = page_store_path(*given);
  if (!path) return respond(CommandOutcome::failure(path.error()));
  auto handle = std::make_shared<Handle>();
  if (args.contains("options") && args["options"].is_object()) {
    const auto& o = args["options"];
    if (o.contains("defaults") && o["defaults"].is_object()) handle->defaults = o["defaults"];
    if (o.contains("autoSave")) {
      if (o["autoSave"].is_number()) handle->auto_save_ms = std::max(0, o["autoSave"].get<int>());
      else if (o["autoSave"] == true) handle->auto_save_ms = 100;
    }
  }
  const auto data_dir = app_.data_dir();
  spawn_blocking([this, path = *path, handle, respond = std::move(respond), data_dir]() mutable {
    {
      std::lock_guard lock(mutex_);
      if (auto it = rid_of_path_.find(path); it != rid_of_path_.end())
        return respond(CommandOutcome::success(std::to_string(it->second)));
    }
    const bool existed = data_dir && std::filesystem::exists(*data_dir / path);
    auto store = app_.stores().open(path);
    if (!store) return respond(CommandOutcome::failure(store.error()));
    handle->store = *store;
    // A file that does not exist yet starts with the defaults.
    if (!existed && handle->store->length() == 0)
      for (const auto& [k, v] : handle->defaults.items()) handle->store->set(k, v);
    std::lock_guard lock(mutex_);
    auto [it, fresh] = rid_of_path_.emplace(path, next_rid_);
    if (fresh) handles_[next_rid_++] = handle;
    respond(CommandOutcome::success(std::to_string(it->second)));
  });
}

void StorePlugin::changed(long long rid) {
  auto h = find(rid);
  if (!h || h->auto_save_ms < 0) return;
  const auto mark = ++h->changes;
  // Written once the changes have paused for the autoSave time; left out when an explicit save since the change
  // already wrote it (choosing a thread saves at once): a long thread's store is megabytes, written for nothing.
  schedule_(h->auto_save_ms, [this, h, mark] {
    if (h->changes != mark) return;
    write_behind(
        h,
        [](const MaybeError& err) {
          if (err) std::fprintf(stderr, "quelt: store autosave failed: %s\n", err->c_str());
        },
        true);
  });
}

void StorePlugin::write_behind(const std::shared_ptr<Handle>& h, std::function<void(const MaybeError&)> done,
                               bool if_changed) {
  {
    std::lock_guard lock(h->write_mutex);
    h->waiting_writes.push_back(std::move(done));
    h->must_write = h->must_write || !if_changed;
    if (h->write_running) return;
    h->write_running = true;
  }
  spawn_blocking([h, save = save_] {
    for (;;) {
      std::vector<std::function<void(const MaybeError&)>> taken;
      bool must = false;
      {
        std::lock_guard lock(h->write_mutex);
        if (h->waiting_writes.empty()) {
          h->write_running = false;
          h->written.notify_all();
          return;
        }
        taken.swap(h->waiting_writes);
        must = std::exchange(h->must_write, false);
      }
      // Begun after every save it answers was taken, so the memory it writes holds all they saw.
      MaybeError err;
      try {
        if (must || h->store->has_unsaved_changes()) err = save(*h->store);
      } catch (const std::exception& e) {
        err = std::string(e.what());
      }
      for (auto& answer : taken) {
        try {
          answer(err);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "quelt: store save answer failed: %s\n", e.what());
        }
      }
    }
  });
}

bool StorePlugin::handle(std::string_view command, const nlohmann::json& args, Respond& respond) {
  const std::string cmd(command);
  static const std::set<std::string> known{"load", "get_store", "get",    "set",     "has",    "delete", "clear",
                                           "reset", "keys",     "values", "entries", "length", "reload", "save"};
  if (!known.contains(cmd)) return false;
  // Each call keeps a copy of its arguments, and copies recurse once per level of nesting: past the bound of the
  // host's JSON reader, one would run the stack out.
  if (args.is_object())
    for (const auto& [name, member] : args.items())
      if (nested_deeper_than(member, JsonReader::max_depth))
        return respond(CommandOutcome::failure(invalid_args(name, cmd, nested_too_deep_text()))), true;
  if (cmd == "load") return load(args, std::move(respond)), true;
  if (cmd == "get_store") {
    std::string error;
    auto given = text_arg(args, "path", cmd, error);
    if (!given) return respond(CommandOutcome::failure(error)), true;
    auto path = page_store_path(*given);
    if (!path) return respond(CommandOutcome::null()), true;
    std::lock_guard lock(mutex_);
    auto it = rid_of_path_.find(*path);
    respond(it == rid_of_path_.end() ? CommandOutcome::null() : CommandOutcome::success(std::to_string(it->second)));
    return true;
  }
  if (!args.contains("rid")) return respond(CommandOutcome::failure(missing_key("rid", cmd))), true;
  if (!args["rid"].is_number_integer())
    return respond(CommandOutcome::failure(invalid_args("rid", cmd, "invalid type: expected an integer"))), true;
  const long long rid = args["rid"].get<long long>();
  auto h = find(rid);
  if (!h) return respond(CommandOutcome::failure("store 资源不存在: " + std::to_string(rid))), true;
  // Off the main thread, in the order the calls came: a long thread's cache is megabytes to copy, parse and
  // serialise, and the window does not draw while the main thread does that.
  in_order(h, [this, h, rid, cmd, args, respond = std::move(respond)]() mutable {
    // The write goes on beside the queue, so the calls behind it do not wait for the disk (on a slow or busy
    // home folder they did, and a page reloaded meanwhile lost the ones it had not sent yet). The save still
    // answers only once what it saw is in the file.
    if (cmd == "save")
      return write_behind(h, [respond = std::move(respond)](const MaybeError& err) {
        respond(err ? CommandOutcome::failure(*err) : CommandOutcome::null());
      });
    run(*h, rid, cmd, args, respond);
  });
  return true;
}

void StorePlugin::in_order(const std::shared_ptr<Handle>& h, std::function<void()> task) {
  {
    std::lock_guard lock(h->queue_mutex);
    h->queue.push_back(std::move(task));
    if (h->draining) return;
    h->draining = true;
  }
  spawn_blocking([h] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(h->queue_mutex);
        if (h->queue.empty()) {
          h->draining = false;
          h->idle.notify_all();
          return;
        }
        next = std::move(h->queue.front());
        h->queue.pop_front();
      }
      try {
        next();
      } catch (const std::exception& e) {
        // The call's answer is then the one its dropped responder gives; the calls after it still run.
        std::fprintf(stderr, "quelt: store call failed: %s\n", e.what());
      }
    }
  });
}

void StorePlugin::run(Handle& h, long long rid, const std::string& cmd, const nlohmann::json& args, Respond& respond) {
  Store& store = *h.store;

  auto key = [&]() -> std::optional<std::string> {
    std::string error;
    auto k = text_arg(args, "key", cmd, error);
    if (!k) respond(CommandOutcome::failure(error));
    return k;
  };
  if (cmd == "get") {
    auto k = key();
    if (!k) return;
    const auto offset = [&](const char* name) { return args[name].is_number_integer() && args[name].get<long long>() >= 0; };
    // Each read in pieces names itself ("read"), so two reads of one key never take each other's pieces.
    const std::string id = *k + '\n' + (args.contains("read") && args["read"].is_string() ? args["read"].get<std::string>() : "");
    // With "items" (and "from", an element index), the value comes as JSON, not as a text inside JSON: its array
    // member of that name a piece of elements at a time (about "bytes" bytes of their JSON, at least one element),
    // the rest of the object as "value" in the first answer. The page parses a long thread's messages once, where
    // their text was escaped into a string, crossed the bridge, unescaped and parsed again. A value without such
    // a member comes whole as "value", "items" null. Elements are those at piece 0, like the text below.
    if (args.contains("items")) {
      if (!args["items"].is_string()) return respond(CommandOutcome::failure(invalid_args("items", cmd, "expected a member name")));
      if (!args.contains("from") || !offset("from")) return respond(CommandOutcome::failure(invalid_args("from", cmd, "expected an index")));
      const auto from = args["from"].get<std::size_t>();
      const std::size_t bytes = args.contains("bytes") && offset("bytes") ? args["bytes"].get<std::size_t>() : std::size_t{1} << 20;
      std::string head = "null";
      if (from == 0) {
        h.listing.end(id);
        auto v = store.get(*k);
        if (!v) return respond(CommandOutcome::success(R"({"exists":false,"value":null,"items":null,"next":null})"));
        auto member = v->is_object() ? v->find(args["items"].get<std::string>()) : v->end();
        if (member == v->end() || !member->is_array())
          return respond(CommandOutcome::success(R"({"exists":true,"value":)" + dump(*v) + R"(,"items":null,"next":null})"));
        nlohmann::json list = std::move(*member);
        v->erase(member);
        head = dump(*v);
        // A read starts anew at piece 0.
        h.listing.start(id, std::move(list));
      }
      const nlohmann::json* read = h.listing.serve(id);
      if (!read || from > read->size())
        return respond(CommandOutcome::failure(invalid_args("from", cmd, "no list being read at that index")));
      // Each piece serialises only its own elements, so the first answer leaves before the rest is written out.
      const auto& list = *read;
      std::string answer = R"({"exists":true,"value":)" + head + R"(,"items":[)";
      const std::size_t start = answer.size();
      std::size_t end = from;
      for (; end < list.size(); ++end) {
        std::string element = dump(list[end]);
        if (end > from && answer.size() - start + element.size() > bytes) break;
        if (end > from) answer += ',';
        answer += element;
      }
      answer.append(R"(],"next":)").append(end < list.size() ? std::to_string(end) : "null").append("}");
      if (end == list.size()) h.listing.end(id);
      return respond(CommandOutcome::success(std::move(answer)));
    }
    // With "from", the value comes as its JSON text in pieces of about "bytes" bytes of UTF-8: a long thread's
    // cache is megabytes, and one answer that long holds the window while it crosses to the page. The text is
    // the value's as it was when piece 0 was asked for; "next" is where the following piece starts, null at the end.
    if (args.contains("from")) {
      if (!offset("from")) return respond(CommandOutcome::failure(invalid_args("from", cmd, "expected an offset")));
      const auto from = args["from"].get<std::size_t>();
      // At least 4 bytes, so that every piece holds a whole character.
      const std::size_t bytes = args.contains("bytes") && offset("bytes") ? std::max<std::size_t>(args["bytes"].get<std::size_t>(), 4)
                                                                         : std::size_t{1} << 20;
      if (from == 0) {
        h.reading.end(id);
        auto v = store.get(*k);
        if (!v) return respond(CommandOutcome::success(R"({"exists":false,"text":"","next":null})"));
        // A read starts anew at piece 0.
        h.reading.start(id, dump(*v));
      }
      const std::string* read = h.reading.serve(id);
      if (!read || from > read->size())
        return respond(CommandOutcome::failure(invalid_args("from", cmd, "no text being read at that offset")));
      const std::string& text = *read;
      std::size_t end = std::min(text.size(), from + bytes);
      // Never inside a character's UTF-8 sequence.
      while (end < text.size() && end > from && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
      nlohmann::json answer = {{"exists", true}, {"text", text.substr(from, end - from)}};
      answer["next"] = end < text.size() ? nlohmann::json(end) : nlohmann::json();
      if (end == text.size()) h.reading.end(id);
      return respond(CommandOutcome::success(dump(answer)));
    }
    // An object, so that a stored null differs from an absent key and the page reads it by name.
    auto v = store.get(*k);
    respond(CommandOutcome::success(dump({{"value", v ? *v : nlohmann::json()}, {"exists", v.has_value()}})));
  } else if (cmd == "has") {
    auto k = key();
    if (!k) return;
    respond(CommandOutcome::success(store.has(*k) ? "true" : "false"));
  } else if (cmd == "set") {
    auto k = key();
    if (!k) return;
    // "json" gives the value as its JSON text: the page keeps the texts of a long list's settled elements
    // and sends the joined text, instead of serialising the whole list again for every write. With "more", the
    // text goes on in the next call's "json" (a piece at a time, so no one call holds the window for long); the
    // value is stored once its last piece has come. "piece" 0 starts a text anew.
    if (args.contains("json")) {
      std::string error;
      auto text = text_arg(args, "json", cmd, error);
      if (!text) return respond(CommandOutcome::failure(error));
      const bool more = args.contains("more") && args["more"] == true;
      const bool first = !args.contains("piece") || args["piece"] == 0;
      auto it = h.writing.find(*k);
      if (!first && it == h.writing.end())
        return respond(CommandOutcome::failure(invalid_args("piece", cmd, "no text being written for that key")));
      if (first) it = h.writing.insert_or_assign(*k, std::move(*text)).first;
      else it->second += *text;
      if (more) return respond(CommandOutcome::null());
      // The host's strict reader: nesting stops at its bound, so no later copy or write recurses past it.
      auto value = parse_json_strict(it->second);
      h.writing.erase(it);
      if (!value)
        return respond(CommandOutcome::failure(invalid_args("json", cmd, "not a JSON text: " + value.error())));
      if (auto refused = store.set(*k, std::move(*value)))
        return respond(CommandOutcome::failure(invalid_args("json", cmd, *refused)));
    } else if (auto refused = store.set(*k, args.contains("value") ? args["value"] : nlohmann::json())) {
      return respond(CommandOutcome::failure(invalid_args("value", cmd, *refused)));
    }
    changed(rid);
    respond(CommandOutcome::null());
  } else if (cmd == "delete") {
    auto k = key();
    if (!k) return;
    const bool had = store.remove(*k);
    if (had) changed(rid);
    respond(CommandOutcome::success(had ? "true" : "false"));
  } else if (cmd == "clear" || cmd == "reset") {
    store.clear();
    if (cmd == "reset")
      for (const auto& [k, v] : h.defaults.items()) store.set(k, v);
    changed(rid);
    respond(CommandOutcome::null());
  } else if (cmd == "keys") {
    respond(CommandOutcome::success(dump(store.keys())));
  } else if (cmd == "values") {
    respond(CommandOutcome::success(dump(store.values())));
  } else if (cmd == "entries") {
    nlohmann::json out = nlohmann::json::array();
    for (auto& [k, v] : store.entries()) out.push_back({k, v});
    respond(CommandOutcome::success(dump(out)));
  } else if (cmd == "length") {
    respond(CommandOutcome::success(std::to_string(store.length())));
  } else {  // reload: the file as the saves taken before it leave it
    {
      std::unique_lock lock(h.write_mutex);
      h.written.wait(lock, [&] { return !h.write_running; });
    }
    auto err = h.store->reload();
    respond(err ? CommandOutcome::failure(*err) : CommandOutcome::null());
  }
}

void StorePlugin::on_exit() {
  // Every call already taken reaches the memory before it is written, however long the ones before it take: a
  // write dropped here is lost for good. At the end of the main loop no call comes in meanwhile; before an
  // update's hand-over the page still runs, and what it sends later waits for the next write.
  std::vector<std::shared_ptr<Handle>> handles;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [rid, h] : handles_) handles.push_back(h);
  }
  for (const auto& h : handles) {
    std::unique_lock lock(h->queue_mutex);
    h->idle.wait(lock, [&] { return !h->draining; });
  }
  // Then the writes under way: one that landed after the last write here would put older content back.
  for (const auto& h : handles) {
    std::unique_lock lock(h->write_mutex);
    h->written.wait(lock, [&] { return !h->write_running; });
  }
  // Only the stores with something to save: another window on the same data directory may have saved a file
  // since this process read it.
  app_.stores().save_all();
}

}  // namespace quelt::platform
