// refresh_cache, read_cache and clear_cache against a loopback service and a temporary data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "cache/cache_commands.hpp"
#include "cache/cache_file.hpp"
#include "state/store.hpp"
#include "support/http_host.hpp"

namespace quelt {
namespace {

using nlohmann::json;
using test::HttpHost;
using test::Script;

// Builds a Script that answers with the given status, a JSON content type and the whole body as
// one chunk sent after the given delay; the defaults give status 200 with no delay.
Script json_answer(std::string body, int status = 200, std::chrono::milliseconds delay = {}) {
  return Script{status, {"Content-Type: application/json"}, {{std::move(body), delay}}};
}

// Each helper runs one command against host_'s app and blocks in answer.wait() until the command
// responds, so a test reads the outcome as if the call were synchronous; the user id defaults to
// "u42".
class CacheCommands : public ::testing::Test {
 protected:
  // Only refresh takes host_.state, which carries the client and cookie jar its requests use; read
  // and clear get just the app and the user id.
  CommandOutcome refresh(const std::string& user = "u42") {
    testing::Answer answer;
    refresh_cache(host_.app(), *host_.state, RefreshCacheRequest{user}, answer.respond());
    return answer.wait();
  }
  CommandOutcome read(const std::string& user = "u42") {
    testing::Answer answer;
    read_cache(host_.app(), user, answer.respond());
    return answer.wait();
  }
  CommandOutcome clear(const std::string& user = "u42") {
    testing::Answer answer;
    clear_cache(host_.app(), user, answer.respond());
    return answer.wait();
  }
  // Dereferences cache_file_path without a check, so the helpers assume the data folder resolves;
  // stored() parses whatever record the last successful refresh left on disk.
  std::filesystem::path file(const std::string& user = "u42") { return *cache_file_path(host_.app(), user); }
  json stored(const std::string& user = "u42") { return json::parse(testing::read_file(file(user))); }

  HttpHost host_;
};

// The list has seven entries: string ids "w1", "w2" and "dup" twice, a numeric id, an entry with
// no id and a bare string. All seven are kept verbatim under workspaces, but only the string ids
// get a novel request, so "dup" is fetched twice and still yields one key.
TEST_F(CacheCommands, RefreshStoresTheListAndEveryNovelInListOrder) {
  host_.server.on("/api/workspaces",
                  json_answer(R"([{"workspace_id":"w1","title":"一"},{"workspace_id":5},{"title":"none"},)"
                              R"({"workspace_id":"dup"},{"workspace_id":"w2"},{"workspace_id":"dup"},"text"])"));
  host_.server.on("/api/workspaces/w1/novel", json_answer(R"({"chapters":["c1"]})"));
  host_.server.on("/api/workspaces/w2/novel", json_answer(R"({"detail":"Not Found"})", 404));
  host_.server.on("/api/workspaces/dup/novel", json_answer(R"({"n":1})"));

  const auto outcome = refresh();
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.json, "null");
  const json record = stored();
  EXPECT_EQ(record["user_id"], "u42");
  EXPECT_EQ(record["fetched_at"], "unix:1893456000");
  EXPECT_EQ(record["workspaces"].size(), 7u);
  // w2's 404 body is stored like a success, and the numeric, missing and bare-string entries get
  // no key in novels.
  EXPECT_EQ(record["novels"], json::parse(R"({"dup":{"n":1},"w1":{"chapters":["c1"]},"w2":{"detail":"Not Found"}})"));
  EXPECT_EQ(host_.server.received("/api/workspaces/dup/novel").size(), 2u);
  // Masking with 0777 compares only the permission bits: the record must be 0600 and the cache
  // folder 0700.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// One cookie placed in the jar before the refresh must ride on the list request and on both novel
// requests, three requests in all.
TEST_F(CacheCommands, RefreshCarriesTheUsersCookieOnEveryRequest) {
  host_.state->cookie_jar->set_cookies(host_.server.url("/"), {"quelt_session=s1; Path=/"}, testing::fixed_now);
  host_.server.on("/api/workspaces", json_answer(R"([{"workspace_id":"a"},{"workspace_id":"b"}])"));
  host_.server.on("/api/workspaces/a/novel", json_answer("1"));
  host_.server.on("/api/workspaces/b/novel", json_answer("2"));
  ASSERT_TRUE(refresh().ok);
  const auto seen = host_.server.received();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r.header("cookie"), "quelt_session=s1") << r.target;
}

// Ids go into the path as one percent-encoded segment: '/', '?', '#' and '%' are escaped, '-', '_'
// and '.' are left alone, and an empty id gives "//novel". The novels map is keyed by the raw,
// unencoded id.
TEST_F(CacheCommands, RefreshEncodesWorkspaceIdsAsOneSegment) {
  host_.server.on("/api/workspaces",
                  json_answer(R"([{"workspace_id":"a/b?c#d%e"},{"workspace_id":""},{"workspace_id":"plain-1_x.y"}])"));
  host_.server.on("/api/workspaces/a%2Fb%3Fc%23d%25e/novel", json_answer(R"("enc")"));
  host_.server.on("/api/workspaces//novel", json_answer(R"("empty")"));
  host_.server.on("/api/workspaces/plain-1_x.y/novel", json_answer(R"("plain")"));
  ASSERT_TRUE(refresh().ok);
  EXPECT_EQ(stored()["novels"], json::parse(R"({"":"empty","a/b?c#d%e":"enc","plain-1_x.y":"plain"})"));
}

// With a server address ending in "/base", every request path keeps "/base" in front of "/api/..."
// instead of losing it.
TEST_F(CacheCommands, APathOfTheServerAddressStaysInFront) {
  apply_server_url(*host_.state, host_.server.url("/base"));
  host_.server.on("/base/api/workspaces", json_answer(R"([{"workspace_id":"w"}])"));
  host_.server.on("/base/api/workspaces/w/novel", json_answer("7"));
  ASSERT_TRUE(refresh().ok);
  EXPECT_EQ(stored()["novels"], json::parse(R"({"w":7})"));
}

// A list answer with an error status still succeeds when its body is an array; an object, non-JSON
// text or nesting past the reader's depth limit fails the refresh with the reader's message, and
// no file may be written.
TEST_F(CacheCommands, RefreshEdgesOfTheList) {
  const struct {
    const char* name;
    Script list;
    std::string error;  // empty: succeeds
    std::string novels;
  } cases[] = {
      {"empty list", json_answer("[]"), "", "{}"},
      {"error status with an array", json_answer(R"([{"workspace_id":"gone"}])", 500), "", "{}"},
      {"error status with an object", json_answer(R"({"detail":"Unauthorized"})", 401),
       "解析作品列表失败: invalid type: map, expected a sequence", ""},
      {"not json", json_answer("<html>", 200), "解析作品列表失败: expected value at line 1 column 1", ""},
      {"nested too deep", json_answer(std::string(600, '[') + std::string(600, ']')),
       "解析作品列表失败: recursion limit exceeded at line 1 column 513", ""},
  };
  for (const auto& c : cases) {
    // Removing the cache folder before each case lets the error cases prove that the failed
    // refresh wrote nothing, rather than finding an earlier case's file.
    std::filesystem::remove_all(file().parent_path());
    host_.server.on("/api/workspaces", c.list);
    // Registered on each pass so the "gone" id of the array case has an answer, one whose body is
    // not JSON.
    host_.server.on("/api/workspaces/gone/novel", json_answer("not json{"));
    const auto outcome = refresh();
    if (c.error.empty()) {
      ASSERT_TRUE(outcome.ok) << c.name << ": " << outcome.error;
      EXPECT_EQ(stored()["novels"].dump(), c.novels) << c.name;
    } else {
      EXPECT_EQ(outcome.error, c.error) << c.name;
      EXPECT_FALSE(std::filesystem::exists(file())) << c.name;
    }
  }
}

// A good refresh writes the record; then a 401 object list and an unreachable address both fail,
// and the file's bytes must equal the first copy, so neither failure truncates nor replaces it.
TEST_F(CacheCommands, AFailedRefreshLeavesTheOldFileWhole) {
  host_.server.on("/api/workspaces", json_answer(R"([{"workspace_id":"w"}])"));
  host_.server.on("/api/workspaces/w/novel", json_answer("1"));
  ASSERT_TRUE(refresh().ok);
  const std::string before = testing::read_file(file());

  host_.server.on("/api/workspaces", json_answer(R"({"detail":"no"})", 401));
  EXPECT_FALSE(refresh().ok);
  apply_server_url(*host_.state, "http://127.0.0.1:9");  // nothing listens there
  // Only the start of the message is fixed; the text after the URL is not checked.
  EXPECT_TRUE(refresh().error.starts_with("拉作品列表失败: error sending request for url (http://127.0.0.1:9/api/"));
  EXPECT_EQ(testing::read_file(file()), before);
}

// The Set-Cookie on the list answer must end up in the settings file both when the refresh
// succeeds and when the 401 object makes it fail. Deleting the settings file first makes any
// content found there come from this pass; Max-Age makes the cookie persistent, and the status in
// its value tells the two passes apart.
TEST_F(CacheCommands, CookiesTheRefreshsAnswersSetAreSavedWithTheJar) {
  // Also when the refresh fails after the answer came.
  for (const auto& [status, list] : {std::pair{200, R"([{"workspace_id":"w"}])"}, std::pair{401, R"({"detail":"no"})"}}) {
    std::filesystem::remove(host_.t.settings());
    Script answer = json_answer(list, status);
    answer.headers.push_back("Set-Cookie: sid=renewed" + std::to_string(status) + "; Path=/; Max-Age=3600");
    host_.server.on("/api/workspaces", answer);
    host_.server.on("/api/workspaces/w/novel", json_answer("1"));
    EXPECT_EQ(refresh().ok, status == 200);
    const std::string settings = testing::read_file(host_.t.settings());
    ASSERT_FALSE(settings.empty()) << status;
    // cookie_jar holds the jar's saved array as a JSON string, hence the second parse.
    const json saved = json::parse(json::parse(settings)["cookie_jar"].get<std::string>());
    ASSERT_EQ(saved.size(), 1u) << status;
    EXPECT_EQ(saved[0]["raw_cookie"], "sid=renewed" + std::to_string(status) + "; Path=/; Max-Age=3600");
  }
}

// The client is reset while holding client_mutex; the refresh must then fail with its fixed
// message before any request reaches the server.
TEST_F(CacheCommands, RefreshWithoutClientSendsNothing) {
  {
    std::unique_lock lock(host_.state->client_mutex);
    host_.state->client.reset();
  }
  EXPECT_EQ(refresh().error, "client 未初始化");
  EXPECT_TRUE(host_.server.received().empty());
}

// With no record, read answers "null" without creating the cache folder, and clear answers "null"
// however often it runs. After a refresh, read returns compact JSON with the record's fields in
// fixed order and the keys inside each value sorted ("a" before "b", "y" before "z").
TEST_F(CacheCommands, ReadAnswersTheRecordAndClearRemovesIt) {
  EXPECT_EQ(read().json, "null");
  EXPECT_FALSE(std::filesystem::exists(file().parent_path()));  // a read creates nothing
  EXPECT_EQ(clear().json, "null");
  EXPECT_EQ(clear().json, "null");

  host_.server.on("/api/workspaces", json_answer(R"([{"workspace_id":"w","b":1,"a":2}])"));
  host_.server.on("/api/workspaces/w/novel", json_answer(R"({"z":1,"y":2})"));
  ASSERT_TRUE(refresh().ok);
  EXPECT_EQ(read().json,
            R"({"user_id":"u42","fetched_at":"unix:1893456000","workspaces":[{"a":2,"b":1,"workspace_id":"w"}],)"
            R"("novels":{"w":{"y":2,"z":1}}})");
  ::chmod(file().c_str(), 0400);  // read-only files are removed all the same
  EXPECT_EQ(clear().json, "null");
  EXPECT_FALSE(std::filesystem::exists(file()));
  // clear deletes only the record; the cache folder it lived in stays.
  EXPECT_TRUE(std::filesystem::exists(file().parent_path()));
  EXPECT_EQ(read().json, "null");
}

// Faults in reading are reported, not taken as "no cache": an empty file fails in the JSON reader,
// a lone 0xE9 byte fails as invalid UTF-8 before parsing, and a folder at the record's path fails
// both read and clear.
TEST_F(CacheCommands, ReadAndClearFaults) {
  testing::write_file(file("bad"), "");
  EXPECT_EQ(read("bad").error, "解析缓存失败: EOF while parsing a value at line 1 column 0");
  testing::write_file(file("latin"), "{\"user_id\":\"\xE9\"}");
  EXPECT_EQ(read("latin").error, "读缓存文件失败: stream did not contain valid UTF-8");
  std::filesystem::create_directories(file("folder"));
  EXPECT_EQ(read("folder").error, "读缓存文件失败: Is a directory");
  EXPECT_EQ(clear("folder").error, "删缓存失败: Is a directory");
  // A lookup that fails for another reason than a missing file is an error, not "no cache".
  const std::string long_id(300, 'x');
  // The file name is 300 x's plus ".json", 305 bytes, which the file system refuses as too long.
  EXPECT_EQ(read(long_id).error, "读缓存文件失败: File name too long");
  EXPECT_EQ(clear(long_id).error, "删缓存失败: File name too long");
}

// Once the end of the process holds writes, a clear removes nothing: by then the file may be a new version's.
TEST_F(CacheCommands, ClearWaitsWhileWritesAreHeld) {
  testing::write_file(file(), R"({"user_id":"u42"})");
  WriteGate& gate = host_.app().stores().writes();
  gate.hold();
  testing::Answer answer;
  // clear runs on its own thread because it blocks while the gate is held; the 200 ms sleep gives
  // it time to remove the file if it did not wait.
  std::thread clearing([&] { clear_cache(host_.app(), "u42", answer.respond()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(std::filesystem::exists(file())) << "removed while writes were held";
  // No response yet: the command is still waiting rather than finished.
  EXPECT_EQ(answer.count(), 0u);
  // Releasing the gate lets the waiting clear remove the file and answer "null".
  gate.release();
  clearing.join();
  EXPECT_EQ(answer.wait().json, "null");
  EXPECT_FALSE(std::filesystem::exists(file()));
}

// A user id "../settings" must not reach the settings file: refresh writes the record as
// "..%2Fsettings.json" inside the cache folder, and read finds it again under the same id.
TEST_F(CacheCommands, AnIdWithSeparatorsStaysInsideTheCacheFolder) {
  testing::write_file(host_.t.settings(), R"({"server_url":"x"})");
  host_.server.on("/api/workspaces", json_answer("[]"));
  ASSERT_TRUE(refresh("../settings").ok);
  // The settings file stays the settings store's (the refresh saves the jar there), never the cache record.
  EXPECT_EQ(json::parse(testing::read_file(host_.t.settings())), json::parse(R"({"cookie_jar":"[]"})"));
  EXPECT_TRUE(std::filesystem::exists(host_.t.data_dir() / "cache" / "..%2Fsettings.json"));
  EXPECT_EQ(json::parse(read("../settings").json)["user_id"], "../settings");
}

// The list has 200 entries keyed "id", not "workspace_id", so no novel requests are made. Fifty
// refreshes and fifty reads run at once; a read may answer "null" before any file exists, but any
// failure or a record without all 200 entries counts as broken, which would show a read catching a
// half-written file.
TEST_F(CacheCommands, InterleavedRefreshesAndReadsSeeWholeFilesOnly) {
  std::string big = "[";
  for (int i = 0; i < 200; ++i) big += std::string(i ? "," : "") + R"({"id":"w)" + std::to_string(i) + R"("})";
  host_.server.on("/api/workspaces", json_answer(big + "]"));
  std::vector<std::thread> threads;
  std::atomic<int> broken{0};
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(refresh().ok); });
    threads.emplace_back([&] {
      const auto outcome = read();
      if (!outcome.ok || (outcome.json != "null" && json::parse(outcome.json)["workspaces"].size() != 200)) ++broken;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace quelt
