#include "http/stream_reader.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <iostream>

#include "http/utf8.hpp"
#include "lib/records.hpp"

namespace quelt {

namespace {

// What each byte becomes inside a JSON string, padded to eight bytes, with its length: copying all eight and
// advancing by the length writes a string without a branch per byte.
struct Escape {
  char bytes[8];
  uint8_t length;
};

constexpr std::array<Escape, 256> escapes = [] {
  std::array<Escape, 256> table{};
  constexpr char hex[] = "0123456789abcdef";
  for (int b = 0; b < 256; ++b) {
    Escape& e = table[b];
    e.bytes[0] = static_cast<char>(b);
    e.length = 1;
    const char short_form = b == '"' ? '"' : b == '\\' ? '\\' : b == '\b' ? 'b' : b == '\f' ? 'f'
                          : b == '\n' ? 'n' : b == '\r' ? 'r' : b == '\t' ? 't' : 0;
    if (short_form != 0) {
      e.bytes[0] = '\\', e.bytes[1] = short_form, e.length = 2;
    } else if (b < 0x20) {
      const char form[6] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
      for (int i = 0; i < 6; ++i) e.bytes[i] = form[i];
      e.length = 6;
    }
  }
  return table;
}();

}  // namespace

void append_json_string_body(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.resize(start + text.size() * 6 + 8);
  char* w = out.data() + start;
  for (const char c : text) {
    const Escape& e = escapes[static_cast<unsigned char>(c)];
    std::memcpy(w, e.bytes, 8);
    w += e.length;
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
                  // Most pieces are whole text, perhaps with an unfinished character at the end: they go out
                  // without a copy of their own.
                  if (pending.empty()) {
                    if (const size_t n = utf8_complete_prefix(piece); n != std::string_view::npos) {
                      if (n > 0) send(events, "sse_chunk", chunk_payload(stream_id, piece.substr(0, n)));
                      pending.assign(piece.substr(n));
                      return;
                    }
                  }
                  const std::string text = take_utf8_text(pending, piece);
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
