#include "http/stream_reader.hpp"

#include <array>
#include <iostream>

#include "http/utf8.hpp"
#include "lib/records.hpp"

namespace quelt {

void append_json_string_body(std::string& out, std::string_view text) {
  // Which bytes need an escape: control bytes, the quotation mark and the reverse solidus.
  static constexpr auto needs_escape = [] {
    std::array<bool, 256> table{};
    for (int b = 0; b < 0x20; ++b) table[b] = true;
    table['"'] = table['\\'] = true;
    return table;
  }();
  static constexpr char hex[] = "0123456789abcdef";
  // Written through a pointer into room for the worst case (six bytes per byte), then cut to size.
  const size_t start = out.size();
  out.resize(start + text.size() * 6);
  char* w = out.data() + start;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (!needs_escape[b]) {
      *w++ = c;
      continue;
    }
    *w++ = '\\';
    switch (b) {
      case '"': *w++ = '"'; break;
      case '\\': *w++ = '\\'; break;
      case '\b': *w++ = 'b'; break;
      case '\f': *w++ = 'f'; break;
      case '\n': *w++ = 'n'; break;
      case '\r': *w++ = 'r'; break;
      case '\t': *w++ = 't'; break;
      default:
        *w++ = 'u', *w++ = '0', *w++ = '0', *w++ = hex[b >> 4], *w++ = hex[b & 0xF];
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

namespace {

// A failed send loses that event; the reader goes on as if it had gone out.
void send(EventSink& events, const char* name, std::string payload) {
  try {
    events.emit(name, std::move(payload));
  } catch (const std::exception& e) {
    std::cerr << "warn: event " << name << " not sent: " << e.what() << "\n";
  }
}

void end(EventSink& events, const std::string& stream_id, std::optional<std::string> error) {
  send(events, "sse_end", write_record(SseEnd{stream_id, !error, std::move(error)}));
}

// The "sse_chunk" payload, written directly: the same compact JSON as the record writer, without building a
// JSON value for every piece of a long stream. `text` is valid UTF-8 (the cutter made it so).
std::string chunk_payload(std::string_view stream_id, std::string_view text) {
  std::string out;
  out.reserve(text.size() + stream_id.size() + 32);
  out += R"({"stream_id":")";
  append_json_string_body(out, stream_id);
  out += R"(","chunk":")";
  append_json_string_body(out, text);
  out += R"("})";
  return out;
}

}  // namespace

void fail_stream_unsent(const std::string& description, const std::string& stream_id, EventSink& events,
                        const Respond& respond) {
  end(events, stream_id, "连接失败: " + description);
  respond(CommandOutcome::failure("流式请求连接失败: " + description));
}

void run_stream(const HttpClient& client, const OutgoingRequest& request, const std::string& stream_id,
                EventSink& events, const Respond& respond) {
  uint16_t status = 0;
  bool streaming = false;
  std::string pending;     // an unfinished character between pieces
  std::string error_body;  // the body of a non-2xx answer, read whole

  const ExchangeResult result = client.execute(
      request, {[&](const ResponseHead& head) {
                  status = head.status;
                  streaming = status >= 200 && status <= 299;
                  if (streaming) respond(CommandOutcome::null());
                },
                [&](std::string_view piece) {
                  if (!streaming) {
                    error_body.append(piece);
                    return;
                  }
                  std::string text = take_utf8_text(pending, piece);
                  if (!text.empty()) send(events, "sse_chunk", chunk_payload(stream_id, text));
                }});

  if (!result.head_seen) return fail_stream_unsent(result.error.value_or(""), stream_id, events, respond);
  if (!streaming) {
    // A body that broke off is reported as empty: the status is what the page needs.
    const std::string body = result.error ? std::string() : decode_utf8_lossy(error_body);
    end(events, stream_id, "HTTP " + std::to_string(status) + ": " + body);
    respond(CommandOutcome::null());
    return;
  }
  if (result.error) {
    end(events, stream_id, "流读取错误: " + *result.error);
    return;
  }
  if (!pending.empty()) send(events, "sse_chunk", chunk_payload(stream_id, finish_utf8_text(pending)));
  end(events, stream_id, std::nullopt);
}

}  // namespace quelt
