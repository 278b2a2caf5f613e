#include "state/app_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "config/server_url.hpp"
#include "core_fixtures.hpp"
#include "lib/app.hpp"
#include "state/store.hpp"

namespace quelt {
namespace {

using nlohmann::json;
using testing::fixed_now;
using testing::read_file;
using testing::TestApp;
using testing::write_file;

// Stands in for the HTTP layer's client: remembers the jar each client was built on. The handle it gives is
// only compared, never used as a client.
struct FakeClient {
  std::shared_ptr<SharedCookieJar> jar;
};

struct CountingFactory {
  std::shared_ptr<std::atomic<int>> built = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::map<HttpClient*, std::shared_ptr<FakeClient>>> clients =
      std::make_shared<std::map<HttpClient*, std::shared_ptr<FakeClient>>>();

  ClientFactory factory() {
    return [built = built, clients = clients](std::shared_ptr<SharedCookieJar> jar) {
      ++*built;
      auto fake = std::make_shared<FakeClient>(FakeClient{std::move(jar)});
      std::shared_ptr<HttpClient> handle(fake, reinterpret_cast<HttpClient*>(fake.get()));
      (*clients)[handle.get()] = fake;
      return handle;
    };
  }
  std::shared_ptr<SharedCookieJar> jar_of(const std::shared_ptr<HttpClient>& client) {
    return clients->at(client.get())->jar;
  }
};

const std::string saved_cookie =
    R"([{"raw_cookie":"sid=abc","path":["/",true],"domain":{"HostOnly":"api.example.com"},"expires":{"AtUtc":"2031-01-01T00:00:00Z"}},)"
    R"({"raw_cookie":"old=1","path":["/",true],"domain":{"HostOnly":"api.example.com"},"expires":{"AtUtc":"2029-01-01T00:00:00Z"}}])";

TEST(InitAppState, FirstStartUsesTheDefaultsAndWritesNothing) {
  TestApp t;
  CountingFactory f;
  auto state = init_app_state(*t.app, f.factory());
  EXPECT_EQ(read_server_url(*state), default_server_url());
  EXPECT_FALSE(state->cookie_jar->cookies("https://api.example.com/", fixed_now));
  ASSERT_TRUE(read_http_client(*state));
  EXPECT_EQ(f.jar_of(read_http_client(*state)),
            state->cookie_jar);  // the client is built on the state's one jar
  EXPECT_EQ(*f.built, 1);
  EXPECT_FALSE(std::filesystem::exists(t.settings()));
}

TEST(InitAppState, ReadsTheStoredAddressAndTheUnexpiredCookies) {
  TestApp t;
  json settings = {{"server_url", "\u3000 https://Api.Example.com/base// "}, {"cookie_jar", saved_cookie}};
  write_file(t.settings(), settings.dump());
  auto state = init_app_state(*t.app, CountingFactory{}.factory());
  EXPECT_EQ(read_server_url(*state), "https://Api.Example.com/base");
  EXPECT_EQ(state->cookie_jar->cookies("https://api.example.com/x", fixed_now), "sid=abc");
  // The stored text stays until a new address is saved.
  EXPECT_EQ(json::parse(read_file(t.settings()))["server_url"], settings["server_url"]);
}

TEST(InitAppState, UnacceptableStoredValuesGiveTheDefaults) {
  const json cases[] = {
      {{"server_url", "HTTPS://api.example.com"}},
      {{"server_url", "ftp://api.example.com"}},
      {{"server_url", "http://"}},
      {{"server_url", 42}},
      {{"cookie_jar", json::parse(saved_cookie)}},  // the array itself instead of a text holding it
      {{"cookie_jar", "[" + json::parse(saved_cookie)[0].dump() + ",{\"raw_cookie\":\"bad\"}]"}},
  };
  for (const auto& settings : cases) {
    TestApp t;
    write_file(t.settings(), settings.dump());
    auto state = init_app_state(*t.app, CountingFactory{}.factory());
    EXPECT_EQ(read_server_url(*state), default_server_url()) << settings;
    EXPECT_FALSE(state->cookie_jar->cookies("https://api.example.com/", fixed_now)) << settings;
  }
}

TEST(ServerAddressChange, EmptiesTheJarAndReplacesClientAndAddress) {
  TestApp t;
  write_file(t.settings(), json{{"cookie_jar", saved_cookie}}.dump());
  CountingFactory f;
  auto state = init_app_state(*t.app, f.factory());
  auto old_client = read_http_client(*state);

  ASSERT_FALSE(persist_server_url(*t.app, " http://127.0.0.1:8080/ "));
  apply_server_url(*state, " http://127.0.0.1:8080/ ");
  EXPECT_EQ(read_server_url(*state), "http://127.0.0.1:8080");
  EXPECT_EQ(*f.built, 2);
  EXPECT_NE(read_http_client(*state), old_client);
  EXPECT_EQ(f.jar_of(read_http_client(*state)), state->cookie_jar);
  EXPECT_FALSE(state->cookie_jar->cookies("https://api.example.com/", fixed_now));

  // A request still holding the old client stores its cookies in the same, emptied jar.
  f.jar_of(old_client)->set_cookies("http://127.0.0.1:8080/", {"late=1; Max-Age=60"}, fixed_now);
  ASSERT_FALSE(persist_cookie_jar(*t.app, *state));
  auto file = json::parse(read_file(t.settings()));
  EXPECT_EQ(file["server_url"], "http://127.0.0.1:8080");
  auto jar = json::parse(file["cookie_jar"].get<std::string>());
  ASSERT_EQ(jar.size(), 1u);
  EXPECT_EQ(jar[0]["raw_cookie"], "late=1; Max-Age=60");
}

TEST(PersistCookieJar, ConcurrentSavesNeverLeaveAnOlderJarInTheFile) {
  TestApp t;
  auto state = init_app_state(*t.app, CountingFactory{}.factory());
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&, i] {
      state->cookie_jar->set_cookies("https://e.com/", {"n" + std::to_string(i) + "=1; Max-Age=60"},
                                     fixed_now);
      EXPECT_FALSE(persist_cookie_jar(*t.app, *state));
    });
  }
  for (auto& s : savers) s.join();
  // Every snapshot is taken inside the serial write, so the last write holds all eight cookies.
  auto jar = json::parse(json::parse(read_file(t.settings()))["cookie_jar"].get<std::string>());
  EXPECT_EQ(jar.size(), 8u);
}

// The settings file's identity: every write renames a fresh file over it.
ino_t file_id(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(PersistCookieJar, WritesTheFileOnlyWhenItWouldChange) {
  TestApp t;
  write_file(t.settings(), json{{"cookie_jar", saved_cookie}, {"by_hand", 1}}.dump());
  auto state = init_app_state(*t.app, CountingFactory{}.factory());
  auto store = *t.app->stores().open("settings.json");
  struct Step {
    const char* what;
    std::function<void()> change;
    bool written;
  } steps[] = {
      // The loaded file holds an expired cookie the saved form leaves out.
      {"first save after the start", [] {}, true},
      {"an answer that set no cookie", [] {}, false},
      {"a session cookie only", [&] { state->cookie_jar->set_cookies("https://e.com/", {"tmp=1"}, fixed_now); }, false},
      {"a persistent cookie", [&] { state->cookie_jar->set_cookies("https://e.com/", {"p=1; Max-Age=60"}, fixed_now); },
       true},
      {"the same cookie again", [&] { state->cookie_jar->set_cookies("https://e.com/", {"p=1; Max-Age=60"}, fixed_now); },
       false},
      // An address whose save failed is still only in memory: the next save carries it.
      {"an unsaved address in the store", [&] { store->set("server_url", "http://127.0.0.1:1"); }, true},
      {"nothing since", [] {}, false},
  };
  for (const auto& step : steps) {
    step.change();
    const ino_t before = file_id(t.settings());
    ASSERT_FALSE(persist_cookie_jar(*t.app, *state)) << step.what;
    EXPECT_EQ(file_id(t.settings()) != before, step.written) << step.what;
  }
  auto file = json::parse(read_file(t.settings()));
  EXPECT_EQ(file["server_url"], "http://127.0.0.1:1");
  EXPECT_EQ(file["by_hand"], 1);
  EXPECT_EQ(json::parse(file["cookie_jar"].get<std::string>()).size(), 2u);
}

TEST(PersistCookieJar, AFirstStartWritesTheEmptyJar) {
  TestApp t;
  auto state = init_app_state(*t.app, CountingFactory{}.factory());
  ASSERT_FALSE(persist_cookie_jar(*t.app, *state));
  EXPECT_EQ(json::parse(read_file(t.settings())), (json{{"cookie_jar", "[]"}}));
}

// The end of the process writes the jar as it is in memory: cookies an answer set while its work still ran (a
// stream open at the close) are not left to that work's own save, which may come too late or never.
TEST(EndOfProcess, TheStoresAreWrittenWithTheJarOfWorkEndedWithinTheLimit) {
  const struct {
    const char* name;
    std::chrono::milliseconds work;  // how long the work still runs; negative: no work
    bool kept;
  } cases[] = {
      {"a cookie whose work saved nothing yet", std::chrono::milliseconds(-1), true},
      {"a cookie that comes as the work ends", std::chrono::milliseconds(300), true},
      {"a cookie that comes after the limit", kWorkEndLimit + std::chrono::milliseconds(1000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    auto state = init_app_state(*t.app, CountingFactory{}.factory());
    ASSERT_TRUE(t.app->manage(state));
    ASSERT_FALSE(persist_cookie_jar(*t.app, *state));
    std::thread work;
    if (c.work.count() < 0) {
      state->cookie_jar->set_cookies("https://e.com/", {"renewed=1; Max-Age=60"}, fixed_now);
    } else {
      auto running = std::make_shared<App::Work>(*t.app);
      work = std::thread([&, running, wait = c.work]() mutable {
        std::this_thread::sleep_for(wait);
        state->cookie_jar->set_cookies("https://e.com/", {"renewed=1; Max-Age=60"}, fixed_now);
        // Its own save writes nothing once the end has begun.
        persist_cookie_jar_or_warn(*t.app, *state);
        running.reset();
      });
    }
    t.app->end_in_order();
    const std::string written = read_file(t.settings());
    EXPECT_EQ(written.find("renewed") != std::string::npos, c.kept) << written;
    if (work.joinable()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.kept ? 0 : 1500));
      EXPECT_EQ(read_file(t.settings()), written) << "a save after the end reached the file";
      t.app->resume();
      work.join();
    }
  }
}

TEST(EndOfProcess, HoldingWritesWaitsForTheOneUnderWayAndNoneStartsUntilReleased) {
  TestApp t;
  WriteGate& gate = t.app->stores().writes();
  gate.enter();  // a write under way
  std::atomic<bool> held = false;
  std::thread holder([&] {
    gate.hold();
    held = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(held) << "held while a write was under way: the process's end would cut it off";
  gate.leave();
  holder.join();
  auto store = *t.app->stores().open("settings.json");
  store->set("k", 1);
  std::atomic<bool> saved = false;
  std::thread saver([&] {
    store->save();
    saved = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(saved);
  EXPECT_FALSE(std::filesystem::exists(t.settings()));
  // No temporary file is begun while held.
  EXPECT_TRUE(!std::filesystem::exists(t.data_dir()) || std::filesystem::is_empty(t.data_dir()));
  gate.release();
  saver.join();
  EXPECT_EQ(read_file(t.settings()), "{\n  \"k\": 1\n}");
}

// A hand-over whose new version fails: a request that got a cookie while writes were held left the jar to the
// end's write, which had already happened; resuming makes that save.
TEST(EndOfProcess, AJarSaveSkippedDuringTheEndIsMadeWhenWritesResume) {
  TestApp t;
  auto state = init_app_state(*t.app, CountingFactory{}.factory());
  ASSERT_TRUE(t.app->manage(state));
  t.app->end_in_order();
  state->cookie_jar->set_cookies("https://e.com/", {"renewed=1; Max-Age=60"}, fixed_now);
  persist_cookie_jar_or_warn(*t.app, *state);
  EXPECT_EQ(read_file(t.settings()).find("renewed"), std::string::npos) << "written while writes were held";
  t.app->resume();
  EXPECT_NE(read_file(t.settings()).find("renewed"), std::string::npos) << read_file(t.settings());
}

// The end reads the jar and puts it into the settings store's memory while a request's save may still run (a
// slow disk kept it past the limit). A jar read before that save's but put after it would send the file back to
// the jar of an earlier moment: here a cookie that had expired by the save's moment comes back.
TEST(EndOfProcess, TheEndsJarNeverLandsOverANewerSave) {
  TestApp t;
  auto state = init_app_state(*t.app, CountingFactory{}.factory());
  ASSERT_TRUE(t.app->manage(state));
  state->cookie_jar->set_cookies("https://e.com/", {"brief=1; Max-Age=60"}, fixed_now);
  ASSERT_FALSE(persist_cookie_jar(*t.app, *state));
  ASSERT_NE(read_file(t.settings()).find("brief"), std::string::npos);

  // The end's reading of the clock is held back (the delay a slow disk makes); every later reading comes after
  // the cookie's end.
  std::mutex mutex;
  std::condition_variable changed;
  bool end_reading = false, end_let_go = false, save_reading = false;
  t.app->set_clock([&, first = true]() mutable {
    std::unique_lock lock(mutex);
    if (std::exchange(first, false)) {
      end_reading = true;
      changed.notify_all();
      changed.wait(lock, [&] { return end_let_go; });
      return fixed_now;
    }
    save_reading = true;
    changed.notify_all();
    return fixed_now + std::chrono::minutes(2);
  });
  std::thread end([&] { keep_cookie_jar(*t.app, *state); });
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return end_reading; });
  std::thread save([&] { EXPECT_FALSE(persist_cookie_jar(*t.app, *state)); });
  // The save reads the clock inside the store's serial write: at once, unless the end holds that write.
  changed.wait_for(lock, std::chrono::seconds(1), [&] { return save_reading; });
  if (save_reading) {
    lock.unlock();
    save.join();
    lock.lock();
  }
  end_let_go = true;
  changed.notify_all();
  lock.unlock();
  end.join();
  if (save.joinable()) save.join();
  t.app->stores().save_all();
  EXPECT_EQ(json::parse(read_file(t.settings()))["cookie_jar"], "[]") << "the file went back to an earlier jar";
}

// A second window on the same data directory saves its address and cookies after this process read the file. An
// end that changed no cookie leaves what the other saved, whatever its clock says of the cookies it read then.
TEST(EndOfProcess, AnEndThatChangedNoCookieLeavesTheSettingsAnotherProcessSaved) {
  const std::string theirs = json{{"server_url", "https://other.example"}, {"cookie_jar", saved_cookie}}.dump(2);
  const auto nothing = [](AppState&) {};
  const struct {
    const char* name;
    std::optional<std::string> at_start;
    std::chrono::system_clock::time_point end_at;
    std::function<void(AppState&)> here;
    bool kept;
  } cases[] = {
      {"no settings file at the start", std::nullopt, fixed_now, nothing, true},
      {"a file without a jar", R"({"server_url": "https://mine.example"})", fixed_now, nothing, true},
      // "sid" is saved until 2031.
      {"a saved cookie that expires while the app runs", json{{"cookie_jar", saved_cookie}}.dump(),
       fixed_now + std::chrono::days(800), nothing, true},
      {"a cookie this process got", std::nullopt, fixed_now,
       [](AppState& s) { s.cookie_jar->set_cookies("https://e.com/", {"mine=1; Max-Age=60"}, fixed_now); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp t;
    if (c.at_start) write_file(t.settings(), *c.at_start);
    auto state = init_app_state(*t.app, CountingFactory{}.factory());
    ASSERT_TRUE(t.app->manage(state));
    c.here(*state);
    write_file(t.settings(), theirs);
    t.app->set_clock([at = c.end_at] { return at; });
    t.app->end_in_order();
    if (c.kept) EXPECT_EQ(read_file(t.settings()), theirs);
    else EXPECT_NE(read_file(t.settings()).find("mine=1"), std::string::npos) << read_file(t.settings());
  }
}

TEST(AppRegistry, ASecondStateDoesNotReplaceTheFirst) {
  TestApp t;
  auto first = init_app_state(*t.app, nullptr);
  auto second = init_app_state(*t.app, nullptr);
  EXPECT_TRUE(t.app->manage(first));
  EXPECT_FALSE(t.app->manage(second));
  EXPECT_EQ(t.app->state(), first);
}

}  // namespace
}  // namespace quelt
