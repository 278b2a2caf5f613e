#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "lib/events.hpp"
#include "platform/store_plugin.hpp"

namespace quelt::platform {
namespace {

namespace fs = std::filesystem;

struct NullSink final : EventSink {
  void emit(std::string, std::string) override {}
};

// A store plugin on a fresh data directory; autoSave timers are collected and fired by hand. `save` stands in
// for the disk (empty: the real one).
struct Fixture {
  Fixture() = default;
  explicit Fixture(StorePlugin::Save s) : save(std::move(s)) {}

  fs::path dir = fs::temp_directory_path() / ("quelt-store-plugin-" + std::to_string(::getpid()) + "-" +
                                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  NullSink sink;
  StoreRegistry stores{Result<fs::path>(dir)};
  App app{Result<fs::path>(dir), sink, stores};
  std::vector<std::pair<int, std::function<void()>>> timers;
  StorePlugin::Save save;
  StorePlugin plugin{app, [this](int ms, std::function<void()> t) { timers.emplace_back(ms, std::move(t)); }, save};

  ~Fixture() { fs::remove_all(dir); }

  CommandOutcome call(const std::string& command, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    auto done = promise->get_future();
    Respond respond = [promise](CommandOutcome o) { promise->set_value(std::move(o)); };
    EXPECT_TRUE(plugin.handle(command, args, respond)) << command;
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << command;
    return done.get();
  }
  nlohmann::json ok(const std::string& command, nlohmann::json args) {
    auto o = call(command, std::move(args));
    EXPECT_TRUE(o.ok) << command << ": " << o.error;
    return nlohmann::json::parse(o.ok ? o.json : "null");
  }
  // A call whose answer is still to come: `answered` tells whether it came within `ms`.
  struct Pending {
    std::shared_future<CommandOutcome> outcome;
    bool answered(int ms) const { return outcome.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready; }
  };
  Pending send(const std::string& command, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<CommandOutcome>>();
    Pending pending{promise->get_future().share()};
    Respond respond = [promise](CommandOutcome o) { promise->set_value(std::move(o)); };
    EXPECT_TRUE(plugin.handle(command, args, respond)) << command;
    return pending;
  }
  nlohmann::json file(const std::string& rel) {
    std::ifstream in(dir / rel);
    return in ? nlohmann::json::parse(in) : nlohmann::json();
  }
};

// A disk whose first write takes as long as the test wants: like a real write, it holds the store's content as
// it was when the write began, and puts it in the file only once let go (or after 10 s). Later writes are quick.
struct SlowDisk {
  std::mutex mutex;
  std::condition_variable let_go;
  bool free = false;
  int writes = 0;

  StorePlugin::Save save() {
    return [this](Store& store) -> MaybeError {
      const std::string bytes = store.serialize();
      std::unique_lock lock(mutex);
      if (++writes == 1) let_go.wait_for(lock, std::chrono::seconds(10), [&] { return free; });
      lock.unlock();
      return write_file_atomically(store.path(), bytes);
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    free = true;
    let_go.notify_all();
  }
};

TEST(StorePlugin, OpensOnlyStoreFilesUnderSessions) {
  struct Case {
    const char* path;
    const char* kept_as;  // null: refused
  } cases[] = {
      {"sessions/a%40b.store", "sessions/a%40b.store"},
      {"sessions/a%40b.store/", "sessions/a%40b.store"},
      {"./sessions//a.store", "sessions/a.store"},
      {"sessions/nested/a.store", "sessions/nested/a.store"},
      {"settings.json", nullptr},
      {"settings.json/", nullptr},
      {"./settings.json", nullptr},
      {"sessions/../settings.json", nullptr},
      {"webview/localstorage/x.store", nullptr},
      {"cache/u1.json", nullptr},
      {"x.store", nullptr},
      {"sessions/a.json", nullptr},
      {"sessions/.store", nullptr},
      {"sessions/", nullptr},
      {"sessions/a.store/.", nullptr},
      {"../sessions/a.store", nullptr},
      {"/tmp/sessions/a.store", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto kept = StorePlugin::page_store_path(c.path);
    if (c.kept_as) {
      EXPECT_TRUE(kept) << c.path << ": " << (kept ? "" : kept.error());
      if (kept) EXPECT_EQ(*kept, c.kept_as) << c.path;
    } else {
      EXPECT_FALSE(kept) << c.path << " was allowed";
    }
  }

  Fixture f;
  for (const char* refused : {"settings.json/", "webview/x.store", "cache/u1.json"}) {
    auto o = f.call("load", {{"path", refused}});
    EXPECT_FALSE(o.ok) << refused;
    EXPECT_FALSE(fs::exists(f.dir / refused)) << refused;
  }
  EXPECT_EQ(f.call("load", {{"path", "settings.json"}}).error,
            "store path must name a file under sessions/ ending .store: settings.json");
  EXPECT_EQ(f.call("load", nlohmann::json::object()).error,
            "invalid args `path` for command `load`: command load missing required key path");
  // One handle for the spellings of one file.
  EXPECT_EQ(f.ok("load", {{"path", "sessions/a.store/"}}), f.ok("load", {{"path", "./sessions/a.store"}}));
  EXPECT_EQ(f.ok("get_store", {{"path", "sessions//a.store"}}), f.ok("load", {{"path", "sessions/a.store"}}));
}

TEST(StorePlugin, StartsWithDefaultsOnlyWhenTheFileDoesNotExist) {
  Fixture f;
  fs::create_directories(f.dir / "sessions");
  std::ofstream(f.dir / "sessions/old.store") << R"({"kept": 1})";
  const nlohmann::json defaults = {{"theme", "light"}};
  auto fresh = f.ok("load", {{"path", "sessions/new.store"}, {"options", {{"defaults", defaults}}}});
  auto old = f.ok("load", {{"path", "sessions/old.store"}, {"options", {{"defaults", defaults}}}});
  EXPECT_NE(fresh, old);
  EXPECT_EQ(f.ok("load", {{"path", "sessions/new.store"}}), fresh);  // one handle per path
  EXPECT_EQ(f.ok("entries", {{"rid", fresh}}), nlohmann::json::parse(R"([["theme","light"]])"));
  EXPECT_EQ(f.ok("entries", {{"rid", old}}), nlohmann::json::parse(R"([["kept",1]])"));
  // The answer names its parts, so a stored null differs from an absent key.
  EXPECT_EQ(f.ok("get", {{"rid", old}, {"key", "theme"}}), nlohmann::json::parse(R"({"value":null,"exists":false})"));
  f.ok("set", {{"rid", old}, {"key", "none"}, {"value", nullptr}});
  EXPECT_EQ(f.ok("get", {{"rid", old}, {"key", "none"}}), nlohmann::json::parse(R"({"value":null,"exists":true})"));

  f.ok("set", {{"rid", fresh}, {"key", "theme"}, {"value", "dark"}});
  f.ok("reset", {{"rid", fresh}});
  EXPECT_EQ(f.ok("get", {{"rid", fresh}, {"key", "theme"}}), nlohmann::json::parse(R"({"value":"light","exists":true})"));
  EXPECT_EQ(f.call("get", {{"rid", 999}, {"key", "x"}}).error, "store 资源不存在: 999");
}

TEST(StorePlugin, AutoSaveWritesOnceTheChangesPauseAndExitSavesTheRest) {
  Fixture f;
  auto rid = f.ok("load", {{"path", "sessions/auto.store"}, {"options", {{"autoSave", 50}}}});
  auto manual = f.ok("load", {{"path", "sessions/manual.store"}});
  f.ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  f.ok("set", {{"rid", rid}, {"key", "b"}, {"value", 2}});
  f.ok("set", {{"rid", manual}, {"key", "m"}, {"value", true}});
  ASSERT_EQ(f.timers.size(), 2u);  // no timer for the store without autoSave
  EXPECT_EQ(f.timers[0].first, 50);
  f.timers[0].second();  // superseded by the second change: writes nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(f.file("sessions/auto.store").is_null());
  f.timers[1].second();
  for (int i = 0; i < 50 && f.file("sessions/auto.store").is_null(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.file("sessions/auto.store"), nlohmann::json::parse(R"({"a":1,"b":2})"));
  EXPECT_TRUE(f.file("sessions/manual.store").is_null());
  f.plugin.on_exit();
  EXPECT_EQ(f.file("sessions/manual.store"), nlohmann::json::parse(R"({"m":true})"));
}

TEST(StorePlugin, AutoSaveAfterAnExplicitSaveWritesNothingUntilTheNextChange) {
  Fixture f;
  auto rid = f.ok("load", {{"path", "sessions/auto.store"}, {"options", {{"autoSave", 100}}}});
  const auto file = f.dir / "sessions/auto.store";
  // A write replaces the file (a new inode), so an unchanged inode means nothing was written.
  const auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  f.ok("set", {{"rid", rid}, {"key", "last"}, {"value", "t1"}});
  f.ok("save", {{"rid", rid}});
  const auto saved = inode();
  ASSERT_NE(saved, ino_t{0});
  f.timers.back().second();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(inode(), saved);
  f.ok("set", {{"rid", rid}, {"key", "last"}, {"value", "t2"}});
  f.timers.back().second();
  for (int i = 0; i < 50 && f.file("sessions/auto.store")["last"] != "t2"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.file("sessions/auto.store")["last"], "t2");
}

TEST(StorePlugin, TakesAndGivesAValueAsJsonTextInPieces) {
  Fixture f;
  auto rid = f.ok("load", {{"path", "sessions/text.store"}});
  const std::string text = R"({"messages":[{"role":"user","content":"问 \"1\" 雨"},{"role":"assistant","content":"a\nb"}],"savedAt":"t"})";
  // Whole, and in pieces of any length (a piece may end inside a character's escape or a string).
  f.ok("set", {{"rid", rid}, {"key", "whole"}, {"json", text}});
  for (std::size_t n : {1u, 7u, 50u}) {
    std::size_t at = 0;
    for (int piece = 0; at < text.size(); ++piece, at += n)
      f.ok("set", {{"rid", rid}, {"key", "pieces"}, {"json", text.substr(at, n)}, {"piece", piece}, {"more", at + n < text.size()}});
    EXPECT_EQ(f.ok("get", {{"rid", rid}, {"key", "pieces"}})["value"], nlohmann::json::parse(text)) << n;
  }
  EXPECT_EQ(f.ok("get", {{"rid", rid}, {"key", "whole"}}), (nlohmann::json{{"value", nlohmann::json::parse(text)}, {"exists", true}}));
  f.ok("save", {{"rid", rid}});
  EXPECT_EQ(f.file("sessions/text.store")["whole"], nlohmann::json::parse(text));

  // Read in pieces of a few bytes: never inside a character, and together the stored value's text.
  const std::string stored = nlohmann::json::parse(text).dump(-1, ' ', false);
  for (std::size_t bytes : {4u, 5u, 16u, 1000u}) {
    std::string read;
    nlohmann::json at = 0;
    while (!at.is_null()) {
      auto piece = f.ok("get", {{"rid", rid}, {"key", "whole"}, {"from", at}, {"bytes", bytes}});
      ASSERT_EQ(piece["exists"], true);
      const auto part = piece["text"].get<std::string>();
      ASSERT_FALSE(part.empty());
      EXPECT_NE(static_cast<unsigned char>(part[0]) & 0xC0, 0x80) << bytes << " " << at;
      read += part;
      at = piece["next"];
      // A write between the pieces does not change the text being read.
      if (read.size() == part.size()) f.ok("set", {{"rid", rid}, {"key", "whole"}, {"value", 1}});
    }
    EXPECT_EQ(read, stored) << bytes;
    f.ok("set", {{"rid", rid}, {"key", "whole"}, {"json", text}});
  }
  EXPECT_EQ(f.ok("get", {{"rid", rid}, {"key", "missing"}, {"from", 0}}), nlohmann::json::parse(R"({"exists":false,"text":"","next":null})"));

  // Refused, changing nothing: a text that is not JSON, a piece with no start, an offset with no read going on.
  EXPECT_EQ(f.call("set", {{"rid", rid}, {"key", "whole"}, {"json", "{\"messages\":["}}).error,
            "invalid args `json` for command `set`: not a JSON text: EOF while parsing a value at line 1 column 13");
  EXPECT_FALSE(f.call("set", {{"rid", rid}, {"key", "whole"}, {"json", 5}}).ok);
  EXPECT_FALSE(f.call("set", {{"rid", rid}, {"key", "fresh"}, {"json", "1"}, {"piece", 1}}).ok);
  EXPECT_FALSE(f.call("get", {{"rid", rid}, {"key", "whole"}, {"from", 3}}).ok);
  EXPECT_EQ(f.ok("get", {{"rid", rid}, {"key", "whole"}})["value"], nlohmann::json::parse(text));
  EXPECT_EQ(f.ok("get", {{"rid", rid}, {"key", "fresh"}})["exists"], false);
}

// Nested arrays `levels` deep, as a value (built without recursion) and as JSON text.
nlohmann::json nested_value(int levels) {
  nlohmann::json value = nlohmann::json::array();
  for (int i = 1; i < levels; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}
std::string nested_text(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Past 512 levels (the bound of the host's JSON reader) a value from the page is refused with an answer, the store
// and its file left as they were; the host's copies and writes of a value recurse once per level.
TEST(StorePlugin, AValueNestedPastTheBoundIsAnsweredWithAnErrorAndNothingIsWritten) {
  Fixture f;
  auto rid = f.ok("load", {{"path", "sessions/deep.store"}});
  f.ok("set", {{"rid", rid}, {"key", "kept"}, {"value", 1}});
  f.ok("save", {{"rid", rid}});
  const auto with = [&](const char* key, auto value) {
    nlohmann::json args = {{"rid", rid}, {"key", "deep"}};
    args[key] = std::move(value);
    return args;
  };
  const std::string text_error =
      "invalid args `json` for command `set`: not a JSON text: recursion limit exceeded at line 1 column 513";
  const auto piece = [&](std::size_t from, std::size_t length, int number, bool more) {
    auto args = with("json", nested_text(200'000).substr(from, length));
    args["piece"] = number;
    args["more"] = more;
    return args;
  };
  // Each case's calls are made as they are sent: a copy of a deep value would itself recurse past the stack.
  const struct {
    const char* name;
    std::function<void()> before;  // earlier pieces, each answered with null
    std::function<nlohmann::json()> call;
    std::string error;
  } refused[] = {
      {"a text one level past the bound", [] {}, [&] { return with("json", nested_text(513)); }, text_error},
      {"a text of 200,000 levels", [] {}, [&] { return with("json", nested_text(200'000)); }, text_error},
      {"that text in pieces", [&] { EXPECT_TRUE(f.ok("set", piece(0, 250'000, 0, true)).is_null()); },
       [&] { return piece(250'000, std::string::npos, 1, false); }, text_error},
      {"a value of 200,000 levels", [] {}, [&] { return with("value", nested_value(200'000)); },
       "invalid args `value` for command `set`: nested deeper than 512 levels"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    c.before();
    auto answer = f.call("set", c.call());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(f.ok("get", {{"rid", rid}, {"key", "deep"}})["exists"], false);
  }
  auto load = f.call("load", [] {
    nlohmann::json args = {{"path", "sessions/other.store"}, {"options", nlohmann::json::object()}};
    args["options"]["defaults"] = nlohmann::json::object();
    args["options"]["defaults"]["deep"] = nested_value(200'000);
    return args;
  }());
  EXPECT_EQ(load.error, "invalid args `options` for command `load`: nested deeper than 512 levels");
  f.plugin.on_exit();
  EXPECT_EQ(f.file("sessions/deep.store"), (nlohmann::json{{"kept", 1}}));
  EXPECT_FALSE(fs::exists(f.dir / "sessions/other.store"));

  // At the bound, as text and as a value.
  f.ok("set", with("json", nested_text(512)));
  EXPECT_EQ(f.ok("get", {{"rid", rid}, {"key", "deep"}})["value"], nested_value(512));
  f.ok("set", {{"rid", rid}, {"key", "deep"}, {"value", 1}});
  f.ok("set", with("value", nested_value(512)));
  EXPECT_EQ(f.ok("get", {{"rid", rid}, {"key", "deep"}})["value"], nested_value(512));
  f.ok("save", {{"rid", rid}});
  EXPECT_EQ(f.file("sessions/deep.store")["deep"], nested_value(512));
}

// A value cut off in its pieces (the page ended before its last piece came) is no value: the exit keeps the
// one stored before it, whole, and writes no half of the new one.
TEST(StorePlugin, ExitKeepsTheValueBeforeOneWhosePiecesNeverEnded) {
  Fixture f;
  auto rid = f.ok("load", {{"path", "sessions/cut.store"}});
  f.ok("set", {{"rid", rid}, {"key", "draft"}, {"value", {{"text", "saved"}}}});
  f.ok("set", {{"rid", rid}, {"key", "draft"}, {"json", R"({"text":"half)"}, {"piece", 0}, {"more", true}});
  f.ok("set", {{"rid", rid}, {"key", "draft"}, {"json", R"( of it)"}, {"piece", 1}, {"more", true}});
  f.plugin.on_exit();
  EXPECT_EQ(f.file("sessions/cut.store"), (nlohmann::json{{"draft", {{"text", "saved"}}}}));
}

TEST(StorePlugin, GivesAListMemberElementByElementInPiecesAndOtherValuesWhole) {
  Fixture f;
  auto rid = f.ok("load", {{"path", "sessions/items.store"}});
  const auto stored = nlohmann::json::parse(
      R"({"messages":[{"role":"user","content":"问 \"1\" 雨"},{"role":"assistant","content":"a\nb"},"字",null],"savedAt":"t"})");
  const auto get = [&](const char* key, std::size_t from, std::size_t bytes) {
    return f.ok("get", {{"rid", rid}, {"key", key}, {"items", "messages"}, {"from", from}, {"bytes", bytes}, {"read", "r"}});
  };
  // Pieces of one element when each is over the bytes asked for, of some, of all; the rest of the object comes
  // in the first answer; a write between the pieces does not change the list being read.
  for (auto [bytes, pieces] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 4}, {60, 2}, {1000, 1}}) {
    f.ok("set", {{"rid", rid}, {"key", "msg:w:t"}, {"value", stored}});
    nlohmann::json items = nlohmann::json::array();
    std::size_t count = 0;
    for (nlohmann::json at = 0; !at.is_null(); ++count) {
      auto piece = get("msg:w:t", at.get<std::size_t>(), bytes);
      ASSERT_EQ(piece["exists"], true);
      EXPECT_EQ(piece["value"], (count == 0 ? nlohmann::json{{"savedAt", "t"}} : nlohmann::json())) << bytes;
      ASSERT_FALSE(piece["items"].empty()) << bytes;
      for (auto& item : piece["items"]) items.push_back(item);
      at = piece["next"];
      f.ok("set", {{"rid", rid}, {"key", "msg:w:t"}, {"value", 1}});
    }
    EXPECT_EQ(items, stored["messages"]) << bytes;
    EXPECT_EQ(count, pieces) << bytes;
  }
  // An empty list; values with no such list come whole; an absent key.
  const auto whole = [](nlohmann::json v) { return nlohmann::json{{"exists", true}, {"value", v}, {"items", nullptr}, {"next", nullptr}}; };
  f.ok("set", {{"rid", rid}, {"key", "empty"}, {"value", {{"messages", nlohmann::json::array()}}}});
  EXPECT_EQ(get("empty", 0, 10), (nlohmann::json{{"exists", true}, {"value", nlohmann::json::object()}, {"items", nlohmann::json::array()}, {"next", nullptr}}));
  for (const auto& value : {nlohmann::json{{"messages", "x"}, {"savedAt", "t"}}, nlohmann::json{{"savedAt", "t"}}, nlohmann::json::array({1}), nlohmann::json("s")}) {
    f.ok("set", {{"rid", rid}, {"key", "other"}, {"value", value}});
    EXPECT_EQ(get("other", 0, 10), whole(value)) << value;
  }
  EXPECT_EQ(get("missing", 0, 10), nlohmann::json::parse(R"({"exists":false,"value":null,"items":null,"next":null})"));
  // Refused: an index with no read going on, a member that is no name, no index.
  EXPECT_EQ(f.call("get", {{"rid", rid}, {"key", "msg:w:t"}, {"items", "messages"}, {"from", 1}, {"read", "r"}}).error,
            "invalid args `from` for command `get`: no list being read at that index");
  EXPECT_FALSE(f.call("get", {{"rid", rid}, {"key", "msg:w:t"}, {"items", 3}, {"from", 0}}).ok);
  EXPECT_FALSE(f.call("get", {{"rid", rid}, {"key", "msg:w:t"}, {"items", "messages"}}).ok);
}

TEST(StorePlugin, OverTheCapOfReadsInPiecesOnlyTheReadServedLongestAgoEnds) {
  Fixture f;
  auto rid = f.ok("load", {{"path", "sessions/reads.store"}});
  const auto list = nlohmann::json::array({"m0", "m1", "m2", "m3"});
  f.ok("set", {{"rid", rid}, {"key", "msg"}, {"value", {{"messages", list}}}});
  // One piece of a read, as a list element by element or as text a few bytes at a time.
  const auto piece = [&](bool items, const std::string& read, std::size_t from) {
    nlohmann::json args = {{"rid", rid}, {"key", "msg"}, {"from", from}, {"bytes", items ? 1 : 8}, {"read", read}};
    if (items) args["items"] = "messages";
    return f.call("get", args);
  };
  for (bool items : {true, false}) {
    SCOPED_TRACE(items ? "list" : "text");
    // A long read is under way while reads the page left behind (a reload, a crash) pile up past the cap.
    auto first = piece(items, "live", 0);
    ASSERT_TRUE(first.ok) << first.error;
    std::size_t at = nlohmann::json::parse(first.json)["next"];
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(piece(items, "left" + std::to_string(i), 0).ok);
    auto second = piece(items, "live", at);
    ASSERT_TRUE(second.ok) << second.error;
    at = nlohmann::json::parse(second.json)["next"];
    for (int i = 7; i < 9; ++i) ASSERT_TRUE(piece(items, "left" + std::to_string(i), 0).ok);
    // The live read goes on to its end; the two left longest ago are gone, the others kept.
    for (nlohmann::json next = at; !next.is_null();) {
      auto o = piece(items, "live", next.get<std::size_t>());
      ASSERT_TRUE(o.ok) << o.error;
      next = nlohmann::json::parse(o.json)["next"];
    }
    for (int i = 0; i < 9; ++i) EXPECT_EQ(piece(items, "left" + std::to_string(i), 1).ok, i >= 2) << i;
  }
}

TEST(StorePlugin, ExitAppliesEveryWriteTakenHoweverLongTheCallsBeforeItTake) {
  Fixture f;
  auto rid = f.ok("load", {{"path", "sessions/exit.store"}});
  f.ok("set", {{"rid", rid}, {"key", "old"}, {"value", 1}});
  f.ok("save", {{"rid", rid}});
  // A call that holds the store's queue (as a multi-MB write would) until the test lets it go.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  Respond held = [gate](CommandOutcome) { gate.wait_for(std::chrono::seconds(30)); };
  ASSERT_TRUE(f.plugin.handle("get", {{"rid", rid}, {"key", "old"}}, held));
  for (const auto& [command, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"clear", {{"rid", rid}}},
           {"set", {{"rid", rid}, {"key", "a"}, {"value", 1}}},
           {"set", {{"rid", rid}, {"key", "b"}, {"json", "[2]"}}},
           {"delete", {{"rid", rid}, {"key", "b"}}},
           {"set", {{"rid", rid}, {"key", "c"}, {"value", "三"}}},
       }) {
    Respond ignored = [](CommandOutcome) {};
    ASSERT_TRUE(f.plugin.handle(command, args, ignored)) << command;
  }
  auto exited = std::async(std::launch::async, [&] { f.plugin.on_exit(); });
  // Well past any wait a shorter exit would allow itself, the writes are still ahead: exit is still waiting.
  const bool waited = exited.wait_for(std::chrono::milliseconds(5500)) == std::future_status::timeout;
  release.set_value();
  ASSERT_EQ(exited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waited);
  EXPECT_EQ(f.file("sessions/exit.store"), nlohmann::json::parse(R"({"a":1,"c":"三"})"));
}

TEST(StorePlugin, RunsTheCallsOfAStoreInTheOrderTheyCameAndExitWritesEveryOneTaken) {
  Fixture f;
  auto rid = f.ok("load", {{"path", "sessions/order.store"}});
  const std::string big(2'000'000, 'x');  // long enough that a call taken later would overtake it if it could
  std::mutex mutex;
  std::vector<std::string> answered;
  auto collect = [&](std::string name) {
    return Respond([&, name](CommandOutcome o) {
      std::lock_guard lock(mutex);
      answered.push_back(name + "=" + (o.ok ? o.json : o.error));
    });
  };
  for (int i = 0; i < 20; ++i) {
    Respond set = collect("set" + std::to_string(i));
    ASSERT_TRUE(f.plugin.handle("set", {{"rid", rid}, {"key", "k"}, {"json", "[\"" + big + "\"," + std::to_string(i) + "]"}}, set));
    Respond get = collect("get" + std::to_string(i));
    ASSERT_TRUE(f.plugin.handle("get", {{"rid", rid}, {"key", "k"}}, get));
  }
  f.plugin.on_exit();
  EXPECT_EQ(f.file("sessions/order.store")["k"][1], 19);
  for (int i = 0; i < 50 && [&] { std::lock_guard lock(mutex); return answered.size() < 40; }(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::lock_guard lock(mutex);
  ASSERT_EQ(answered.size(), 40u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(answered[2 * i], "set" + std::to_string(i) + "=null");
    // Each read sees the write just before it.
    auto got = nlohmann::json::parse(answered[2 * i + 1].substr(answered[2 * i + 1].find('=') + 1));
    EXPECT_EQ(got["value"][1], i);
  }
}

TEST(StorePlugin, ASaveWaitingForTheDiskHoldsBackNoLaterCallAndAnswersOnceWhatItSawIsWritten) {
  SlowDisk disk;
  Fixture f{disk.save()};
  auto rid = f.ok("load", {{"path", "sessions/slow.store"}});
  f.ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
  auto first = f.send("save", {{"rid", rid}});
  // The calls behind the save answer while its write waits for the disk; the save itself does not.
  auto set = f.send("set", {{"rid", rid}, {"key", "b"}, {"value", 2}});
  ASSERT_TRUE(set.answered(2000));
  EXPECT_EQ(f.ok("get", {{"rid", rid}, {"key", "b"}})["value"], 2);
  auto second = f.send("save", {{"rid", rid}});
  f.ok("set", {{"rid", rid}, {"key", "c"}, {"value", 3}});
  EXPECT_FALSE(first.answered(100));
  EXPECT_FALSE(second.answered(0));
  // The second save saw "b": its answer means "b" is on disk, and the first, older write does not land after it.
  disk.release();
  ASSERT_TRUE(second.answered(5000));
  EXPECT_TRUE(second.outcome.get().ok) << second.outcome.get().error;
  ASSERT_TRUE(first.answered(0));
  EXPECT_EQ(f.file("sessions/slow.store")["b"], 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(f.file("sessions/slow.store")["b"], 2);
}

TEST(StorePlugin, AWriteTakenDuringASlowSaveSurvivesAReloadAndExit) {
  SlowDisk disk;
  Fixture f{disk.save()};
  auto rid = f.ok("load", {{"path", "sessions/draft.store"}});
  f.ok("set", {{"rid", rid}, {"key", "old"}, {"value", 1}});
  auto save = f.send("save", {{"rid", rid}});
  // The page sends a long value in pieces, each once the last is answered, and gives up when it reloads (here,
  // after 2 s without an answer): every piece must be taken before then.
  const std::string text = R"({"draft":"第一段"})";
  bool taken = true;
  for (std::size_t at = 0, piece = 0; taken && at < text.size(); at += 5, ++piece)
    taken = f.send("set", {{"rid", rid}, {"key", "draft"}, {"json", text.substr(at, 5)}, {"piece", piece}, {"more", at + 5 < text.size()}})
                .answered(2000);
  EXPECT_TRUE(taken);
  // Exit waits for the write under way before it writes what came after it: the older content never lands last.
  auto exited = std::async(std::launch::async, [&] { f.plugin.on_exit(); });
  const bool waited = exited.wait_for(std::chrono::milliseconds(200)) == std::future_status::timeout;
  disk.release();
  ASSERT_EQ(exited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(waited);
  EXPECT_TRUE(save.answered(1000));
  EXPECT_EQ(f.file("sessions/draft.store"), nlohmann::json::parse(R"({"old":1,"draft":{"draft":"第一段"}})"));
}

}  // namespace
}  // namespace quelt::platform
