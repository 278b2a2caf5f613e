/*
 * Tests the command dispatch layer. Most calls go through invoke_handler on a TestApp whose state
 * is managed first, and each answer is collected by an Answer, so argument failures can be
 * compared with the exact text the page receives. Name matching, the record readers
 * parse_http_request and parse_stream_request in both object and array form, and the task wrappers
 * run_command_task, spawn and run_blocking are checked directly, without dispatching. The fixture
 * installs the app state in its constructor, so that state is already in place when any call is
 * made through call().
 */
#include "lib/dispatcher.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core_fixtures.hpp"
#include "lib/args.hpp"
#include "lib/runtime.hpp"
#include "state/app_state.hpp"

namespace quelt {
namespace {

using nlohmann::json;
using testing::Answer;
using testing::TestApp;

// Each test gets a fresh TestApp, so the data directory, settings file and recorded events never
// carry over from one test to the next.
struct DispatchFixture : ::testing::Test {
  TestApp t;
  // The state is managed once, here, before any test body runs, so every call dispatched through
  // call() finds it in place.
  DispatchFixture() { t.app->manage(init_app_state(*t.app, nullptr)); }

  // Dispatches one call and blocks until its answer arrives; bytes marks the call as carrying a
  // raw bytes payload instead of JSON keys. An unknown name makes invoke_handler return false,
  // which fails the test with the name attached. wait() gives a "<no answer>" failure after ten
  // seconds rather than hanging.
  CommandOutcome call(const std::string& name, json args, bool bytes = false) {
    Answer answer;
    CommandCall c{name, std::move(args), bytes, answer.respond()};
    EXPECT_TRUE(invoke_handler(*t.app, std::move(c))) << name;
    return answer.wait();
  }
};

// One argument-fault case: the command name, the JSON text of its arguments, and the full error
// text the page must see.
struct ArgCase {
  const char* command;
  const char* args;
  const char* expected;
};

// Every argument fault reaches the page as one text, and the body never runs.
TEST_F(DispatchFixture, BadArgumentsFailWithTheReadersText) {
  const ArgCase cases[] = {
      {"http_request", R"({"request":{}})",
       "invalid args `request` for command `http_request`: missing field `path`"},
      {"http_request", R"({})",
       "invalid args `request` for command `http_request`: command http_request missing required key "
       "request"},
      {"http_request", R"({"Request":{"path":"/"}})",
       "invalid args `request` for command `http_request`: command http_request missing required key "
       "request"},
      {"http_request", R"({"request":{"path":5,"method":7}})",
       "invalid args `request` for command `http_request`: invalid type: integer `7`, expected a string"},
      {"http_request", R"({"request":{"path":"/","headers":{"a":"x","b":1}}})",
       "invalid args `request` for command `http_request`: invalid type: integer `1`, expected a string"},
      {"http_request", R"({"request":{"path":"/","headers":"x"}})",
       "invalid args `request` for command `http_request`: invalid type: string \"x\", expected a map"},
      {"http_request", R"({"request":{"path":"/","stream":"true"}})",
       "invalid args `request` for command `http_request`: invalid type: string \"true\", expected a "
       "boolean"},
      {"http_request", R"({"request":{"path":"/","stream":null}})",
       "invalid args `request` for command `http_request`: invalid type: null, expected a boolean"},
      {"http_request", R"({"request":{"path":null}})",
       "invalid args `request` for command `http_request`: invalid type: null, expected a string"},
      {"http_request", R"({"request":{"path":"/","method":null}})",
       "invalid args `request` for command `http_request`: invalid type: null, expected a string"},
      {"http_request", R"({"request":{"path":true}})",
       "invalid args `request` for command `http_request`: invalid type: boolean `true`, expected a string"},
      {"http_request", R"({"request":{"path":-3}})",
       "invalid args `request` for command `http_request`: invalid type: integer `-3`, expected a string"},
      {"http_request", R"({"request":{"path":1.5}})",
       "invalid args `request` for command `http_request`: invalid type: floating point `1.5`, expected a "
       "string"},
      {"http_request", R"({"request":{"path":2.0}})",
       "invalid args `request` for command `http_request`: invalid type: floating point `2.0`, expected a "
       "string"},
      {"http_request", R"({"request":{"path":[1]}})",
       "invalid args `request` for command `http_request`: invalid type: sequence, expected a string"},
      {"http_request", R"({"request":{"path":{}}})",
       "invalid args `request` for command `http_request`: invalid type: map, expected a string"},
      {"http_request", R"({"request":{"path":"/","stream":"a\"b\\c\n\u0001"}})",
       "invalid args `request` for command `http_request`: invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", "
       "expected a boolean"},
      {"http_request", R"({"request":"x"})",
       "invalid args `request` for command `http_request`: invalid type: string \"x\", expected struct "
       "HttpRequest"},
      {"http_request", R"({"request":null})",
       "invalid args `request` for command `http_request`: invalid type: null, expected struct HttpRequest"},
      {"http_request", R"({"request":[]})",
       "invalid args `request` for command `http_request`: invalid length 0, expected struct HttpRequest "
       "with 5 elements"},
      {"http_request", R"({"request":["/","GET",null,null,false,1]})",
       "invalid args `request` for command `http_request`: invalid length 6, expected fewer elements in "
       "array"},
      {"http_request", R"({"request":[5,"GET",null,null,false,1]})",
       "invalid args `request` for command `http_request`: invalid type: integer `5`, expected a string"},
      {"stream_request", R"({"request":{}})",
       "invalid args `request` for command `stream_request`: missing field `path`"},
      {"stream_request", R"({"request":{"path":"/"}})",
       "invalid args `request` for command `stream_request`: missing field `stream_id`"},
      {"stream_request", R"({"request":{"path":"/","stream_id":null}})",
       "invalid args `request` for command `stream_request`: invalid type: null, expected a string"},
      {"stream_request", R"({"request":["/","POST"]})",
       "invalid args `request` for command `stream_request`: invalid length 4, expected struct StreamRequest "
       "with 5 elements"},
      {"stream_request", R"({"request":[]})",
       "invalid args `request` for command `stream_request`: invalid length 0, expected struct StreamRequest "
       "with 5 elements"},
      {"stream_request", R"({"request":7})",
       "invalid args `request` for command `stream_request`: invalid type: integer `7`, expected struct "
       "StreamRequest"},
      {"set_server_url", R"({})",
       "invalid args `url` for command `set_server_url`: command set_server_url missing required key url"},
      {"set_server_url", R"({"url":null})",
       "invalid args `url` for command `set_server_url`: invalid type: null, expected a string"},
      {"read_cache", R"({})",
       "invalid args `userId` for command `read_cache`: command read_cache missing required key userId"},
      {"read_cache", R"({"user_id":"u"})",
       "invalid args `userId` for command `read_cache`: command read_cache missing required key userId"},
      {"read_cache", R"({"userId":7})",
       "invalid args `userId` for command `read_cache`: invalid type: integer `7`, expected a string"},
      {"clear_cache", R"([])",
       "invalid args `userId` for command `clear_cache`: command clear_cache missing required key userId"},
      {"clear_cache", R"(null)",
       "invalid args `userId` for command `clear_cache`: command clear_cache missing required key userId"},
      {"refresh_cache", R"({"request":{}})",
       "invalid args `request` for command `refresh_cache`: missing field `user_id`"},
      {"refresh_cache", R"({"request":{"user_id":null}})",
       "invalid args `request` for command `refresh_cache`: invalid type: null, expected a string"},
      {"refresh_cache", R"({"request":[]})",
       "invalid args `request` for command `refresh_cache`: invalid length 0, expected struct "
       "RefreshCacheRequest with 1 element"},
      {"refresh_cache", R"({"request":["a","b"]})",
       "invalid args `request` for command `refresh_cache`: invalid length 2, expected fewer elements in "
       "array"},
      {"refresh_cache", R"({"request":5})",
       "invalid args `request` for command `refresh_cache`: invalid type: integer `5`, expected struct "
       "RefreshCacheRequest"},
  };
  // Each args text is parsed to JSON first, so it must itself be valid JSON. The failure message
  // names both the command and its args so a failing row can be found in the table.
  for (const auto& c : cases) {
    CommandOutcome out = call(c.command, json::parse(c.args));
    EXPECT_FALSE(out.ok) << c.command << " " << c.args;
    EXPECT_EQ(out.error, c.expected) << c.command << " " << c.args;
  }
}

// With bytes set, the call is refused even though the object is empty. The text names the key but
// speaks of a bytes payload rather than a missing key.
TEST_F(DispatchFixture, BytesPayloadFailsBeforeAnyKeyIsRead) {
  CommandOutcome out = call("http_request", json::object(), true);
  EXPECT_EQ(
      out.error,
      "invalid args `request` for command `http_request`: command http_request expected a value for key "
      "request but the IPC call used a bytes payload");
}

// Well-formed arguments get past the reader to the body (whatever the body then answers).
TEST_F(DispatchFixture, GoodArgumentsReachTheBody) {
  // All of these pass the reader: extra keys, null or array args for commands that take none, and
  // spaces around a URL. refresh_cache accepts both the one-member array and an object carrying an
  // unknown key.
  const std::pair<const char*, const char*> cases[] = {
      {"get_server_url", R"({"extra":1})"},
      {"get_server_url", R"(null)"},
      {"reset_server_url", R"([])"},
      {"check_update", R"({"anything":[1,2]})"},
      {"set_server_url", R"({"url":"  https://a.example  "})"},
      {"read_cache", R"({"userId":"u1"})"},
      {"refresh_cache", R"({"request":["u1"]})"},
      {"refresh_cache", R"({"request":{"user_id":"u1","other":5}})"},
  };
  for (const auto& [name, args] : cases) {
    CommandOutcome out = call(name, json::parse(args));
    // Only the reader's "invalid args" prefix is ruled out, since a body may still answer with an
    // error of its own.
    EXPECT_EQ(out.error.find("invalid args"), std::string::npos) << name << " " << args << ": " << out.error;
  }
}

// Command names match only exactly. A change of case, a hyphen for an underscore, surrounding
// spaces, a prefix, an extra letter and the empty string all miss.
TEST(CommandNames, OnlyTheTenExactNamesAreTaken) {
  TestApp t;
  const char* unknown[] = {"HTTP_REQUEST", "http-request",    "http_request ",     " http_request", "",
                           "read_cach",    "abcdefghijklmno", "reset_server_urls", "Check_update"};
  for (const char* name : unknown) {
    // The no-op responder is there only because CommandCall needs one; an unknown name is refused
    // by invoke_handler's false return.
    EXPECT_FALSE(invoke_handler(*t.app, CommandCall{name, json::object(), false, [](CommandOutcome) {}}))
        << name;
  }
  const char* known[] = {"http_request",     "stream_request", "get_server_url", "set_server_url",
                         "reset_server_url", "check_update",   "install_update", "refresh_cache",
                         "read_cache",       "clear_cache"};
  // The ten names are checked with is_known_command without being dispatched, so commands such as
  // install_update are never run here.
  for (const char* name : known) EXPECT_TRUE(is_known_command(name)) << name;
}

// In the object form only path is required. method defaults to "GET", and headers, body and stream
// default to empty or false. A differently cased key such as Path is ignored rather than rejected.
TEST(RecordReader, ObjectFormDefaultsAndKeepsValuesAsGiven) {
  auto only_path = parse_http_request(json::parse(R"({"path":"/api/x","Path":5})"));
  ASSERT_TRUE(only_path) << only_path.error();
  EXPECT_EQ(only_path->path, "/api/x");
  EXPECT_EQ(only_path->method, "GET");
  EXPECT_FALSE(only_path->headers);
  EXPECT_FALSE(only_path->body);
  EXPECT_FALSE(only_path->stream);

  // An explicit null for headers or body counts as absent, and method keeps the case it was given
  // in.
  auto nulls = parse_http_request(json::parse(R"({"path":"/","headers":null,"body":null,"method":"post"})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->headers);
  EXPECT_FALSE(nulls->body);
  EXPECT_EQ(nulls->method, "post");  // checked against the methods later, unchanged here

  // A body of false is a present JSON value, not an absence, so the optional must hold it.
  auto falsy = parse_http_request(json::parse(R"({"path":"/","body":false,"stream":true})"));
  ASSERT_TRUE(falsy);
  ASSERT_TRUE(falsy->body);
  EXPECT_EQ(*falsy->body, json(false));
  EXPECT_TRUE(falsy->stream);

  // A string stream value does not fail the stream record, whereas the same key must be a boolean
  // in http_request.
  auto stream = parse_stream_request(json::parse(R"({"path":"/s","stream_id":"id1","stream":"ignored"})"));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->stream_id, "id1");
}

// The array form reads members by position: path, method, headers, body, then stream for HTTP or
// stream_id for a stream request. For http_request, trailing members may be left out and take the
// object form's defaults.
TEST(RecordReader, ArrayFormReadsMembersInOrder) {
  auto one = parse_http_request(json::parse(R"(["/only"])"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->path, "/only");
  EXPECT_EQ(one->method, "GET");

  auto post = parse_http_request(json::parse(R"(["/p","POST",null,{"a":1},false])"));
  ASSERT_TRUE(post) << post.error();
  EXPECT_EQ(post->method, "POST");
  EXPECT_EQ(*post->body, json::parse(R"({"a":1})"));
  EXPECT_FALSE(post->headers);

  auto stream = parse_stream_request(json::parse(R"(["/s","POST",{"x":"y"},null,"sid"])"));
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->stream_id, "sid");
  EXPECT_EQ(stream->headers->at("x"), "y");
}

// The task boundary: whatever the body does, the page's call gets exactly one answer.
TEST(CommandTask, EveryCallIsAnsweredExactlyOnce) {
  {
    // A body that throws is answered with a failure built from the command name and the
    // exception's message.
    Answer a;
    run_command_task("boom", a.respond(), [](const Respond&) { throw std::runtime_error("disk on fire"); });
    EXPECT_EQ(a.wait().error, "命令 boom 执行失败: disk on fire");
    EXPECT_EQ(a.count(), 1u);
  }
  {
    Answer a;
    // Only the first answer is passed on. The later failure and the exception after it are
    // dropped, so the success is seen and the count stays at 1.
    run_command_task("twice", a.respond(), [](const Respond& r) {
      r(CommandOutcome::null());
      r(CommandOutcome::failure("late"));
      throw std::runtime_error("after answering");
    });
    EXPECT_TRUE(a.wait().ok);
    EXPECT_EQ(a.count(), 1u);
  }
  {
    Answer a;
    // A body that returns without answering gets a failure naming the command, so the page's call
    // still ends.
    run_command_task("silent", a.respond(), [](const Respond&) {});
    EXPECT_EQ(a.wait().error, "命令 silent 未返回结果");
    EXPECT_EQ(a.count(), 1u);
  }
  {
    // A body may keep its Respond and answer later from another thread (the stream command does).
    Answer a;
    // The promise holds the thread back until the test has checked the count. A count of 0 after
    // run_command_task returns shows that a body keeping a copy of its Respond is not answered on
    // its behalf.
    std::promise<void> go;
    std::thread later;
    run_command_task("later", a.respond(), [&](const Respond& r) {
      // r is copied into the thread, so the Respond outlives the body's call. The future is moved
      // in because it cannot be copied.
      later = std::thread([r, f = go.get_future()]() mutable {
        f.wait();
        r(CommandOutcome::success("\"done\""));
      });
    });
    EXPECT_EQ(a.count(), 0u);
    go.set_value();
    // Joined before wait(), so the thread has finished calling r by the time the answer is read.
    later.join();
    EXPECT_EQ(a.wait().json, "\"done\"");
    EXPECT_EQ(a.count(), 1u);
  }
}

// Calls are independent tasks: a call that blocks does not hold up a later one, which answers first.
TEST(CommandTask, ALaterCallMayBeAnsweredFirst) {
  // Shared with the tasks: a pool thread may still be leaving a lock or a promise's call when the test ends.
  struct Shared {
    // release_first is set only by the second task, so the first cannot finish before the second
    // has recorded itself. If the tasks ran one after another, the first would never be released
    // and the ten-second wait below would fail.
    std::promise<void> release_first;
    std::shared_future<void> first_released = release_first.get_future().share();
    std::mutex m;
    std::vector<std::string> order;
    // Counts finished tasks under m; whichever task finishes second fulfils both, which the test
    // waits on.
    int done = 0;
    std::promise<void> both;
    void finish(std::string name) {
      std::lock_guard lock(m);
      order.push_back(std::move(name));
      if (++done == 2) both.set_value();
    }
  };
  // Owned by shared_ptr and copied into each task, so the state stays alive if a pool thread is
  // still inside finish or set_value when the test returns.
  const auto shared = std::make_shared<Shared>();
  auto both = shared->both.get_future();
  spawn([shared] {
    shared->first_released.wait();
    shared->finish("first");
  });
  spawn([shared] {
    shared->finish("second");
    shared->release_first.set_value();
  });
  // Bounded at ten seconds so a blocked first task turns into a failed assertion instead of a hung
  // test.
  ASSERT_EQ(both.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::lock_guard lock(shared->m);
  // Taken under the lock so the read of order cannot overlap a task's push_back.
  EXPECT_EQ(shared->order, (std::vector<std::string>{"second", "first"}));
}

// run_blocking turns an exception into an error value prefixed "task failed: ", and a normal
// return into a held value.
TEST(CommandTask, BlockingTaskFailureBecomesAnErrorValue) {
  auto failed = run_blocking([]() -> int { throw std::runtime_error("no disk"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "task failed: no disk");
  auto fine = run_blocking([] { return 42; });
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, 42);
}

}  // namespace
}  // namespace quelt
