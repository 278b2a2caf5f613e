#include <gtest/gtest.h>

#include <glib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string_view>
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
  EXPECT_EQ(r.log, (std::vector<std::string>{"B2", "T1"}));
  EXPECT_EQ(r.wakes, 2);  // one batch per drain: the rest asks for the next
  r.queue.drain();
  EXPECT_EQ(r.log, (std::vector<std::string>{"B2", "T1", "B2"}));
  r.queue.drain();  // nothing left
  EXPECT_EQ(r.log.size(), 3u);
  r.queue.post_event("c", "5");
  EXPECT_EQ(r.wakes, 3);
}

// A paced queue whose page reports each batch done when the test says so: a fake clock, the drains it asked for,
// and one "B<payloads>" or "T" per thing that left, in order.
struct Paced {
  MainQueue::Clock::time_point now{};
  std::vector<std::string> log;
  int wakes = 0;
  std::vector<std::chrono::milliseconds> defers;
  std::vector<std::function<void()>> dones;  // one per batch handed to the page
  MainQueue queue{[this] { ++wakes; },
                  [this](std::vector<PageEvent>&& b, std::function<void()> done) {
                    std::string batch = "B";
                    for (auto& e : b) batch += e.payload_json;
                    log.push_back(batch);
                    dones.push_back(std::move(done));
                  },
                  4,  // bytes: an event "e" with a one-digit payload is 2, so two to a batch
                  MainQueue::Pacing{.interval = std::chrono::milliseconds(16),
                                    .defer = [this](std::chrono::milliseconds d) { defers.push_back(d); },
                                    .now = [this] { return now; },
                                    .page_timeout = std::chrono::milliseconds(1000)}};
  void events(std::string_view payloads) {
    for (char c : payloads) queue.post_event("e", std::string(1, c));
  }
  void answer(std::string name) {
    queue.post([this, name] { log.push_back(name); });
  }
};

using namespace std::chrono_literals;
using Log = std::vector<std::string>;
using Delays = std::vector<std::chrono::milliseconds>;

// Paced: a stream's events leave at most once per interval, the first at once.
TEST(MainQueue, PacedEventsLeaveOncePerInterval) {
  Paced p;
  p.events("1");
  EXPECT_EQ(p.wakes, 1);  // the first event of a quiet queue goes at once
  p.queue.drain();
  p.dones.back()();
  p.now += 4ms;
  p.events("2");
  p.now += 2ms;
  p.events("3");
  EXPECT_EQ(p.wakes, 1);
  EXPECT_EQ(p.defers, Delays{12ms});  // one deferred drain for the rest of the interval
  p.now += 10ms;
  p.queue.drain();
  EXPECT_EQ(p.log, (Log{"B1", "B23"}));
  p.dones.back()();
  p.queue.drain();  // a deferred drain that comes late finds nothing
  EXPECT_EQ(p.log.size(), 2u);

  p.now += 16ms;
  p.events("4");  // a whole interval after the last batch: at once again
  EXPECT_EQ(p.wakes, 2);
  EXPECT_EQ(p.defers.size(), 1u);
}

// A backlog leaves one batch per drain, each only once the page has run the one before and the interval has
// passed since it left; whichever comes last asks for the next drain.
TEST(MainQueue, PacedBacklogLeavesOneBatchPerDrainAfterThePageIsDone) {
  Paced p;
  p.events("123456");
  p.queue.drain();
  EXPECT_EQ(p.log, Log{"B12"});
  EXPECT_EQ(p.defers, Delays{1000ms});  // only the page timeout: the page's report brings the next drain

  p.now += 20ms;  // the interval has passed, the page has not answered
  p.queue.drain();
  EXPECT_EQ(p.log, Log{"B12"});

  p.dones.back()();  // done after the interval: the next drain at once
  EXPECT_EQ(p.wakes, 2);
  p.queue.drain();
  EXPECT_EQ(p.log, (Log{"B12", "B34"}));

  p.now += 5ms;
  p.dones.back()();  // done within the interval: the next drain for the rest of it
  EXPECT_EQ(p.defers, (Delays{1000ms, 1000ms, 11ms}));
  p.now += 11ms;
  p.queue.drain();
  p.dones.back()();
  EXPECT_EQ(p.log, (Log{"B12", "B34", "B56"}));
  EXPECT_EQ(p.wakes, 2);
  EXPECT_EQ(p.defers.size(), 3u);  // nothing left: no drain asked for
}

// A page that never reports (reloaded, its process gone) holds the queue back for the timeout only; the lost
// report, coming late, must not release the batch sent since.
TEST(MainQueue, PacedQueueGoesOnAfterALostReport) {
  Paced p;
  p.events("1");
  p.queue.drain();
  p.events("23");
  EXPECT_EQ(p.defers, Delays{1000ms});
  p.now += 999ms;
  p.queue.drain();
  EXPECT_EQ(p.log, Log{"B1"});
  p.now += 1ms;
  p.queue.drain();
  EXPECT_EQ(p.log, (Log{"B1", "B23"}));

  p.events("4");
  p.dones[0]();  // the first batch's report, too late
  EXPECT_EQ(p.defers, (Delays{1000ms, 1000ms}));
  p.now += 16ms;
  p.queue.drain();
  EXPECT_EQ(p.log, (Log{"B1", "B23"}));
  p.dones[1]();
  p.queue.drain();
  EXPECT_EQ(p.log, (Log{"B1", "B23", "B4"}));
}

// An answer never overtakes an event. Right behind a batch it takes that batch along at once, the page busy or
// not; behind a larger backlog it waits its turn, so it cannot hand the page the whole backlog in one go.
TEST(MainQueue, PacedAnswersKeepOrderAndTakeOnlyTheBatchBeforeThemAlong) {
  Paced p;
  p.events("1");
  p.queue.drain();
  p.now += 1ms;
  p.events("2");
  p.answer("T1");
  EXPECT_EQ(p.wakes, 2);  // at once, the page still busy with "1"
  p.queue.drain();
  EXPECT_EQ(p.log, (Log{"B1", "B2", "T1"}));

  p.events("345");
  p.answer("T2");
  p.events("6");
  EXPECT_EQ(p.wakes, 3);
  p.queue.drain();
  EXPECT_EQ(p.log, (Log{"B1", "B2", "T1"}));  // behind two batches: it waits
  p.dones.back()();
  p.now += 16ms;
  p.queue.drain();
  EXPECT_EQ(p.log, (Log{"B1", "B2", "T1", "B34"}));
  p.queue.drain();  // the page busy with "34", but the answer is right behind "5"
  EXPECT_EQ(p.log, (Log{"B1", "B2", "T1", "B34", "B5", "T2"}));
  p.dones.back()();
  p.now += 16ms;
  p.queue.drain();
  EXPECT_EQ(p.log, (Log{"B1", "B2", "T1", "B34", "B5", "T2", "B6"}));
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
  for (int i = 0; i < 20; ++i) queue.drain();  // one batch per drain
  size_t events = 0;
  for (size_t k = 0; k < batches.size(); ++k) {
    size_t bytes = 0;
    for (auto size : batches[k]) bytes += size + std::string("sse_chunk").size();
    events += batches[k].size();
    if (batches[k].size() > 1) {
      EXPECT_LE(bytes, MainQueue::kBatchBytes) << "batch " << k;
    }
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
  // One batch per drain: the rest of the backlog takes a few more.
  for (int i = 0; i < 100 && r.events.size() < static_cast<size_t>(kThreads * kEach); ++i) r.queue.drain();
  ASSERT_EQ(r.events.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& e : r.events) {
    int t = std::stoi(e.event);
    ASSERT_EQ(std::stoi(e.payload_json), next[t]++);
  }
}

// Whether `check` holds within `limit` (polled): a producer that never wakes fails the test instead of hanging it.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Whether `work` ends within `limit`, run on a thread of its own that is left behind if it does not.
bool ends_within(std::function<void()> work, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::packaged_task<void()> task(std::move(work));
  auto ended = task.get_future();
  std::thread(std::move(task)).detach();
  return ended.wait_for(limit) == std::future_status::ready;
}

// A paced queue of tiny batches (two 2-byte events each, so more than eight events are over the bound) whose page
// reports each batch when the test says so, on a fake clock; and a worker that posts events "a", "b", … as a
// stream's reader does, waiting for room after each.
struct Reader {
  std::atomic<std::int64_t> now_ms{0};
  std::vector<std::string> log;  // main thread only, as drains are
  std::vector<std::function<void()>> dones;
  std::unique_ptr<MainQueue> queue = std::make_unique<MainQueue>(
      [] {},
      [this](std::vector<PageEvent>&& b, std::function<void()> done) {
        std::string batch = "B";
        for (auto& e : b) batch += e.payload_json;
        log.push_back(batch);
        dones.push_back(std::move(done));
      },
      4,
      MainQueue::Pacing{.interval = std::chrono::milliseconds(16),
                        .defer = [](std::chrono::milliseconds) {},
                        .now = [this] { return MainQueue::Clock::time_point(std::chrono::milliseconds(now_ms.load())); },
                        .page_timeout = std::chrono::milliseconds(1000)});
  std::atomic<int> posted{0};
  std::atomic<bool> finished{false};
  std::thread worker;

  void read(int count) {
    worker = std::thread([this, count] {
      for (int i = 0; i < count && queue; ++i) {  // a queue destroyed meanwhile ends it
        queue->post_event("e", std::string(1, static_cast<char>('a' + i % 26)));
        ++posted;
        queue->wait_for_room();
      }
      finished = true;
    });
  }
  // The page ran the last batch and the interval passed: the next drain hands over the next batch.
  void page_ready() {
    if (!dones.empty()) dones.back()();
    now_ms += 16;
  }
  // Whether the worker stays at `count` events posted, waiting.
  bool holds_at(int count) {
    if (!eventually([&] { return posted == count && queue->waiting() == 1; })) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return posted == count;
  }
  // A queue whose destruction never ended: the threads stuck in it are left behind rather than joined.
  void abandon() {
    queue.release();
    worker.detach();
  }
  ~Reader() {
    if (queue) queue->close();
    if (worker.joinable()) worker.join();
  }
};

// Above the bound the reader waits; a drain that brings the backlog down lets it go on. What the page receives,
// batch by batch, is what it received without the wait.
TEST(MainQueueRoom, AReaderWaitsAboveTheBoundAndGoesOnBelowIt) {
  Reader r;
  r.read(20);
  EXPECT_TRUE(r.holds_at(9));  // 18 bytes: over the 16 of four batches
  r.queue->drain();            // "ab" leaves: 14 bytes
  EXPECT_TRUE(r.holds_at(11));
  r.queue->drain();  // the page has not run "ab" yet: nothing leaves, the reader still waits
  EXPECT_TRUE(r.holds_at(11));
  while (r.log.size() < 10) {
    r.page_ready();
    r.queue->drain();
    // Refilled to just over the bound (or to its end) before the next drain, so each drain finds a whole batch.
    const int refilled = std::min(20, static_cast<int>(r.log.size()) * 2 + 9);
    ASSERT_TRUE(eventually([&] { return r.posted == refilled && (r.queue->waiting() == 1 || r.finished); }));
  }
  EXPECT_EQ(r.log, (Log{"Bab", "Bcd", "Bef", "Bgh", "Bij", "Bkl", "Bmn", "Bop", "Bqr", "Bst"}));
}

// A stopped or reloaded page may never report its batch again: the page timeout lets the drains, and with them
// the waiting reader, go on.
TEST(MainQueueRoom, APageThatNoLongerReportsHoldsAReaderOnlyForThePageTimeout) {
  Reader r;
  r.read(20);
  ASSERT_TRUE(r.holds_at(9));
  r.queue->drain();
  ASSERT_TRUE(r.holds_at(11));
  r.now_ms += 999;
  r.queue->drain();
  EXPECT_TRUE(r.holds_at(11));
  r.now_ms += 1;
  r.queue->drain();
  EXPECT_TRUE(r.holds_at(13));
  EXPECT_EQ(r.log, (Log{"Bab", "Bcd"}));
}

// Closing the queue, or destroying it, ends a wait at once and every later one; the thread that drains never
// waits, whatever the backlog.
TEST(MainQueueRoom, CloseAndDestructionEndAWaitAndTheDrainingThreadNeverWaits) {
  for (const bool destroy : {false, true}) {
    Reader r;
    r.read(20);
    ASSERT_TRUE(r.holds_at(9)) << destroy;
    MainQueue* queue = r.queue.get();
    if (!ends_within([&r, queue, destroy] {
          if (destroy) r.queue.reset();
          else queue->close();
        })) {
      r.abandon();
      FAIL() << (destroy ? "destroying" : "closing") << " the queue never ended";
    }
    EXPECT_TRUE(eventually([&] { return r.finished.load(); })) << destroy;
    if (!destroy) {
      EXPECT_EQ(r.posted, 20);  // the later waits end at once too
    }
  }

  Reader r;
  for (int i = 0; i < 12; ++i) r.queue->post_event("e", "x");
  // 20 bytes left after the drain; the thread that drains must not wait for what only it could drain.
  EXPECT_TRUE(ends_within([&] {
    r.queue->drain();
    r.queue->wait_for_room();
  }));
}

// An answer posted while a reader keeps the queue full leaves behind at most the bound's batches and the piece
// over it, however long the stream.
TEST(MainQueueRoom, AnAnswerDuringABacklogLeavesWithinAFewBatches) {
  Reader r;
  r.read(400);
  ASSERT_TRUE(eventually([&] { return r.posted >= 9; }));
  for (int i = 0; i < 10; ++i) {  // the stream runs a while
    r.page_ready();
    r.queue->drain();
  }
  ASSERT_TRUE(eventually([&] { return r.queue->waiting() == 1; }));
  const auto before = r.log.size();
  r.queue->post([&] { r.log.push_back("T"); });
  for (int i = 0; i < 500 && r.log.back() != "T"; ++i) {
    r.page_ready();
    r.queue->drain();
  }
  ASSERT_EQ(r.log.back(), "T");
  EXPECT_LE(r.log.size() - 1 - before, MainQueue::kRoomBatches + 1);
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
