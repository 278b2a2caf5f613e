#include "http/stream_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iostream>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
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

#if defined(__SSE2__)
// Bytes that need an escape inside a JSON string: '"', '\\' and the controls (unsigned v <= 0x1F).
inline __attribute__((always_inline)) __m128i needs_escape(__m128i v) {
  const __m128i control = _mm_set1_epi8(0x1F);
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                      _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
}

// The controls with a two-byte form: \b \t \n \f \r, that is 8 to 13 except \v.
inline __attribute__((always_inline)) __m128i short_control(__m128i v) {
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(8)), five = _mm_set1_epi8(5);
  return _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\v')), _mm_cmpeq_epi8(_mm_max_epu8(d, five), five));
}

// Writes the block `v`, whose bytes in `mask` need an escape, one escape at a time: the plain stretches between
// them are copied from the block sixteen bytes at a time (the write position then moves only past the bytes
// that belong there).
inline __attribute__((always_inline)) char* write_block_by_escape(char* w, __m128i v, unsigned mask) {
  alignas(16) char block[32];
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
  return w + (16 - from);
}
#endif

inline __attribute__((always_inline)) char* write_tail(char* w, const char* p, const char* end) {
  for (; p != end; ++p) {
    const Escape& e = escapes[static_cast<unsigned char>(*p)];
    std::memcpy(w, e.bytes, 8);
    w += e.length;
  }
  return w;
}

// Writes `text` escaped at `w`, which has room for text.size() * 6 + 16 bytes, and returns the new end. The bytes
// that need an escape are found sixteen at a time; a block without one is stored whole.
char* write_body_sse2(char* w, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(needs_escape(v)));
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      w += 16;
    } else {
      w = write_block_by_escape(w, v, mask);
    }
  }
#endif
  return write_tail(w, p, end);
}

#if defined(__x86_64__) && defined(__SSE2__)
// For the bytes of half a block with a two-byte escape (a bit each), where each output byte comes from: the
// byte itself, or lane 8 ('\\') followed by the byte's escape letter.
struct Expansion {
  alignas(16) uint8_t from[16];
  uint8_t length;
};

constexpr std::array<Expansion, 256> expansions = [] {
  std::array<Expansion, 256> table{};
  for (unsigned m = 0; m < 256; ++m) {
    Expansion& e = table[m];
    uint8_t n = 0;
    for (uint8_t j = 0; j < 8; ++j) {
      if (m >> j & 1) e.from[n++] = 8;
      e.from[n++] = j;
    }
    e.length = n;
    while (n < 16) e.from[n++] = 0x80;
  }
  return table;
}();

// With SSSE3, a block whose escapes all have the two-byte form is widened by two shuffles (one per half), with
// no step per escape; a block with a six-byte escape goes the SSE2 way.
__attribute__((target("ssse3"))) char* write_body_ssse3(char* w, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i letters = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = needs_escape(v);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      w += 16;
      continue;
    }
    const __m128i is_short = short_control(v);
    const __m128i long_form = _mm_andnot_si128(is_short, _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash),
                                                                                     _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                                                                        special));
    if (_mm_movemask_epi8(long_form) != 0) {
      w = write_block_by_escape(w, v, mask);
      continue;
    }
    // '"' and '\\' stand for themselves after the backslash; the controls become their letters.
    const __m128i text_v =
        _mm_or_si128(_mm_and_si128(is_short, _mm_shuffle_epi8(letters, v)), _mm_andnot_si128(is_short, v));
    const Expansion& lo = expansions[mask & 0xFF];
    const Expansion& hi = expansions[mask >> 8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                     _mm_shuffle_epi8(_mm_unpacklo_epi64(text_v, backslash),
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(lo.from))));
    w += lo.length;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                     _mm_shuffle_epi8(_mm_unpackhi_epi64(text_v, backslash),
                                      _mm_load_si128(reinterpret_cast<const __m128i*>(hi.from))));
    w += hi.length;
  }
  return write_tail(w, p, end);
}

using BodyWriter = char* (*)(char*, std::string_view);
const BodyWriter write_json_string_body = __builtin_cpu_supports("ssse3") ? write_body_ssse3 : write_body_sse2;
#else
constexpr auto write_json_string_body = write_body_sse2;
#endif

}  // namespace

#if defined(__SSE2__)
namespace {
size_t sum_lanes(__m128i counts) {
  const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
  return static_cast<size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
}
}  // namespace
#endif

JsonTextScan scan_json_text(std::string_view bytes) {
  const size_t size = bytes.size();
  size_t pos = 0;    // everything before it is valid text
  size_t extra = 0;  // bytes the escapes add to the valid text
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  const __m128i eight = _mm_set1_epi8(8), five = _mm_set1_epi8(5), vtab = _mm_set1_epi8('\v');
  const __m128i one = _mm_set1_epi8(1), four = _mm_set1_epi8(4);
  __m128i counts = _mm_setzero_si128();
  int blocks_counted = 0;
  for (size_t base = 0; base + 16 <= size; base += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + base));
    const __m128i is_control = _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);  // unsigned v <= 0x1F
    // \b \t \n \f \r (8 to 13 but not \v) take two bytes like '"' and '\\'; other controls take six.
    const __m128i d = _mm_sub_epi8(v, eight);
    const __m128i short_control = _mm_andnot_si128(_mm_cmpeq_epi8(v, vtab), _mm_cmpeq_epi8(_mm_max_epu8(d, five), five));
    const __m128i special_v =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), is_control);
    const __m128i long_v = _mm_andnot_si128(short_control, is_control);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (pos > base) mask &= ~0u << (pos - base);  // the tail of a character begun in the block before
    while (mask != 0) {
      const size_t at = base + static_cast<size_t>(__builtin_ctz(mask));
      const size_t length = utf8_character_length(bytes.substr(at));
      if (length == 0) {
        const unsigned before = (1u << (at - base)) - 1;
        const auto special = static_cast<unsigned>(_mm_movemask_epi8(special_v)) & before;
        const auto long_form = static_cast<unsigned>(_mm_movemask_epi8(long_v)) & before;
        extra += sum_lanes(counts) + static_cast<size_t>(std::popcount(special) + 4 * std::popcount(long_form));
        return {at, at + extra};
      }
      pos = at + length;
      mask = pos - base >= 16 ? 0 : mask & (~0u << (pos - base));
    }
    // Each lane counts what its escapes add (1 or 5 a block), summed every fifty blocks before a lane overflows.
    counts = _mm_add_epi8(counts, _mm_or_si128(_mm_and_si128(special_v, one), _mm_and_si128(long_v, four)));
    if (++blocks_counted == 50) extra += sum_lanes(counts), counts = _mm_setzero_si128(), blocks_counted = 0;
    pos = std::max(pos, base + 16);
  }
  extra += sum_lanes(counts);
#endif
  while (pos < size) {
    const auto b = static_cast<uint8_t>(bytes[pos]);
    if (b < 0x80) {
      extra += escapes[b].length - 1u;
      ++pos;
      continue;
    }
    const size_t length = utf8_character_length(bytes.substr(pos));
    if (length == 0) break;
    pos += length;
  }
  return {pos, pos + extra};
}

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
  return write(text, scan_json_text(text).escaped_length);
}

std::string ChunkPayloadWriter::write(std::string_view text, size_t escaped_length) {
  // Sized exactly up front (plus the writer's sixteen bytes of slack), so the payload is written in place and
  // handed on without a copy.
  const size_t size = head_.size() + escaped_length + 2;
  std::string payload(size + 16, '\0');
  char* w = payload.data();
  std::memcpy(w, head_.data(), head_.size());
  w = write_json_string_body(w + head_.size(), text);
  *w++ = '"', *w++ = '}';
  payload.resize(static_cast<size_t>(w - payload.data()));
  return payload;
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
                    const JsonTextScan scan = scan_json_text(piece);
                    const std::string_view rest = piece.substr(scan.text_length);
                    if (rest.empty() || utf8_complete_prefix(rest) == 0) {
                      if (scan.text_length > 0) {
                        send(events, "sse_chunk",
                             chunk_payload.write(piece.substr(0, scan.text_length), scan.escaped_length));
                      }
                      pending.assign(rest);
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
