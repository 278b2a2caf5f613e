/*
 * Tests how an HTTP response body reaches the page as sse_chunk events followed by one sse_end
 * event. stream_request answers the call with null once the head arrives, or with an error when
 * sending fails. run_stream reads the body piece by piece, cuts it at UTF-8 character boundaries
 * and emits each piece as an SseChunk record through the event sink. It finishes with success or
 * an error text. Other tests cover cookies saved from the answer, a page that ends mid-stream,
 * waits for room in the sink, and the scan and writers behind the chunk payloads, which must match
 * write_record byte for byte.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "http/outgoing.hpp"
#include "http/stream_command.hpp"
#include "http/stream_reader.hpp"
#include "lib/records.hpp"
#include "support/http_host.hpp"
#include "support/socket_io.hpp"

namespace quelt {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::BodyPiece;
using test::HttpHost;
using test::Script;
using Events = std::vector<std::pair<std::string, std::string>>;

// The replacement character's bytes, expected where the reader meets an invalid byte or a
// character cut off by the normal end of the body.
const std::string fffd = "\xEF\xBF\xBD";

// Sets only path, method and stream id; every other member keeps its default. POST is the default
// method, and a later test checks that it arrives.
StreamRequest stream(std::string path, std::string id = "s1", std::string method = "POST") {
  StreamRequest r;
  r.path = std::move(path);
  r.method = std::move(method);
  r.stream_id = std::move(id);
  return r;
}

// The expected event for one chunk. Its payload is made by write_record itself, so events are
// compared against the record writer's exact output.
std::pair<std::string, std::string> chunk(const std::string& text, const std::string& id = "s1") {
  return {"sse_chunk", write_record(SseChunk{id, text})};
}
// The expected end event: ok is true exactly when no error text is given. For example,
// sse_end(std::nullopt) yields {"stream_id":"s1","ok":true}.
std::pair<std::string, std::string> sse_end(std::optional<std::string> error, const std::string& id = "s1") {
  return {"sse_end", write_record(SseEnd{id, !error, std::move(error)})};
}

// stream_request runs on this thread and returns only after the stream ends, so host.events() then
// holds every event.
CommandOutcome call(HttpHost& host, StreamRequest request) {
  testing::Answer answer;
  stream_request(host.app(), *host.state, std::move(request), answer.respond());
  // Exactly one answer per call, whether the call succeeds or fails.
  EXPECT_EQ(answer.count(), 1u);
  return answer.wait();
}

// Pieces a few milliseconds apart, so each arrives as a read of its own.
std::vector<BodyPiece> spaced(std::vector<std::string> pieces) {
  std::vector<BodyPiece> out;
  // out.empty() is true only for the first piece, so {"a","b","c"} gets delays of 0, 40 and 40 ms.
  for (auto& piece : pieces) out.push_back({std::move(piece), out.empty() ? 0ms : 40ms});
  return out;
}

TEST(StreamRequest, PassesPiecesOnAtCharacterBoundariesThenEnds) {
  // The euro sign's first byte ends the first read, so it is held back and sent with the next
  // piece. A character cut off at the end of the body becomes one replacement chunk of its own
  // before the end event.
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    Events events;
  } cases[] = {
      {"three ascii pieces", {"data: a\n", "data: b\n", "\n"},
       {chunk("data: a\n"), chunk("data: b\n"), chunk("\n"), sse_end(std::nullopt)}},
      {"a euro sign split 1 + 2", {"x\xE2", "\x82\xAC" "y"}, {chunk("x"), chunk("\xE2\x82\xAC" "y"), sse_end(std::nullopt)}},
      {"an invalid byte is replaced and the stream goes on", {"ok\xFF" "a", "b"},
       {chunk("ok" + fffd + "a"), chunk("b"), sse_end(std::nullopt)}},
      {"a character cut off at the end", {"tail\xE4\xB8"}, {chunk("tail"), chunk(fffd), sse_end(std::nullopt)}},
      {"an empty body", {}, {sse_end(std::nullopt)}},
  };
  for (const auto& c : cases) {
    HttpHost host;
    // Chunked framing with spaced pieces makes each piece a read of its own, which is what lets a
    // character be split across reads.
    host.server.on("/api/s", Script{.body = spaced(c.pieces), .framing = Script::Framing::chunked});
    const auto outcome = call(host, stream("/api/s"));
    // The call itself answers JSON null; the body reaches the page only as events.
    EXPECT_TRUE(outcome.ok && outcome.json == "null") << c.name << ": " << outcome.error;
    EXPECT_EQ(host.events(), c.events) << c.name;
  }
}

TEST(StreamRequest, AnswersNullWhenTheHeadArrivesBeforeTheBodyEnds) {
  HttpHost host;
  // The second piece comes 500 ms after the first, so the head and first piece are in long before
  // the body ends.
  host.server.on("/api/s", Script{.body = {{"first"}, {"second", 500ms}}, .framing = Script::Framing::chunked});
  testing::Answer answer;
  // stream_request runs on a thread of its own because it does not return until the body ends,
  // while the answer arrives earlier.
  std::thread reader([&] { stream_request(host.app(), *host.state, stream("/api/s"), answer.respond()); });
  const auto outcome = answer.wait();
  const auto at_answer = host.events();
  reader.join();
  EXPECT_EQ(outcome.json, "null");
  // When the answer arrives, at most the first chunk has been sent, because the answer follows the
  // head and not the body.
  EXPECT_TRUE(at_answer.empty() || at_answer == Events{chunk("first")});
  EXPECT_EQ(host.events(), (Events{chunk("first"), chunk("second"), sse_end(std::nullopt)}));
  EXPECT_EQ(host.server.received("/api/s").at(0).method, "POST");
}

// For 401, 402 and 500 nothing is streamed. The body is read whole and placed after "HTTP
// <status>: " in the end event's error, and the call still answers null. A body that breaks off
// leaves nothing after the colon.
TEST(StreamRequest, OtherStatusesEndWithTheStatusAndBodyText) {
  const std::string body = R"({"detail":{"code":"INSUFFICIENT_CREDITS","message":"余额不足"}})";
  const struct {
    const char* name;
    Script script;
    std::string error;
  } cases[] = {
      {"402 with its body", Script{.status = 402, .body = {{body}}}, "HTTP 402: " + body},
      {"500 whose body breaks off", Script{.status = 500, .body = {{"half"}}, .cut_mid_body = true}, "HTTP 500: "},
      {"401 with nothing", Script{.status = 401}, "HTTP 401: "},
  };
  for (const auto& c : cases) {
    HttpHost host;
    host.server.on("/api/s", c.script);
    const auto outcome = call(host, stream("/api/s"));
    EXPECT_EQ(outcome.json, "null") << c.name;
    EXPECT_EQ(host.events(), (Events{sse_end(c.error)})) << c.name;
  }
}

// The raw cookies of the jar saved in the settings file; none when nothing was saved.
std::vector<std::string> saved_cookies(HttpHost& host) {
  // A missing or empty settings file means no jar was saved.
  const std::string text = testing::read_file(host.t.settings());
  if (text.empty()) return {};
  const auto settings = nlohmann::json::parse(text);
  if (!settings.contains("cookie_jar")) return {};
  std::vector<std::string> raw;
  // cookie_jar holds a JSON array encoded as a string, so it is parsed a second time. Each
  // element's raw_cookie is the Set-Cookie value as received.
  for (const auto& c : nlohmann::json::parse(settings["cookie_jar"].get<std::string>())) raw.push_back(c["raw_cookie"]);
  return raw;
}

TEST(StreamRequest, CookiesItsAnswerSetsAreSavedWithTheJar) {
  // A renewed sign-in on a stream, with no other request after it before the application closes.
  const struct {
    const char* name;
    Script script;
  } cases[] = {
      {"a stream", Script{.headers = {"Set-Cookie: sid=renewed; Path=/; Max-Age=3600"}, .body = {{"data: a\n"}},
                          .framing = Script::Framing::chunked}},
      {"an error status", Script{.status = 402, .headers = {"Set-Cookie: sid=renewed; Path=/; Max-Age=3600"}}},
  };
  for (const auto& c : cases) {
    HttpHost host;
    host.server.on("/api/s", c.script);
    EXPECT_EQ(call(host, stream("/api/s")).json, "null") << c.name;
    // This reads the file, so the stream itself must have written the renewed cookie to disk,
    // whether the body streamed or the status was an error.
    EXPECT_EQ(saved_cookies(host), std::vector<std::string>{"sid=renewed; Path=/; Max-Age=3600"}) << c.name;
  }
}

TEST(StreamRequest, FailuresToSendEndTheStreamAndRejectTheCall) {
  HttpHost host;
  // A port with nothing listening, so the connection is refused.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closed_port());
  // Points the client at that port directly, without going through the set command.
  apply_server_url(*host.state, refused);
  const auto outcome = call(host, stream("/api/s"));
  // The client's error description appears in both the call's error and the end event, each under
  // its own prefix.
  const std::string description = "error sending request for url (" + refused + "/api/s)";
  EXPECT_EQ(outcome.error, "流式请求连接失败: " + description);
  EXPECT_EQ(host.events(), (Events{sse_end("连接失败: " + description)}));

  HttpHost unbuilt;
  // A path without a leading slash is glued onto the address as it stands. The resulting URL
  // cannot be built, and nothing reaches the server, yet one end event is still sent.
  const auto no_slash = call(unbuilt, stream("api/s"));
  EXPECT_EQ(no_slash.error, "流式请求连接失败: builder error for url (" + unbuilt.server.url() + "api/s)");
  EXPECT_EQ(unbuilt.events().size(), 1u);
  EXPECT_TRUE(unbuilt.server.received().empty());
}

TEST(StreamRequest, RefusalsBeforeSendingEmitNoEvent) {
  HttpHost host;
  EXPECT_EQ(call(host, stream("/api/s", "s1", "OPTIONS")).error, "不支持的 HTTP 方法: OPTIONS");
  { std::unique_lock lock(host.state->client_mutex); host.state->client.reset(); }
  EXPECT_EQ(call(host, stream("/api/s")).error, "HTTP client 未初始化");
  // Unlike send failures, these refusals come before the stream starts and so emit no end event.
  EXPECT_TRUE(host.events().empty());
}

TEST(StreamReader, ABrokenBodyOrTheDeadlineEndsWithAReadError) {
  const struct {
    const char* name;
    Script script;
  } cases[] = {
      {"connection cut mid-body",
       Script{.body = {{"kept"}, {"\xE2\x82", 40ms}}, .framing = Script::Framing::chunked, .cut_mid_body = true}},
      {"deadline while streaming", Script{.body = {{"kept"}, {"late", 3000ms}}, .framing = Script::Framing::chunked}},
  };
  for (const auto& c : cases) {
    HttpHost host;
    host.server.on("/api/s", c.script);
    // The arguments are base URL, method, path, two unset optional arguments and a 600 ms
    // deadline. The deadline case's second piece is due at 3000 ms, far past that.
    auto request = build_outgoing(host.server.url(), "GET", "/api/s", std::nullopt, std::nullopt, 600ms);
    ASSERT_TRUE(request.ok());
    testing::Answer answer;
    // Calls run_stream directly with the client, the request, the stream id, the host's sink and
    // the answer callback.
    run_stream(*read_http_client(*host.state), *request, "s1", host.t.sink, answer.respond());
    EXPECT_EQ(answer.wait().json, "null") << c.name;
    // The incomplete "€" held back is dropped, not sent as a replacement.
    EXPECT_EQ(host.events(), (Events{chunk("kept"), sse_end("流读取错误: request or response body error")})) << c.name;
  }
}

// Refuses the events named; anything else is recorded.
struct RefusingSink final : EventSink {
  // The event name to refuse. Empty matches neither sse_chunk nor sse_end, so nothing is refused.
  std::string refused;
  Events events;
  void emit(std::string event, std::string payload) override {
    if (event == refused) throw 7;  // not a std::exception: nothing on the way catches it as a failed send
    events.emplace_back(std::move(event), std::move(payload));
  }
};

// After the answer, a throw from the answer callback or from a chunk send stays inside run_stream.
// The stream ends with a read error carrying the exception's text, or "unknown exception" when the
// thrown value is not a std::exception. No chunk is recorded.
TEST(StreamReader, WhateverThrowsAfterTheAnswerEndsTheStreamWithAReadError) {
  const struct {
    const char* name;
    std::string refused_event;
    bool answer_throws;
    Events events;
  } cases[] = {
      {"answering the call", "", true, {sse_end("流读取错误: answer lost")}},
      {"sending a chunk", "sse_chunk", false, {sse_end("流读取错误: unknown exception")}},
  };
  for (const auto& c : cases) {
    HttpHost host;
    host.server.on("/api/s", Script{.body = spaced({"one", "two"}), .framing = Script::Framing::chunked});
    auto request = build_outgoing(host.server.url(), "GET", "/api/s", std::nullopt, std::nullopt, 5000ms);
    ASSERT_TRUE(request.ok());
    RefusingSink sink;
    sink.refused = c.refused_event;
    // Throws only in the first case, after the head has arrived.
    Respond respond = [&](CommandOutcome) {
      if (c.answer_throws) throw std::runtime_error("answer lost");
    };
    // Neither throw may reach the caller.
    EXPECT_NO_THROW(run_stream(*read_http_client(*host.state), *request, "s1", sink, respond)) << c.name;
    EXPECT_EQ(sink.events, c.events) << c.name;
    // The client is still whole: the next stream on it runs to its end.
    RefusingSink next;
    // The same built request runs a second time against a fresh sink.
    run_stream(*read_http_client(*host.state), *request, "s1", next, [](CommandOutcome) {});
    EXPECT_EQ(next.events, (Events{chunk("one"), chunk("two"), sse_end(std::nullopt)})) << c.name;
  }
}

// Before the answer, a throw escapes. The 402 body is read whole, emitting its end event is
// refused, the int thrown by the sink reaches the caller and nothing is recorded.
TEST(StreamReader, AThrowBeforeTheStreamStartedFailsTheCallAtItsBoundary) {
  HttpHost host;
  host.server.on("/api/s", Script{.status = 402, .body = {{"no"}}});
  auto request = build_outgoing(host.server.url(), "GET", "/api/s", std::nullopt, std::nullopt, 5000ms);
  ASSERT_TRUE(request.ok());
  RefusingSink sink;
  sink.refused = "sse_end";
  EXPECT_THROW(run_stream(*read_http_client(*host.state), *request, "s1", sink, [](CommandOutcome) {}), int);
  EXPECT_TRUE(sink.events.empty());
}

// Records the reader's waits for room among its events; the first wait may hold the reader a while.
struct WaitingSink final : EventSink {
  Events events;
  // How long the next wait sleeps. std::exchange resets it to zero, so only the first wait sleeps.
  std::chrono::milliseconds hold{0};
  void emit(std::string event, std::string payload) override { events.emplace_back(std::move(event), std::move(payload)); }
  // Records a "wait" marker so the test can see where the reader paused between events.
  void wait_for_room() override {
    events.emplace_back("wait", "");
    std::this_thread::sleep_for(std::exchange(hold, 0ms));
  }
};

TEST(StreamReader, WaitsForRoomAfterEachPieceBeforeReadingTheNext) {
  const std::pair<std::string, std::string> wait{"wait", ""};
  // A wait follows every chunk, the last one included, and comes before the end event. An
  // error-status body is read whole, so no chunk and no wait come.
  const struct {
    const char* name;
    uint16_t status;
    std::chrono::milliseconds hold;
    Events events;
  } cases[] = {
      {"each piece", 200, 0ms, {chunk("one"), wait, chunk("two"), wait, sse_end(std::nullopt)}},
      // As when a stop ends the stream at the service: nothing is lost, and the end comes after the wait.
      {"the body ends while the reader waits", 200, 300ms,
       {chunk("one"), wait, chunk("two"), wait, sse_end(std::nullopt)}},
      {"an error status, read whole", 500, 0ms, {sse_end("HTTP 500: onetwo")}},
  };
  for (const auto& c : cases) {
    HttpHost host;
    // Both pieces use spaced timing, so "two" arrives during the 300 ms hold of the first wait.
    host.server.on("/api/s", Script{.status = c.status, .body = spaced({"one", "two"}), .framing = Script::Framing::chunked});
    auto request = build_outgoing(host.server.url(), "GET", "/api/s", std::nullopt, std::nullopt, 5000ms);
    ASSERT_TRUE(request.ok());
    WaitingSink sink;
    sink.hold = c.hold;
    run_stream(*read_http_client(*host.state), *request, "s1", sink, [](CommandOutcome) {});
    EXPECT_EQ(sink.events, c.events) << c.name;
  }
}

// The CallingPage with page 7 and a shared ended flag ties the stream to that page. Setting the
// flag must make stream_request return within five seconds at any stage of the exchange.
TEST(StreamRequest, AStreamEndsWithThePageThatStartedItAndSendsNothingMore) {
  const struct {
    const char* name;
    Script script;
    bool answered;  // the head had come when the page ended
  } cases[] = {
      {"an endless body", Script{.body = {{"tick\n", 20ms}}, .repeat = 1'000'000, .framing = Script::Framing::chunked},
       true},
      {"a body that stalls after its first piece",
       Script{.body = {{"first"}, {"never", 120'000ms}}, .framing = Script::Framing::chunked}, true},
      {"a head that never comes", Script{.head_delay = 120'000ms}, false},
  };
  for (const auto& c : cases) {
    HttpHost host;
    host.server.on("/api/s", c.script);
    // The test sets this flag to end the page while the stream runs.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    testing::Answer answer;
    std::atomic<bool> returned{false};
    std::thread reader([&] {
      stream_request(host.app(), *host.state, stream("/api/s"), answer.respond(), CallingPage{7, ended});
      returned = true;
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Waits until the stream has started: the first event when a head is expected, or just the
    // request's arrival when the head never comes.
    const auto started = [&] { return c.answered ? !host.events().empty() : !host.server.received("/api/s").empty(); };
    while (!started() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started()) << c.name;
    ended->store(true);
    const auto at_end = host.events().size();
    const auto since = std::chrono::steady_clock::now();
    while (!returned && std::chrono::steady_clock::now() - since < 5s) std::this_thread::sleep_for(10ms);
    // libcurl looks at a waiting exchange about once a second.
    EXPECT_TRUE(returned) << c.name << ": the reader went on after its page ended";
    reader.join();
    const auto events = host.events();
    EXPECT_LE(events.size(), at_end + 1) << c.name;  // at most the piece under way when the page ended
    // After the page ends only chunks may appear, so no end event is sent.
    for (const auto& [event, payload] : events) EXPECT_EQ(event, "sse_chunk") << c.name << ": " << payload;
    {
      // The sink records the page each event went to, read here under the sink's own mutex. Every
      // event must have gone to page 7.
      std::lock_guard lock(host.t.sink.mutex_);
      for (auto page : host.t.sink.pages) EXPECT_EQ(page, 7u) << c.name;
    }
    const auto outcome = answer.wait();
    // With a head, the call had already answered null. Without one, ending the page fails the call
    // with the connection-failure prefix.
    if (c.answered) EXPECT_EQ(outcome.json, "null") << c.name;
    else EXPECT_TRUE(outcome.error.starts_with("流式请求连接失败: ")) << c.name << ": " << outcome.error;
  }
}

// Two streams that share an id both run to their end, so each end event appears twice. The events
// are sorted because the two threads interleave.
TEST(StreamRequest, StreamsWithTheSameIdentifierBothRun) {
  HttpHost host;
  host.server.on("/api/a", Script{.body = {{"A"}}});
  host.server.on("/api/b", Script{.body = {{"B"}}});
  std::thread first([&] { call(host, stream("/api/a", "same")); });
  std::thread second([&] { call(host, stream("/api/b", "same")); });
  first.join();
  second.join();
  auto events = host.events();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (Events{chunk("A", "same"), chunk("B", "same"), sse_end(std::nullopt, "same"), sse_end(std::nullopt, "same")}));
}

}  // namespace
}  // namespace quelt

namespace quelt {
namespace {

// append_json_string_body writes only the escaped inside of a JSON string. Framed like the record,
// it must match write_record for quotes, backslashes, control bytes, NUL, DEL and multi-byte text.
TEST(StreamReader, WritesChunkTextAsTheRecordWriterDoes) {
  const std::string texts[] = {"", "plain", "quote \" and back\\slash", "line\nfeed\r\ttab\b\f",
                               "nul \0 and \x1f and \x7f"s, "中文 € 😀", "data: {\"a\":1}\n\n"};
  for (const auto& text : texts) {
    std::string body;
    append_json_string_body(body, text);
    EXPECT_EQ(R"({"stream_id":"id \"x\"","chunk":")" + body + "\"}", write_record(SseChunk{"id \"x\"", text}))
        << ::testing::PrintToString(text);
  }
}

// The writer looks at sixteen bytes at a time: each byte that needs an escape, alone or in a cluster, goes at
// every offset of a 40-byte text, and the whole payload must match the record writer's.
TEST(StreamReader, EscapesAtEveryOffsetAcrossBlocksAsTheRecordWriterDoes) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xC3\xA9", "\"\\\n\"",
                                  "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n",
                                  "\b\t\n\v\f\r\x0e\x07",  // the two-byte controls beside six-byte ones
                                  "\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\\",  // blocks that double
                                  std::string(1000, '\x01')};  // enough six-byte escapes to fill a byte counter
  const std::string filler = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  // One writer is reused for every text. The final "ok" write checks that nothing kept from the
  // long texts leaks into the next payload.
  ChunkPayloadWriter writer("id \"x\"");
  for (const auto& special : specials) {
    // at runs from 0 to 40, so the special lands before, inside and across each 16-byte block edge
    // of the filler.
    for (size_t at = 0; at <= filler.size(); ++at) {
      const std::string text = filler.substr(0, at) + special + filler.substr(at);
      EXPECT_EQ(writer.write(text), write_record(SseChunk{"id \"x\"", text}))
          << ::testing::PrintToString(special) << " at " << at;
    }
  }
  // The one-pass scan gives the exact length of what the writer writes.
  for (const auto& special : specials) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      // A second filler lengthens the text, so the scan crosses more block edges after the
      // special.
      const std::string text = filler.substr(0, at) + special + filler.substr(at) + filler;
      std::string body;
      append_json_string_body(body, text);
      // The scan reports how many input bytes are valid text and how long their escaped form is.
      // For all-valid text the first is the whole size, and the second must equal what
      // append_json_string_body wrote.
      const JsonTextScan scan = scan_json_text(text);
      EXPECT_EQ(scan.text_length, text.size()) << ::testing::PrintToString(special) << " at " << at;
      EXPECT_EQ(scan.escaped_length, body.size()) << ::testing::PrintToString(special) << " at " << at;
    }
  }
  EXPECT_EQ(writer.write("ok"), write_record(SseChunk{"id \"x\"", "ok"}));
}

// A piece stops at its first bad or unfinished character; only the escapes before it count.
TEST(StreamReader, ScanStopsAtTheFirstBadCharacterCountingOnlyTheEscapesBeforeIt) {
  // Each stop starts with bytes the scan must refuse and goes on with bytes that would need
  // escapes, so any counting past the stop would show in escaped_length.
  const std::string stops[] = {"\xFF\"\"", "\xE4\xB8", "\xED\xA0\x80\n", "\x80\x01"};
  const std::string filler = "\"0123456789\nabcdefghijklmnopqrstuvwxyz\\ABC\x01";
  for (const auto& stop : stops) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      const std::string head = filler.substr(0, at);
      std::string body;
      append_json_string_body(body, head);
      // Filler after the stop keeps the text going, so the stop is not at the end of the piece.
      const JsonTextScan scan = scan_json_text(head + stop + filler);
      EXPECT_EQ(scan.text_length, head.size()) << ::testing::PrintToString(stop) << " at " << at;
      EXPECT_EQ(scan.escaped_length, body.size()) << ::testing::PrintToString(stop) << " at " << at;
    }
  }
}

}  // namespace
}  // namespace quelt
namespace quelt {
namespace {

// The scan checks whole blocks at once: each character or bad sequence goes at every offset of a text longer
// than three blocks, and the scan must stop right before a bad one (or an unfinished one at the very end).
TEST(StreamReader, ScanFindsTheValidTextAtEveryOffsetAcrossBlocks) {
  const struct {
    std::string bytes;
    size_t keep;  // how much of it is valid text
  } cases[] = {
      {"\xC3\xA9", 2},
      {"\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87", 18},
      {"\xE0\xA0\x80", 3},
      {"\xED\x9F\xBF", 3},
      {"\xEF\xBF\xBF", 3},
      {"\xF0\x90\x80\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},
      {"\xC2\x80\xDF\xBF", 4},
      {"\xFF", 0},
      {"\x80", 0},
      {"\xC3\xA9\xA9", 2},  // one continuation too many
      {"\xE4\xB8", 0},
      {"\xC0\x80", 0},
      {"\xC1\xBF", 0},
      {"\xE0\x9F\xBF", 0},
      {"\xED\xA0\x80", 0},
      {"\xF0\x8F\xBF\xBF", 0},
      {"\xF4\x90\x80\x80", 0},
      {"\xF5\x80\x80\x80", 0},
      {"\xF0\x9F\x98", 0},
  };
  // The filler holds a quote and a newline, so escaped bytes sit on both sides of the case bytes
  // at many offsets.
  const std::string filler = "0123456789abcdef\"ghijklmnopqrstu\nvwxyzABCDEFGHIJKL";
  for (const auto& c : cases) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      const std::string head = filler.substr(0, at);
      const std::string text = head + c.bytes + filler.substr(at);
      std::string body;
      // The expected escaped text is the whole text when every case byte is valid. Otherwise it is
      // only the head plus the valid prefix of the case bytes, where the scan stops.
      append_json_string_body(body, c.keep == c.bytes.size() ? text : head + c.bytes.substr(0, c.keep));
      const JsonTextScan scan = scan_json_text(text);
      const std::string where = ::testing::PrintToString(c.bytes) + " at " + std::to_string(at);
      // For example, {"\xC3\xA9\xA9", 2} at offset 5 keeps 5 + 2 = 7 bytes.
      EXPECT_EQ(scan.text_length, c.keep == c.bytes.size() ? text.size() : head.size() + c.keep) << where;
      EXPECT_EQ(scan.escaped_length, body.size()) << where;
    }
  }
  // A character cut off by the end of the piece is left out, whatever block edge the cut falls on.
  for (const std::string partial : {"\xC3", "\xE4\xB8", "\xF0\x9F\x98", "\xF4"}) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      // A complete character before the cut shows that the scan keeps whole characters right up to
      // it.
      const std::string head = filler.substr(0, at) + "\xE4\xB8\xAD";
      // Nothing follows the partial bytes, so the scan stops before them at every offset.
      EXPECT_EQ(scan_json_text(head + partial).text_length, head.size())
          << ::testing::PrintToString(partial) << at;
    }
  }
}

}  // namespace
}  // namespace quelt
