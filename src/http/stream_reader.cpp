#include "http/stream_reader.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <iostream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Writes `text` escaped at `w`, which has room for text.size() * 6 + 16 bytes, and returns the new end. With
// SSE2 the bytes that need an escape are found sixteen at a time; a block without one is stored whole, and in a
// block with some, the plain stretches between them are copied from the block sixteen bytes at a time (the
// write position then moves only past the bytes that belong there).
char* write_json_string_body(char* w, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  alignas(16) char block[32];
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));  // unsigned v <= 0x1F
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      w += 16;
      continue;
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(block), v);
    unsigned from = 0;  // the first byte of the block not yet written
    do {
      const auto at = static_cast<unsigned>(__builtin_ctz(mask));
      std::memcpy(w, block + from, 16);
      w += at - from;
      const Escape& e = escapes[static_cast<unsigned char>(block[at])];
      std::memcpy(w, e.bytes, 8);
      w += e.length;
      from = at + 1;
      mask &= mask - 1;
    } while (mask != 0);
    std::memcpy(w, block + from, 16);
    w += 16 - from;
  }
#endif
  for (; p != end; ++p) {
    const Escape& e = escapes[static_cast<unsigned char>(*p)];
    std::memcpy(w, e.bytes, 8);
    w += e.length;
  }
  return w;
}

}  // namespace

void append_json_string_body(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out.resize(start + text.size() * 6 + 16);
  char* const w = write_json_string_body(out.data() + start, text);
  out.resize(static_cast<size_t>(w - out.data()));
}

ChunkPayloadWriter::ChunkPayloadWriter(std::string_view stream_id) {
  head_ = R"({"stream_id":")";
  append_json_string_body(head_, stream_id);
  head_ += R"(","chunk":")";
}

std::string ChunkPayloadWriter::write(std::string_view text) {
  // The working buffer only grows, so its zero-filling is paid once per stream, not once per piece.
  const size_t room = head_.size() + text.size() * 6 + 16 + 2;
  if (work_.size() < room) work_.resize(room);
  char* w = work_.data();
  std::memcpy(w, head_.data(), head_.size());
  w = write_json_string_body(w + head_.size(), text);
  *w++ = '"', *w++ = '}';
  return std::string(work_.data(), static_cast<size_t>(w - work_.data()));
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
  ChunkPayloadWriter chunk_payload(stream_id);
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
                      if (n > 0) send(events, "sse_chunk", chunk_payload.write(piece.substr(0, n)));
                      pending.assign(piece.substr(n));
                      return;
                    }
                  }
                  const std::string text = take_utf8_text(pending, piece);
                  if (!text.empty()) send(events, "sse_chunk", chunk_payload.write(text));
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
  if (!pending.empty()) send(events, "sse_chunk", chunk_payload.write(finish_utf8_text(pending)));
  end(events, stream_id, std::nullopt);
}

}  // namespace quelt
