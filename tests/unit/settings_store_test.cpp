#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <thread>
#include <optional>

#include "config/server_url.hpp"
#include "core_fixtures.hpp"
#include "lib/strict_json.hpp"
#include "state/app_state.hpp"
#include "state/store.hpp"
#include "support/descriptors.hpp"

namespace quelt {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::TestApp;
using testing::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SettingsFile, UnusableContentOpensAsAnEmptyStore) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"missing", std::nullopt}, {"empty", ""},       {"damaged", "{\"server_url\": "},
      {"array", "[1,2]"},        {"string", "\"x\""}, {"truncated write", "{\n  \"a\": 1,\n  \"b\""},
  };
  for (const auto& [name, content] : cases) {
    TestApp t;
    if (content) write_file(t.settings(), *content);
    auto store = t.stores->open("settings.json");
    ASSERT_TRUE(store) << name;
    EXPECT_EQ((*store)->length(), 0u) << name;
    EXPECT_EQ(load_server_url(*t.app), default_server_url()) << name;
    EXPECT_EQ(load_cookie_jar(*t.app).size(), 0u) << name;
    // The file is left alone until the next write, which replaces it with what was set since.
    if (content) {
      EXPECT_EQ(read_file(t.settings()), *content) << name;
    }
    ASSERT_FALSE(save_server_url(*t.app, "https://x.example")) << name;
    EXPECT_EQ(read_file(t.settings()), "{\n  \"server_url\": \"https://x.example\"\n}") << name;
  }
}

TEST(SettingsFile, WrittenFormIsTwoSpacePrettyJsonByteForByte) {
  TestApp t;
  write_file(t.settings(), R"({"hand":{"n":[1,{"k":null}],"e":[],"o":{}},"z":"已有"})");
  auto store = *t.stores->open("settings.json");
  store->set("server_url", "https://a.example/路径");
  store->set("cookie_jar", R"([{"raw_cookie":"a=1"}])");
  store->set("ctl", "tab\tnl\nbs\\q\"\x01");
  ASSERT_FALSE(store->save());
  EXPECT_EQ(read_file(t.settings()),
            "{\n"
            "  \"hand\": {\n"
            "    \"n\": [\n"
            "      1,\n"
            "      {\n"
            "        \"k\": null\n"
            "      }\n"
            "    ],\n"
            "    \"e\": [],\n"
            "    \"o\": {}\n"
            "  },\n"
            "  \"z\": \"已有\",\n"
            "  \"server_url\": \"https://a.example/路径\",\n"
            "  \"cookie_jar\": \"[{\\\"raw_cookie\\\":\\\"a=1\\\"}]\",\n"
            "  \"ctl\": \"tab\\tnl\\nbs\\\\q\\\"\\u0001\"\n"
            "}");
  store->clear();
  ASSERT_FALSE(store->save());
  EXPECT_EQ(read_file(t.settings()), "{}");
}

TEST(SettingsFile, WritesArePrivateAndKeepKeysAddedByHand) {
  TestApp t;
  write_file(t.settings(), R"({"by_hand": true})");
  ::chmod(t.settings().c_str(), 0644);
  ASSERT_FALSE(save_server_url(*t.app, "https://a.example"));
  ASSERT_FALSE(save_cookie_jar(*t.app, "[]"));
  auto back = json::parse(read_file(t.settings()));
  EXPECT_EQ(back, json::parse(R"({"by_hand":true,"server_url":"https://a.example","cookie_jar":"[]"})"));
  EXPECT_EQ(mode_of(t.settings()), 0600u);

  // Folders the store creates are private too.
  auto nested = t.stores->open("sessions/a%40b.store");
  ASSERT_TRUE(nested);
  (*nested)->set("k", 1);
  ASSERT_FALSE((*nested)->save());
  EXPECT_EQ(mode_of(t.data_dir() / "sessions"), 0700u);
  EXPECT_EQ(mode_of(t.data_dir() / "sessions" / "a%40b.store"), 0600u);
}

TEST(SettingsFile, AWriteThatFailsHalfWayLeavesTheOldFileWhole) {
  TestApp t;
  ASSERT_FALSE(save_server_url(*t.app, "https://old.example"));
  const std::string before = read_file(t.settings());

  auto store = *t.stores->open("settings.json");
  store->set("big", std::string(64 * 1024, 'x'));
  // A file-size limit makes the write stop part-way, as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  MaybeError err = save_server_url(*t.app, "https://new.example");
  ::setrlimit(RLIMIT_FSIZE, &old);

  ASSERT_TRUE(err);
  EXPECT_TRUE(err->starts_with("保存 store 失败: ")) << *err;
  EXPECT_EQ(read_file(t.settings()), before);
  for (const auto& entry : fs::directory_iterator(t.data_dir()))  // no temporary file left behind
    EXPECT_EQ(entry.path().filename(), "settings.json");

  // The value stays in memory and reaches the file with the next successful write of either key.
  store->remove("big");
  ASSERT_FALSE(save_cookie_jar(*t.app, "[]"));
  auto back = json::parse(read_file(t.settings()));
  EXPECT_EQ(back["server_url"], "https://new.example");
  EXPECT_EQ(back["cookie_jar"], "[]");
}

TEST(SettingsFile, SaveAndOpenFailuresCarryTheirTexts) {
  {
    TestApp t;
    fs::create_directories(t.settings());  // a folder where the file should be
    MaybeError err = save_server_url(*t.app, "https://a.example");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->starts_with("保存 store 失败: ")) << *err;
  }
  {
    testing::RecordingSink sink;
    StoreRegistry stores(Error{"no home directory"});
    App app(Error{"no home directory"}, sink, stores);
    EXPECT_EQ(save_cookie_jar(app, "[]"), "打开 store 失败: no home directory");
    EXPECT_EQ(persist_server_url(app, "https://a.example"), "打开 store 失败: no home directory");
    EXPECT_EQ(load_server_url(app), default_server_url());
  }
}

TEST(StoreRegistry, OneStorePerPathAndNoPathOutsideTheFolder) {
  TestApp t;
  auto a = t.stores->open("settings.json");
  auto b = t.stores->open("./settings.json");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());

  // The first open read the file; later changes on disk are not seen.
  (*a)->set("k", 1);
  write_file(t.settings(), R"({"k": 2})");
  EXPECT_EQ((*t.stores->open("settings.json"))->get("k"), json(1));

  for (const char* bad : {"../escape.json", "/etc/passwd", "sessions/../../x", ""}) {
    EXPECT_FALSE(t.stores->open(bad)) << bad;
  }
}

TEST(StoreRegistry, SaveAllWritesEveryOpenStore) {
  TestApp t;
  (*t.stores->open("settings.json"))->set("a", 1);
  (*t.stores->open("sessions/u.store"))->set("b", 2);
  t.stores->save_all();
  EXPECT_EQ(read_file(t.settings()), "{\n  \"a\": 1\n}");
  EXPECT_EQ(read_file(t.data_dir() / "sessions" / "u.store"), "{\n  \"b\": 2\n}");
}

// A program the host starts meanwhile (a page process, a new version) holds nothing of a store file being read:
// the file is a pipe here, so the read is caught while its descriptor is open.
TEST(StoreRegistry, AStoreFileBeingReadIsNoDescriptorAStartedProgramInherits) {
  TestApp t;
  fs::create_directories(t.data_dir() / "sessions");
  const fs::path file = t.data_dir() / "sessions" / "u.store";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  const auto before = test::inheritable_descriptors();
  std::optional<bool> opened;
  std::thread reader([&] { opened = static_cast<bool>(t.stores->open("sessions/u.store")); });
  // Opening the writing end waits for the reader's open; the reader then waits for the text.
  const int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const auto during = test::inheritable_descriptors();
  ASSERT_EQ(::write(writer, "{\"a\": 1}", 8), 8);
  ::close(writer);
  reader.join();
  EXPECT_EQ(during, before);
  EXPECT_EQ(opened, true);
}

// Another process on the same data directory (a second window) writes a store file after this process read it.
// The end writes only what this process changed since it last read or wrote the file: it never puts back what it
// read over the other's work.
TEST(StoreRegistry, TheEndWritesOnlyStoresChangedSinceTheyWereReadOrWritten) {
  const std::string theirs = "{\n  \"draft\": \"the other window's\"\n}";
  const auto nothing = [](Store&) {};
  const struct {
    const char* name;
    std::optional<std::string> at_start;  // the file when this process reads it; none: missing
    std::function<void(Store&)> here;     // what this process does before the other window writes
    bool other_writes;
    std::string after_end;
  } cases[] = {
      {"read and left alone", R"({"draft": "old"})", nothing, true, theirs},
      {"missing and left alone, then made by the other", std::nullopt, nothing, true, theirs},
      {"changed and saved, then left alone", R"({"draft": "old"})",
       [](Store& s) {
         s.set("draft", "mine");
         ASSERT_FALSE(s.save());
       },
       true, theirs},
      {"changed, then read again", R"({"draft": "old"})",
       [](Store& s) {
         s.set("draft", "mine");
         ASSERT_FALSE(s.reload());
       },
       true, theirs},
      {"changed since it was read", R"({"draft": "old"})", [](Store& s) { s.set("draft", "mine"); }, true,
       "{\n  \"draft\": \"mine\"\n}"},
      {"changed since it was saved", R"({"draft": "old"})",
       [](Store& s) {
         s.set("draft", "saved");
         ASSERT_FALSE(s.save());
         s.set("draft", "mine");
       },
       true, "{\n  \"draft\": \"mine\"\n}"},
      // As a first start that ends before any write: the file is made, holding the empty store.
      {"missing and left alone", std::nullopt, nothing, false, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    const auto file = t.data_dir() / "sessions" / "u.store";
    if (c.at_start) write_file(file, *c.at_start);
    c.here(**t.stores->open("sessions/u.store"));
    if (c.other_writes) write_file(file, theirs);
    t.stores->save_all();
    EXPECT_EQ(read_file(file), c.after_end);
  }
}

// Nested arrays, `levels` deep, built without recursion.
json nested_arrays(int levels) {
  json value = json::array();
  for (int i = 1; i < levels; ++i) {
    json outer = json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

// Copying, converting and writing a value recurse once per level: a value past the bound the host's JSON reader
// keeps (512 levels) is refused by the store itself, whichever way it came.
TEST(Store, AValueNestedPastTheBoundIsRefusedAndNothingChanges) {
  TestApp t;
  auto store = *t.stores->open("sessions/deep.store");
  const auto file = t.data_dir() / "sessions" / "deep.store";
  store->set("kept", 1);
  ASSERT_FALSE(store->save());
  for (int levels : {JsonReader::max_depth + 1, 200'000}) {
    SCOPED_TRACE(levels);
    store->set("deep", nested_arrays(levels));
    EXPECT_FALSE(store->has("deep"));
    EXPECT_FALSE(store->has_unsaved_changes());
  }
  t.stores->save_all();
  EXPECT_EQ(read_file(file), "{\n  \"kept\": 1\n}");

  store->set("deep", nested_arrays(JsonReader::max_depth));
  ASSERT_FALSE(store->save());
  StoreRegistry next(t.data_dir());
  EXPECT_EQ((*next.open("sessions/deep.store"))->get("deep"), nested_arrays(JsonReader::max_depth));

  // A file nested deeper than that (made by hand) opens as a damaged one does: empty, the file left as it is.
  const std::string by_hand = "{\"a\": " + std::string(200'000, '[') + std::string(200'000, ']') + "}";
  write_file(t.data_dir() / "sessions" / "hand.store", by_hand);
  auto hand = *t.stores->open("sessions/hand.store");
  EXPECT_EQ(hand->length(), 0u);
  t.stores->save_all();
  EXPECT_EQ(read_file(t.data_dir() / "sessions" / "hand.store"), by_hand);
}

TEST(StoreRegistry, StoreOperationsThePluginUses) {
  TestApp t;
  auto s = *t.stores->open("x.store");
  s->set("a", 1);
  s->set("b", json::array({1}));
  s->set("a", 3);  // keeps its place
  EXPECT_EQ(s->keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->values(), (std::vector<json>{3, json::array({1})}));
  EXPECT_TRUE(s->has("b"));
  EXPECT_TRUE(s->remove("b"));
  EXPECT_FALSE(s->remove("b"));
  EXPECT_EQ(s->length(), 1u);
  ASSERT_FALSE(s->save());
  s->set("unsaved", true);
  ASSERT_FALSE(s->reload());
  EXPECT_EQ(s->entries(), (std::vector<std::pair<std::string, json>>{{"a", 3}}));
  s->reset();
  EXPECT_EQ(s->length(), 0u);
}

}  // namespace
}  // namespace quelt
