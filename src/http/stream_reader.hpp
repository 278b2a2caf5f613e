#pragma once

#include <string>
#include <string_view>

#include "http/http_client.hpp"
#include "lib/command.hpp"
#include "lib/events.hpp"

namespace quelt {

// Runs one streamed exchange to its end on the calling thread. `respond` is answered null as soon as a 2xx
// head arrives (the page learns the stream began); the body then leaves as "sse_chunk" events cut at
// character boundaries, and the end as one "sse_end"; after each piece it waits for the sink's room
// (EventSink::wait_for_room) before reading the next. A failure before the head emits "sse_end" with
// "连接失败: {}" and then answers "流式请求连接失败: {}"; any other status emits "sse_end" with "HTTP {}: {}"
// and answers null. An exchange cancelled through OutgoingRequest::cancel ends without another event (a call
// not yet answered fails).
void run_stream(const HttpClient& client, const OutgoingRequest& request, const std::string& stream_id,
                EventSink& events, const Respond& respond);

// Appends `text` (valid UTF-8) as the inside of a JSON string, escaped as the record writer does.
void append_json_string_body(std::string& out, std::string_view text);

// The longest prefix of `bytes` that is valid UTF-8 text, and its length once written inside a JSON string;
// one pass finds both, so a piece is looked at once before it is written.
struct JsonTextScan {
  size_t text_length;
  size_t escaped_length;
};
JsonTextScan scan_json_text(std::string_view bytes);

// Writes the "sse_chunk" payloads of one stream: the same compact JSON as the record writer, without building
// a JSON value per piece; each payload is written straight into the string that is sent.
class ChunkPayloadWriter {
 public:
  explicit ChunkPayloadWriter(std::string_view stream_id);
  // `text` is valid UTF-8 (the cutter made it so).
  std::string write(std::string_view text);
  // The same, with the escaped length that scan_json_text found for `text`.
  std::string write(std::string_view text, size_t escaped_length);

 private:
  std::string head_;  // {"stream_id":"…","chunk":"
};

// Turns the body pieces of one stream into "sse_chunk" events as they arrive: text cut at character
// boundaries, each payload written in place and handed to the sink without a copy. Used on the reader's thread.
class ChunkSender {
 public:
  ChunkSender(std::string_view stream_id, EventSink& events) : events_(events), payload_(stream_id) {}
  // Sends the text of `piece` that is complete now (at most one event); an unfinished character waits.
  void take(std::string_view piece);
  // The end of the body: what still waits goes out, an unfinished character as U+FFFD.
  void finish();

 private:
  EventSink& events_;
  ChunkPayloadWriter payload_;
  std::string pending_;  // an unfinished character between pieces
};

// A request that could not be sent (or built): "sse_end" with "连接失败: {}", then "流式请求连接失败: {}".
void fail_stream_unsent(const std::string& description, const std::string& stream_id, EventSink& events,
                        const Respond& respond);

}  // namespace quelt
