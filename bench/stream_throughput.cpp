// Stream throughput, end to end: body pieces through the stream reader, the main-thread event queue and the real
// window's bridge into a page listener, for the reader we ship (scan and in-place payload writer) and for the
// plain one (the UTF-8 cutter and the record writer). Two loads:
//   - bytes: 50 MB of server-sent-event text from the loopback server through stream_request, beside a plain
//     libcurl download of the same body with the same receive buffer;
//   - events: 200,000 pieces of about 100 bytes handed to the reader one by one (no network: one piece is one
//     event), for the rate of events the road to the page carries.
// Medians of seven rounds. Run under a display:  xvfb-run -a build/bench/bench_stream_throughput
#include <curl/curl.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/client_factory.hpp"
#include "http/outgoing.hpp"
#include "http/stream_reader.hpp"
#include "http/utf8.hpp"
#include "lib/app.hpp"
#include "lib/events.hpp"
#include "lib/records.hpp"
#include "platform/event_plugin.hpp"
#include "platform/main_queue.hpp"
#include "platform/page_scripts.hpp"
#include "platform/router.hpp"
#include "platform/window.hpp"
#include "platform/bench/bench_window.hpp"
#include "state/app_state.hpp"
#include "state/store.hpp"
#include "support/http_server.hpp"

using namespace quelt;
using namespace quelt::platform;

namespace {

using Seconds = std::chrono::duration<double>;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t piece_size = 64 * 1024;
constexpr size_t total_size = 50 * 1000 * 1000;
constexpr size_t small_events = 200'000;
constexpr int rounds = 7;
// The receive buffer the host's client asks libcurl for; the plain download gets the same.
constexpr long receive_buffer_size = 256 * 1024;

// One event of the generation stream, with some Chinese so the cutter meets multi-byte characters.
const std::string sse_event = "event: message\ndata: {\"type\":\"text\",\"delta\":\"第一章 风起 the wind rises\"}\n\n";

std::string bulk_piece() {
  std::string piece;
  while (piece.size() + sse_event.size() <= piece_size) piece += sse_event;
  piece.append(piece_size - piece.size(), '\n');
  return piece;
}

// The plain reader: the cutter, then the record writer building each payload.
class PlainChunkSender {
 public:
  PlainChunkSender(std::string stream_id, EventSink& events) : id_(std::move(stream_id)), events_(events) {}
  void take(std::string_view piece) {
    std::string text = take_utf8_text(pending_, piece);
    if (!text.empty()) events_.emit("sse_chunk", write_record(SseChunk{id_, std::move(text)}));
  }
  void finish() {
    if (!pending_.empty()) events_.emit("sse_chunk", write_record(SseChunk{id_, finish_utf8_text(pending_)}));
  }

 private:
  std::string id_;
  EventSink& events_;
  std::string pending_;
};

enum class Reader { scan, plain };
const char* name_of(Reader r) { return r == Reader::scan ? "scan writer " : "plain writer"; }

void end_stream(EventSink& sink) { sink.emit("sse_end", write_record(SseEnd{"bench", true, std::nullopt})); }

// Streams the loopback body through the reader into `sink`.
void stream_bytes(Reader reader, const HttpClient& client, const OutgoingRequest& request, EventSink& sink) {
  if (reader == Reader::scan) return run_stream(client, request, "bench", sink, [](CommandOutcome) {});
  PlainChunkSender chunks("bench", sink);
  client.execute(request, {[](const ResponseHead&) {}, [&](std::string_view piece) { chunks.take(piece); }});
  chunks.finish();
  end_stream(sink);
}

// Hands `count` small pieces to the reader one by one.
void stream_events(Reader reader, const std::vector<std::string>& pieces, EventSink& sink) {
  auto feed = [&](auto& chunks) {
    for (const auto& piece : pieces) chunks.take(piece);
    chunks.finish();
  };
  if (reader == Reader::scan) {
    ChunkSender chunks("bench", sink);
    feed(chunks);
  } else {
    PlainChunkSender chunks("bench", sink);
    feed(chunks);
  }
  end_stream(sink);
}

size_t count_bytes(char*, size_t size, size_t count, void* user) {
  *static_cast<size_t*>(user) += size * count;
  return size * count;
}

double plain_libcurl(const std::string& url) {
  CURL* easy = curl_easy_init();
  size_t received = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_size);
  const auto start = SteadyClock::now();
  curl_easy_perform(easy);
  const double seconds = Seconds(SteadyClock::now() - start).count();
  curl_easy_cleanup(easy);
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The page counts what its listener receives and reports at each stream's end.
const char* kPage = R"html(<!doctype html><meta charset="utf-8"><body>bench<script>
const ipc = window.__QUELT_IPC__;
let events = 0, chars = 0;
Promise.all([
  ipc.listen("sse_chunk", (e) => { events++; chars += e.payload.chunk.length; }),
  ipc.listen("sse_end", () => { ipc.invoke("bench_done", { events, chars }); events = 0; chars = 0; }),
]).then(() => ipc.invoke("bench_ready", {}));
</script>)html";

// Where the events go: the page through the queue, or a counter at the reader's side.
struct SwitchSink final : EventSink {
  MainQueue* queue = nullptr;
  bool to_page = true;
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;
  size_t events = 0;
  void emit(std::string event, std::string payload) override {
    if (to_page) return queue->post_event(std::move(event), std::move(payload));
    if (event == "sse_chunk") {
      ++events;
      return;
    }
    std::lock_guard lock(mutex);
    ended = true;
    done.notify_all();
  }
  // Waits for the end of the current stream (reported by the page, or seen here).
  size_t wait_end() {
    std::unique_lock lock(mutex);
    done.wait(lock, [this] { return ended; });
    ended = false;
    return std::exchange(events, 0);
  }
  void page_done(size_t page_events) {
    std::lock_guard lock(mutex);
    events = page_events;
    ended = true;
    done.notify_all();
  }
};

struct Figures {
  std::vector<double> seconds;
  size_t events = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display (run under xvfb-run -a)\n");
    return 1;
  }
  test::HttpServer server;
  test::Script script;
  script.body = {{bulk_piece()}};
  script.repeat = total_size / piece_size;
  script.framing = test::Script::Framing::chunked;
  server.on("/stream", script);
  const double megabytes = static_cast<double>(script.repeat * piece_size) / 1e6;

  std::vector<std::string> pieces;
  for (size_t i = 0; i < small_events; ++i) pieces.push_back(sse_event.substr(0, 90 + i % 20));
  const double small_megabytes = [&] {
    size_t n = 0;
    for (const auto& p : pieces) n += p.size();
    return static_cast<double>(n) / 1e6;
  }();

  const auto folder = std::filesystem::path(mkdtemp(std::string("/tmp/quelt-bench-XXXXXX").data()));
  SwitchSink sink;
  StoreRegistry stores{folder};
  App app{folder, sink, stores};
  auto state = init_app_state(app, build_http_client);
  apply_server_url(*state, server.url());
  auto request = build_outgoing(server.url(), "GET", "/stream", std::nullopt, std::nullopt, std::chrono::minutes(5));
  if (!request) {
    std::fprintf(stderr, "request: %s\n", request.error().c_str());
    return 1;
  }

  EventPlugin events(sink);
  std::unique_ptr<Window> window;
  std::unique_ptr<PageCalls> calls;
  MainQueue queue(
      [&] {
        g_idle_add([](gpointer q) -> gboolean { static_cast<MainQueue*>(q)->drain(); return G_SOURCE_REMOVE; },
                   &queue);
      },
      // As the app does: only what the page listens to crosses, payloads as written.
      [&](std::vector<PageEvent>&& batch) {
        calls->flush();
        auto wanted = events.listened(std::move(batch));
        if (!wanted.empty()) window->evaluate_script(events_script(wanted));
      });
  sink.queue = &queue;
  calls = std::make_unique<PageCalls>(
      queue, [&](const std::string& script) { window->evaluate_script(script); },
      [&] { bench::flush_answers_soon(*calls); });

  std::thread driver;
  auto run_all = [&] {
    std::printf("bytes: %.1f MB of server-sent events in %zu pieces of %zu bytes, %ld KiB receive buffer\n",
                megabytes, script.repeat, piece_size, receive_buffer_size / 1024);
    std::printf("events: %zu pieces of 90-109 bytes (%.1f MB) handed to the reader one by one\n", small_events,
                small_megabytes);
    std::vector<double> plain_times;
    Figures bytes[2][2], evs[2][2];  // [reader][to_page]
    for (int round = 1; round <= rounds; ++round) {
      plain_times.push_back(plain_libcurl(server.url("/stream")));
      for (Reader reader : {Reader::scan, Reader::plain}) {
        for (bool to_page : {false, true}) {
          sink.to_page = to_page;
          auto& b = bytes[static_cast<int>(reader)][to_page];
          auto start = SteadyClock::now();
          stream_bytes(reader, *read_http_client(*state), *request, sink);
          b.events = sink.wait_end();
          b.seconds.push_back(Seconds(SteadyClock::now() - start).count());

          auto& e = evs[static_cast<int>(reader)][to_page];
          start = SteadyClock::now();
          stream_events(reader, pieces, sink);
          e.events = sink.wait_end();
          e.seconds.push_back(Seconds(SteadyClock::now() - start).count());
        }
      }
      std::printf("round %d done\n", round);
      std::fflush(stdout);
    }
    const double plain = median(plain_times);
    std::printf("\nmedians of %d rounds (plain libcurl download: %.0f MB/s)\n", rounds, megabytes / plain);
    std::printf("%-13s %-10s %12s %10s %14s %12s\n", "reader", "to", "bytes MB/s", "x libcurl", "events/s",
                "(events)");
    bool plain_holds = true;
    for (Reader reader : {Reader::scan, Reader::plain}) {
      for (bool to_page : {false, true}) {
        const auto& b = bytes[static_cast<int>(reader)][to_page];
        const auto& e = evs[static_cast<int>(reader)][to_page];
        const double bs = median(b.seconds), es = median(e.seconds);
        const double ratio = plain / bs, rate = static_cast<double>(e.events) / es;
        std::printf("%-13s %-10s %12.0f %10.2f %14.0f %12zu\n", name_of(reader), to_page ? "the page" : "the reader",
                    megabytes / bs, ratio, rate, e.events);
        if (reader == Reader::plain && to_page) plain_holds = ratio >= 0.5 && rate >= 100'000;
      }
    }
    std::printf("\nthe plain writer %s 100,000 events/s and 0.5x libcurl's bytes/s through to the page\n",
                plain_holds ? "holds" : "does not hold");
    std::fflush(stdout);
    queue.post([] { gtk_main_quit(); });
  };

  const AccessAuthority authority(permissions::build_manifests(), permissions::build_access_tables());
  Router router("bench-token", authority, {&events}, [&](CommandCall call) {
    if (call.name == "bench_ready") {
      call.respond(CommandOutcome::null());
      if (!driver.joinable()) driver = std::thread(run_all);
      return true;
    }
    if (call.name == "bench_done") {
      sink.page_done(call.args.value("events", size_t{0}));
      call.respond(CommandOutcome::null());
      return true;
    }
    return false;
  });

  auto page = bench::brotli(kPage);
  std::vector<EmbeddedAsset> assets{{"/index.html", page}};
  window = std::make_unique<Window>(bench::small_window_options(folder, assets, "/"), bench::queued_hooks(router, *calls));
  gtk_main();
  if (driver.joinable()) driver.join();
  std::filesystem::remove_all(folder);
  std::fflush(stdout);
  std::_Exit(0);
}
