#include <gtest/gtest.h>

#include <glib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "platform/event_plugin.hpp"
#include "platform/main_queue.hpp"

namespace quelt::platform {
namespace {

// Records what leaves the queue: "T<n>" for tasks, one "B<size>" per flushed batch.
struct Recorder {
  std::vector<std::string> log;
  std::vector<PageEvent> events;
  std::atomic<int> wakes{0};
  MainQueue queue{[this] { ++wakes; }, [this](std::vector<PageEvent>&& b) {
                    log.push_back("B" + std::to_string(b.size()));
                    for (auto& e : b) events.push_back(std::move(e));
                  }};
};

TEST(MainQueue, EventsLeaveInOneBatchPerDrainAndNeverOvertakeAnswers) {
  Recorder r;
  r.queue.post_event("a", "1");
  r.queue.post_event("a", "2");
  r.queue.post([&] { r.log.push_back("T1"); });
  r.queue.post_event("b", "3");
  r.queue.post_event("b", "4");
  EXPECT_EQ(r.wakes, 1);  // one wake-up until the queue is drained
  r.queue.drain();
  EXPECT_EQ(r.log, (std::vector<std::string>{"B2", "T1", "B2"}));
  r.queue.drain();  // nothing left
  EXPECT_EQ(r.log.size(), 3u);
  r.queue.post_event("c", "5");
  EXPECT_EQ(r.wakes, 2);
}

// Paced: a stream's events leave at most once per interval, the first at once; an answer never waits and takes
// the waiting events along, in order.
TEST(MainQueue, PacedEventsLeaveOncePerIntervalAndAnswersNeverWait) {
  using namespace std::chrono_literals;
  MainQueue::Clock::time_point now{};
  std::vector<std::string> log;
  int wakes = 0;
  std::vector<std::chrono::milliseconds> defers;
  MainQueue queue{[&] { ++wakes; },
                  [&](std::vector<PageEvent>&& b) {
                    std::string batch = "B";
                    for (auto& e : b) batch += e.payload_json;
                    log.push_back(batch);
                  },
                  MainQueue::kBatchBytes,
                  MainQueue::Pacing{.interval = 16ms,
                                    .defer = [&](std::chrono::milliseconds d) { defers.push_back(d); },
                                    .now = [&] { return now; }}};
  queue.post_event("e", "1");
  EXPECT_EQ(wakes, 1);  // the first event of a quiet queue goes at once
  queue.drain();
  now += 4ms;
  queue.post_event("e", "2");
  now += 2ms;
  queue.post_event("e", "3");
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(defers, (std::vector<std::chrono::milliseconds>{12ms}));  // one deferred drain for the rest of the interval
  now += 10ms;
  queue.drain();
  EXPECT_EQ(log, (std::vector<std::string>{"B1", "B23"}));

  now += 1ms;
  queue.post_event("e", "4");
  EXPECT_EQ(defers.size(), 2u);
  queue.post([&] { log.push_back("T"); });  // an answer wakes the queue at once
  EXPECT_EQ(wakes, 2);
  queue.post_event("e", "5");
  queue.drain();
  EXPECT_EQ(log, (std::vector<std::string>{"B1", "B23", "B4", "T", "B5"}));
  queue.drain();  // the deferred drain that comes late finds nothing
  EXPECT_EQ(log.size(), 5u);

  now += 16ms;
  queue.post_event("e", "6");  // a whole interval after the last batch: at once again
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(defers.size(), 2u);
}

// A fast stream's backlog: the drain hands it over in batches of bounded size, in order, and never one event per
// script; an event larger than the bound goes alone, and an answer still closes the batch before it.
TEST(MainQueue, BoundsEachBatchByPayloadBytes) {
  std::vector<std::vector<size_t>> batches;  // payload sizes per flushed batch
  MainQueue queue{[] {}, [&](std::vector<PageEvent>&& b) {
                    batches.emplace_back();
                    for (auto& e : b) batches.back().push_back(e.payload_json.size());
                  }};
  const size_t piece = 60 * 1024;
  for (int i = 0; i < 40; ++i) queue.post_event("sse_chunk", std::string(piece, 'x'));
  queue.post_event("sse_chunk", std::string(MainQueue::kBatchBytes + 1, 'y'));
  queue.post_event("sse_chunk", "1");
  queue.post([] {});
  queue.post_event("sse_end", "2");
  queue.drain();
  size_t events = 0;
  for (size_t k = 0; k < batches.size(); ++k) {
    size_t bytes = 0;
    for (auto size : batches[k]) bytes += size + std::string("sse_chunk").size();
    events += batches[k].size();
    if (batches[k].size() > 1) EXPECT_LE(bytes, MainQueue::kBatchBytes) << "batch " << k;
  }
  EXPECT_EQ(events, 43u);
  // 40 pieces of 60 KiB: four to a batch; then the large one alone, the small one, and the one after the answer.
  ASSERT_EQ(batches.size(), 13u);
  EXPECT_EQ(batches[0].size(), 4u);
  EXPECT_EQ(batches[10], (std::vector<size_t>{MainQueue::kBatchBytes + 1}));
  EXPECT_EQ(batches[11], (std::vector<size_t>{1}));
  EXPECT_EQ(batches[12], (std::vector<size_t>{1}));
}

TEST(MainQueue, KeepsEachThreadsOrderAndLosesNothing) {
  Recorder r;
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) r.queue.post_event(std::to_string(t), std::to_string(i));
    });
  std::atomic<bool> done{false};
  std::thread joiner([&] {
    for (auto& th : threads) th.join();
    done = true;
  });
  while (!done) r.queue.drain();  // drains race the producers
  joiner.join();
  r.queue.drain();
  ASSERT_EQ(r.events.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& e : r.events) {
    int t = std::stoi(e.event);
    ASSERT_EQ(std::stoi(e.payload_json), next[t]++);
  }
}

// A window that keeps painting (a source always ready at the redraw priority) must not hold back what a worker
// posts: the answer is handed over within a few turns of the main loop.
TEST(ScheduleDrain, AnswersGetThroughWhileTheWindowKeepsPainting) {
  GMainContext* context = g_main_context_default();
  constexpr int redraw_priority = G_PRIORITY_HIGH_IDLE + 20;
  int frames = 0;
  const guint painter = g_idle_add_full(
      redraw_priority,
      [](gpointer count) -> gboolean {
        ++*static_cast<int*>(count);
        return G_SOURCE_CONTINUE;
      },
      &frames, nullptr);
  std::atomic<bool> answered{false};
  MainQueue* self = nullptr;
  MainQueue queue([&] { schedule_drain(*self); }, [](std::vector<PageEvent>&&) {});
  self = &queue;
  std::thread worker([&] { queue.post([&] { answered = true; }); });
  worker.join();
  for (int turn = 0; turn < 100 && !answered; ++turn) g_main_context_iteration(context, FALSE);
  g_source_remove(painter);
  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_TRUE(answered);
  EXPECT_LT(frames, 100);
}

TEST(EventsScript, QuotesNamesAndPassesPayloadsThrough) {
  std::string s = events_script({{"sse_chunk", R"({"chunk":"a\"b"})"}, {"we\"ird</script>", ""}});
  EXPECT_EQ(s, R"(window.__QUELT_EVENTS__&&window.__QUELT_EVENTS__([["sse_chunk",{"chunk":"a\"b"}],)"
               R"(["we\"ird</script>",null]]);)");
}

// The main thread trusts payloads as written: a batch is filtered by listener only, so a payload costs the main
// thread no parsing, whatever its size.
TEST(EventPlugin, PassesListenedEventsOnInOrderWithoutReadingTheirPayloads) {
  struct NullSink final : EventSink {
    void emit(std::string, std::string) override {}
  } sink;
  EventPlugin events(sink);
  Respond ignore = [](CommandOutcome) {};
  events.handle("listen", {{"event", "sse_chunk"}, {"handler", 1}}, ignore);
  events.handle("listen", {{"event", "sse_end"}, {"handler", 2}}, ignore);
  const std::string big(1 << 20, 'x');
  auto wanted = events.listened({{"sse_chunk", "{\"chunk\":\"" + big + "\"}"},
                                 {"update_available", "{}"},
                                 {"sse_chunk", "not parsed here"},
                                 {"sse_end", "{\"ok\":true}"}});
  ASSERT_EQ(wanted.size(), 3u);
  EXPECT_EQ(wanted[0].payload_json.size(), big.size() + 12);
  EXPECT_EQ(wanted[1].payload_json, "not parsed here");
  EXPECT_EQ(wanted[2].event, "sse_end");
}

}  // namespace
}  // namespace quelt::platform
