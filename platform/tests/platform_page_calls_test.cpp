#include <gtest/gtest.h>
#include <thread>

#include "platform/page_calls.hpp"

namespace quelt::platform {
namespace {

// The page's calls over a router whose dispatcher keeps every call to answer later, a queue drained by hand, and
// the scripts the page would run.
struct Fixture {
  AccessAuthority authority{permissions::build_manifests(), permissions::build_access_tables()};
  // Before the held calls: one still unanswered when the fixture goes posts its lost answer into the queue.
  MainQueue queue{[] {}, [](std::vector<PageEvent>&&) {}};
  std::vector<CommandCall> held;
  Router router{"tok", authority, {}, [this](CommandCall call) {
                  held.push_back(std::move(call));
                  return true;
                }};
  std::vector<std::string> scripts;
  int asked = 0;  // flushes the main loop was asked for
  PageCalls calls{queue, [this](const std::string& s) { scripts.push_back(s); }, [this] { ++asked; }};
  const Caller page{true, "quelt://localhost/index.html", "main", "main"};

  void send(const std::string& id, const std::string& cmd) {
    calls.receive(id + "\n" + R"({"token":"tok","cmd":")" + cmd + R"("})", page, router);
  }
  // What the main loop does: the queue's tasks, then the flush it was asked for.
  void run_main_loop() {
    queue.drain();
    calls.flush();
  }
};

TEST(PageCalls, AnswersLeaveInTheOrderGivenTogetherWithTheirIds) {
  Fixture f;
  f.send("p.1", "a");
  f.send("p.2", "b");
  f.send("p.3", "c");
  ASSERT_EQ(f.held.size(), 3u);
  EXPECT_TRUE(f.scripts.empty());  // nothing is answered inside the message
  // Given in another order than asked, from another thread.
  std::thread([&] {
    f.held[2].respond(CommandOutcome::success("[1]"));
    f.held[0].respond(CommandOutcome::failure("连接失败: \"x\"\n"));
  }).join();
  f.run_main_loop();
  f.held[1].respond(CommandOutcome::null());
  f.run_main_loop();
  EXPECT_EQ(f.asked, 2);
  EXPECT_EQ(f.scripts, (std::vector<std::string>{
                           answers_script({{f.calls.page(), "p.3", R"({"ok":true,"value":[1]})"},
                                           {f.calls.page(), "p.1", R"({"ok":false,"error":"连接失败: \"x\"\n"})"}}),
                           answers_script({{f.calls.page(), "p.2", R"({"ok":true,"value":null})"}}),
                       }));
}

TEST(PageCalls, TheScriptCarriesEachReplyAsTextForTheBridgeToParse) {
  const auto script = answers_script({{1, "k.1", R"({"ok":true,"value":{"__proto__":"</script>\u2028"}})"}, {1, "k.2", "{}"}});
  const std::string head = "window.__QUELT_ANSWERS__&&window.__QUELT_ANSWERS__(";
  ASSERT_TRUE(script.starts_with(head) && script.ends_with(");"));
  const auto batch = nlohmann::json::parse(script.substr(head.size(), script.size() - head.size() - 2));
  EXPECT_EQ(batch, nlohmann::json::parse(R"([["k.1","{\"ok\":true,\"value\":{\"__proto__\":\"</script>\\u2028\"}}"],["k.2","{}"]])"));
}

TEST(PageCalls, APageReplacedByAnotherGetsNothingMoreAndItsWorkIsToldToEnd) {
  Fixture f;
  f.send("old.1", "slow");
  f.send("old.2", "gathered");
  f.held[1].respond(CommandOutcome::null());
  f.queue.drain();  // answered and gathered, not yet handed over
  const CallingPage old = f.held[0].page;
  ASSERT_TRUE(old.ended);
  EXPECT_FALSE(old.ended->load());
  EXPECT_TRUE(f.calls.for_this_page(old.generation));

  f.calls.end_page();  // a new document committed
  EXPECT_TRUE(old.ended->load());
  EXPECT_FALSE(f.calls.for_this_page(old.generation));
  EXPECT_TRUE(f.calls.for_this_page(0));
  f.held[0].respond(CommandOutcome::success("\"late\""));
  f.run_main_loop();
  EXPECT_TRUE(f.scripts.empty());

  // The new page's calls go on as before, with work of their own.
  f.send("new.1", "a");
  EXPECT_FALSE(f.held[2].page.ended->load());
  EXPECT_EQ(f.held[2].page.generation, f.calls.page());
  f.held[2].respond(CommandOutcome::null());
  f.run_main_loop();
  EXPECT_EQ(f.scripts, (std::vector<std::string>{answers_script({{f.calls.page(), "new.1", R"({"ok":true,"value":null})"}})}));
}

// An update's hand-over: the page stays to hear whether the new version started, its streams end.
TEST(PageCalls, EndingThePagesStreamsLeavesItsAnswersAndItsLaterStreams) {
  Fixture f;
  f.send("p.1", "stream");
  f.send("p.2", "install");
  const CallingPage stream = f.held[0].page;
  f.calls.end_streams();
  EXPECT_TRUE(stream.ended->load());
  EXPECT_TRUE(f.calls.for_this_page(stream.generation));
  f.held[1].respond(CommandOutcome::failure("下载安装失败: x"));
  f.run_main_loop();
  EXPECT_EQ(f.scripts, (std::vector<std::string>{
                           answers_script({{f.calls.page(), "p.2", R"({"ok":false,"error":"下载安装失败: x"})"}})}));
  f.send("p.3", "stream");
  EXPECT_FALSE(f.held[2].page.ended->load());
}

TEST(PageCalls, AMessageWithoutAnIdIsDropped) {
  Fixture f;
  for (const std::string message : {R"({"token":"tok","cmd":"a"})", "\n{\"token\":\"tok\",\"cmd\":\"a\"}", ""}) {
    f.calls.receive(message, f.page, f.router);
  }
  f.run_main_loop();
  EXPECT_TRUE(f.held.empty());
  EXPECT_TRUE(f.scripts.empty());
}

}  // namespace
}  // namespace quelt::platform
