#include <gtest/gtest.h>

#include "platform/event_plugin.hpp"
#include "platform/router.hpp"

namespace quelt::platform {
namespace {

struct NullSink final : EventSink {
  std::vector<std::pair<std::string, std::string>> emitted;
  void emit(std::string e, std::string p) override { emitted.emplace_back(std::move(e), std::move(p)); }
};

// A store plugin that records every call it sees and the rows that admitted it.
struct RecordingPlugin final : Plugin {
  std::vector<std::string> seen;
  size_t rows = 0;
  std::string_view name() const override { return "store"; }
  bool handle(std::string_view, const nlohmann::json&, Respond&) override { return false; }
  bool handle_admitted(std::string_view command, const nlohmann::json&, const Admission& admission,
                       Respond& respond) override {
    seen.emplace_back(command);
    rows += admission.rows.size();
    if (command != "get") return false;
    respond(CommandOutcome::null());
    return true;
  }
};

// A router over the real tables, the event plugin, a recording store and a dispatcher that knows one command.
struct Fixture {
  AccessAuthority authority{permissions::build_manifests(), permissions::build_access_tables()};
  NullSink sink;
  EventPlugin events{sink};
  RecordingPlugin store;
  std::vector<std::string> dispatched;
  Router router{"tok", authority, {&events, &store}, [this](CommandCall call) {
                  if (call.name != "get_server_url") return false;
                  dispatched.push_back(call.args.dump());
                  call.respond(CommandOutcome::success("\"https://x\""));
                  return true;
                }};
  const Caller page{true, "quelt://localhost/index.html", "main", "main"};

  std::string call(const std::string& message, const Caller& caller) {
    std::string out = "<unanswered>";
    router.handle(message, caller, [&](CommandOutcome o) { out = bridge_reply(o); });
    return out;
  }
  std::string call(const std::string& message) { return call(message, page); }
};

TEST(Router, SendsEachNameWhereItBelongsWithTheExactRefusals) {
  Fixture f;
  struct Case {
    const char* message;
    const char* reply;
  } cases[] = {
      {R"({"token":"tok","cmd":"get_server_url","args":{"a":1}})", R"({"ok":true,"value":"https://x"})"},
      {R"({"token":"tok","cmd":"nope"})", R"({"ok":false,"error":"Command nope not found"})"},
      {R"({"token":"tok","cmd":"plugin:window|close"})",
       R"({"ok":false,"error":"Command plugin:window|close not allowed by ACL"})"},
      {R"({"token":"tok","cmd":"plugin:menu|new"})", R"({"ok":false,"error":"Command new not found"})"},
      {R"({"token":"tok","cmd":"plugin:event|listen","args":{"event":"sse_end","handler":7}})",
       R"({"ok":true,"value":7})"},
      {R"({"token":"tok","cmd":"plugin:event|listen","args":{"handler":7}})",
       R"({"ok":false,"error":"invalid args `event` for command `listen`: command listen missing required key event"})"},
      // Without the bridge's token the call did not come through our bridge.
      {R"({"token":"guess","cmd":"get_server_url"})",
       R"({"ok":false,"error":"Command get_server_url not allowed by ACL"})"},
      {R"({"cmd":"plugin:store|get"})", R"({"ok":false,"error":"Command plugin:store|get not allowed by ACL"})"},
      {R"(not json)", R"({"ok":false,"error":"invalid page message"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call(c.message), c.reply) << c.message;
  EXPECT_EQ(f.dispatched, std::vector<std::string>{R"({"a":1})"});
}

TEST(Router, APluginSeesOnlyAdmittedCallsWithTheirRows) {
  Fixture f;
  const Caller other_window{true, "quelt://localhost/index.html", "settings", "settings"};
  const Caller frame{false, "quelt://localhost/frame.html", "main", "main"};
  struct Case {
    const char* message;
    Caller caller;
    const char* reply;
  } cases[] = {
      {R"({"token":"tok","cmd":"plugin:store|get"})", f.page, R"({"ok":true,"value":null})"},
      {R"({"token":"tok","cmd":"plugin:store|values"})", f.page, R"({"ok":false,"error":"Command values not found"})"},
      {R"({"token":"tok","cmd":"plugin:store|frobnicate"})", f.page,
       R"({"ok":false,"error":"Command plugin:store|frobnicate not allowed by ACL"})"},
      {R"({"token":"tok","cmd":"plugin:store|get"})", other_window,
       R"({"ok":false,"error":"Command plugin:store|get not allowed by ACL"})"},
      {R"({"token":"tok","cmd":"plugin:store|get"})", frame,
       R"({"ok":false,"error":"Command plugin:store|get not allowed by ACL"})"},
      {R"({"cmd":"plugin:store|set"})", f.page, R"({"ok":false,"error":"Command plugin:store|set not allowed by ACL"})"},
      {R"({"token":"tok","cmd":"plugin:window|title"})", f.page, R"({"ok":false,"error":"Command title not found"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call(c.message, c.caller), c.reply) << c.message;
  EXPECT_EQ(f.store.seen, (std::vector<std::string>{"get", "values"}));
  EXPECT_EQ(f.store.rows, 2u);
}

TEST(Router, RefusesEveryCallFromAPageOutsideTheAppsOrigin) {
  Fixture f;
  const Caller remote{false, "https://evil.example/", "main", "main"};
  EXPECT_EQ(f.call(R"({"token":"tok","cmd":"get_server_url"})", remote),
            R"({"ok":false,"error":"Command get_server_url not allowed by ACL"})");
  EXPECT_EQ(f.call(R"({"token":"tok","cmd":"plugin:event|listen","args":{"event":"a","handler":1}})", remote),
            R"({"ok":false,"error":"Command plugin:event|listen not allowed by ACL"})");
  EXPECT_TRUE(f.dispatched.empty());
  EXPECT_FALSE(f.events.has_listener("a"));
}

TEST(EventPlugin, TracksListenersUntilTheLastOneLeavesOrThePageReloads) {
  Fixture f;
  auto listen = [&](int id) {
    return f.call(R"({"token":"tok","cmd":"plugin:event|listen","args":{"event":"sse_chunk","handler":)" +
                  std::to_string(id) + "}}");
  };
  listen(1);
  listen(2);
  f.call(R"({"token":"tok","cmd":"plugin:event|unlisten","args":{"event":"sse_chunk","eventId":1}})");
  EXPECT_TRUE(f.events.has_listener("sse_chunk"));
  f.call(R"({"token":"tok","cmd":"plugin:event|unlisten","args":{"event":"sse_chunk","eventId":2}})");
  EXPECT_FALSE(f.events.has_listener("sse_chunk"));
  listen(3);
  f.events.clear();
  EXPECT_FALSE(f.events.has_listener("sse_chunk"));
}

TEST(BridgeReply, KeepsAnswersAsJsonAndErrorsAsPlainText) {
  EXPECT_EQ(bridge_reply(CommandOutcome::null()), R"({"ok":true,"value":null})");
  EXPECT_EQ(bridge_reply(CommandOutcome::success(R"({"a":[1]})")), R"({"ok":true,"value":{"a":[1]}})");
  EXPECT_EQ(bridge_reply(CommandOutcome::failure("连接失败: \"x\"\n")), R"({"ok":false,"error":"连接失败: \"x\"\n"})");
}

}  // namespace
}  // namespace quelt::platform
