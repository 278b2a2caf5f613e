// Streams 50 MB of server-sent-event text from the loopback server through stream_request into a counting
// event sink, beside a plain libcurl download of the same body from the same server, round by round, and
// prints both rates and the ratio of their medians.
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/client_factory.hpp"
#include "http/stream_command.hpp"
#include "lib/app.hpp"
#include "lib/events.hpp"
#include "state/app_state.hpp"
#include "state/store.hpp"
#include "support/http_server.hpp"

namespace {

using Seconds = std::chrono::duration<double>;

constexpr size_t piece_size = 64 * 1024;
constexpr size_t total_size = 50 * 1000 * 1000;
constexpr int rounds = 7;
// The receive buffer the host's client asks libcurl for; the plain download gets the same, so both sides make
// the same reads.
constexpr long receive_buffer_size = 256 * 1024;

struct CountingSink : quelt::EventSink {
  std::atomic<size_t> events{0}, bytes{0};
  std::atomic<bool> ended{false};
  void emit(std::string event, std::string payload) override {
    ++events;
    bytes += payload.size();
    if (event == "sse_end") ended = true;
  }
};

// One event of the generation stream, with some Chinese so the cutter meets multi-byte characters.
std::string sse_piece() {
  const std::string event = "event: message\ndata: {\"type\":\"text\",\"delta\":\"第一章 风起 the wind rises\"}\n\n";
  std::string piece;
  while (piece.size() + event.size() <= piece_size) piece += event;
  piece.append(piece_size - piece.size(), '\n');
  return piece;
}

size_t count_bytes(char*, size_t size, size_t count, void* user) {
  *static_cast<size_t*>(user) += size * count;
  return size * count;
}

double plain_libcurl(const std::string& url, size_t& received) {
  CURL* easy = curl_easy_init();
  received = 0;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, receive_buffer_size);
  const auto start = std::chrono::steady_clock::now();
  curl_easy_perform(easy);
  const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  curl_easy_cleanup(easy);
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  quelt::test::HttpServer server;
  quelt::test::Script script;
  script.body = {{sse_piece()}};
  script.repeat = total_size / piece_size;
  script.framing = quelt::test::Script::Framing::chunked;
  server.on("/stream", script);
  const double megabytes = static_cast<double>(script.repeat * piece_size) / 1e6;

  char folder[] = "/tmp/quelt-bench-XXXXXX";
  mkdtemp(folder);
  CountingSink sink;
  quelt::StoreRegistry stores{std::filesystem::path(folder)};
  quelt::App app{std::filesystem::path(folder), sink, stores};
  auto state = quelt::init_app_state(app, quelt::build_http_client);
  quelt::apply_server_url(*state, server.url());

  std::printf("body: %.1f MB of server-sent events in %zu pieces of %zu bytes; both sides read with a %ld KiB buffer\n",
              megabytes, script.repeat, piece_size, receive_buffer_size / 1024);
  std::vector<double> plain_times, our_times;
  for (int round = 1; round <= rounds; ++round) {
    size_t received = 0;
    const double plain = plain_libcurl(server.url("/stream"), received);
    plain_times.push_back(plain);

    sink.events = 0;
    sink.ended = false;
    const auto start = std::chrono::steady_clock::now();
    quelt::StreamRequest request;
    request.path = "/stream";
    request.stream_id = "bench";
    quelt::stream_request(app, *state, request, [](quelt::CommandOutcome) {});
    while (!sink.ended) std::this_thread::yield();
    const double ours = Seconds(std::chrono::steady_clock::now() - start).count();
    our_times.push_back(ours);
    std::printf("round %d: libcurl %.0f MB/s (%zu bytes) | stream_request %.0f MB/s, %.0f events/s (%zu events)\n",
                round, megabytes / plain, received, megabytes / ours, static_cast<double>(sink.events) / ours,
                sink.events.load());
  }
  const double plain = median(plain_times), ours = median(our_times);
  std::printf("median of %d rounds: libcurl %.0f MB/s, stream_request %.0f MB/s; ratio %.2f (target at least 0.80)\n",
              rounds, megabytes / plain, megabytes / ours, plain / ours);
  std::filesystem::remove_all(folder);
  return 0;
}
