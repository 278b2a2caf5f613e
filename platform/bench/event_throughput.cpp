// Event throughput from a worker thread to a page handler through the real window: 100,000 small events
// batched through the main-thread queue, checked for loss and order in the page. Run under a display:
//   xvfb-run -a build/bench_event_throughput [count]
#include <chrono>
#include <thread>

#include "bench_window.hpp"
#include "lib/events.hpp"
#include "platform/main_queue.hpp"

using namespace quelt;
using namespace quelt::platform;

namespace {

// Emits may come from the worker thread; they go into the main-thread queue, so `queue` must be
// set before the first emit.
struct QueueSink final : EventSink {
  MainQueue* queue = nullptr;
  void emit(std::string e, std::string p) override { queue->post_event(std::move(e), std::move(p)); }
};

// The page registers its listener before sending bench_ready, so no tick is sent before it can be
// heard. Each tick must carry the previous n plus one, and every gap or reordering counts once in
// `bad`.
const char* kPage = R"html(<!doctype html><meta charset="utf-8"><body>bench<script>
const ipc = window.__QUELT_IPC__;
let expected = 0, bad = 0;
ipc.listen("tick", (e) => {
  if (e.payload.n !== expected) bad++;
  expected = e.payload.n + 1;
  if (e.payload.last) ipc.invoke("bench_report", { received: e.payload.n + 1, bad });
}).then(() => ipc.invoke("bench_ready", {}));
</script>)html";

}  // namespace

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::atol(argv[1]) : 100000;
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display (run under xvfb-run)\n");
    return 1;
  }
  auto page = bench::brotli(kPage);
  std::vector<EmbeddedAsset> assets{{"/index.html", page}};
  const auto data = bench::temp_data_dir();

  QueueSink sink;
  EventPlugin events(sink);
  std::unique_ptr<Window> window;
  std::unique_ptr<PageCalls> calls;
  long drains = 0;
  // Both lambdas use `calls` and `window` by reference. Both are created before gtk_main, so they
  // exist before any drain runs.
  MainQueue queue([&] { schedule_drain(queue); },
                  [&](std::vector<PageEvent>&& batch) {
                    // Pending answers go out first, so replies stay ahead of the events queued
                    // after them.
                    calls->flush();
                    std::vector<PageEvent> wanted;
                    for (auto& e : batch)
                      if (events.has_listener(e.event)) wanted.push_back(std::move(e));
                    ++drains;
                    if (!wanted.empty()) window->evaluate_script(events_script(wanted));
                  });
  // Set before the worker thread exists.
  sink.queue = &queue;
  calls = std::make_unique<PageCalls>(
      queue, [&](const std::string& script) { window->evaluate_script(script); },
      [&] { bench::flush_answers_soon(*calls); });
  const AccessAuthority authority(permissions::build_manifests(), permissions::build_access_tables());
  std::chrono::steady_clock::time_point start;
  std::thread worker;
  Router router("bench-token", authority, {&events}, [&](CommandCall call) {
    if (call.name == "bench_ready") {
      call.respond(CommandOutcome::null());
      // Timing starts after the ready answer is queued, so it covers emitting through to the
      // page's report.
      start = std::chrono::steady_clock::now();
      worker = std::thread([&sink, count] {
        for (long n = 0; n < count; ++n)
          sink.emit("tick", "{\"n\":" + std::to_string(n) + (n + 1 == count ? ",\"last\":true}" : "}"));
      });
      return true;
    }
    if (call.name == "bench_report") {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      // The defaults show a missing field: a received count of 0, or -1 for bad.
      const long received = call.args.value("received", 0L), bad = call.args.value("bad", -1L);
      std::printf("events sent:      %ld\n", count);
      std::printf("events received:  %ld (out of order or lost: %ld)\n", received, bad);
      std::printf("elapsed:          %.3f s in %ld script evaluations\n", secs, drains);
      // Counts only the events the page saw, over the whole run's wall time.
      std::printf("throughput:       %.0f events/s (target >= 100000)\n", received / secs);
      call.respond(CommandOutcome::null());
      gtk_main_quit();
      return true;
    }
    return false;
  });

  window = std::make_unique<Window>(bench::small_window_options(data, assets, "/index.html"), bench::queued_hooks(router, *calls));
  gtk_main();
  // The worker may still be running if the loop ends early, so it is joined before teardown.
  if (worker.joinable()) worker.join();
  std::filesystem::remove_all(data);
  // std::_Exit does not flush stdio, so the report is flushed first.
  std::fflush(stdout);
  std::_Exit(0);
}
