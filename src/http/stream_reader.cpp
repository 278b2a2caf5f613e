#include "http/stream_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#endif

#include <nlohmann/json.hpp>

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
    const char short_form = b == '"'    ? '"'
                            : b == '\\' ? '\\'
                            : b == '\b' ? 'b'
                            : b == '\f' ? 'f'
                            : b == '\n' ? 'n'
                            : b == '\r' ? 'r'
                            : b == '\t' ? 't'
                                        : 0;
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
  return _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
      _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
}

// The controls with a two-byte form: \b \t \n \f \r, that is 8 to 13 except \v.
inline __attribute__((always_inline)) __m128i short_control(__m128i v) {
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(8)), five = _mm_set1_epi8(5);
  return _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\v')),
                          _mm_cmpeq_epi8(_mm_max_epu8(d, five), five));
}

// Writes the block `v`, whose bytes in `mask` need an escape, one escape at a time: the plain stretches
// between them are copied from the block sixteen bytes at a time (the write position then moves only past the
// bytes that belong there).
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

// Writes `text` escaped at `w`, which has room for text.size() * 6 + 16 bytes, and returns the new end. The
// bytes that need an escape are found sixteen at a time; a block without one is stored whole.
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

// With SSSE3, a block whose escapes all have the two-byte form is widened by two shuffles (one per half),
// with no step per escape; a block with a six-byte escape goes the SSE2 way.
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
    const __m128i long_form = _mm_andnot_si128(
        is_short,
        _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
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

// Asked once, on first use (so no static initialiser depends on another's order).
bool has_ssse3() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return yes;
}

char* write_json_string_body(char* w, std::string_view text) {
  return has_ssse3() ? write_body_ssse3(w, text) : write_body_sse2(w, text);
}
#else
char* write_json_string_body(char* w, std::string_view text) {
  return write_body_sse2(w, text);
}
#endif

}  // namespace

namespace {

// The scan's end: from `pos` (a character boundary) one character at a time.
JsonTextScan scan_tail(std::string_view bytes, size_t pos, size_t extra) {
  while (pos < bytes.size()) {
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

#if defined(__SSE2__)
size_t sum_lanes(__m128i counts) {
  const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
  return static_cast<size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
}

// What each byte's escape adds: 1 for a two-byte form, 5 for a six-byte one.
inline __attribute__((always_inline)) __m128i escape_growth(__m128i v) {
  const __m128i control = _mm_set1_epi8(0x1F);
  const __m128i is_control = _mm_cmpeq_epi8(_mm_max_epu8(v, control), control);
  const __m128i long_form = _mm_andnot_si128(short_control(v), is_control);
  return _mm_or_si128(_mm_and_si128(needs_escape(v), _mm_set1_epi8(1)),
                      _mm_and_si128(long_form, _mm_set1_epi8(4)));
}

// Sums the lanes of the growth counters every fifty blocks, before a lane (at most 5 a block) overflows.
struct GrowthCounter {
  __m128i lanes = _mm_setzero_si128();
  int blocks = 0;
  size_t total = 0;
  inline __attribute__((always_inline)) void add(__m128i growth) {
    lanes = _mm_add_epi8(lanes, growth);
    if (++blocks == 50) total += sum_lanes(lanes), lanes = _mm_setzero_si128(), blocks = 0;
  }
  size_t sum() const { return total + sum_lanes(lanes); }
};
#endif

// The non-ASCII bytes of each block are found sixteen at a time and only their characters are looked at; a
// character may run into the next block.
JsonTextScan scan_sse2(std::string_view bytes) {
  size_t pos = 0;  // everything before it is valid text
#if defined(__SSE2__)
  GrowthCounter growth;
  for (size_t base = 0; base + 16 <= bytes.size(); base += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + base));
    const __m128i block_growth = escape_growth(v);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(v));
    if (pos > base) mask &= ~0u << (pos - base);  // the tail of a character begun in the block before
    while (mask != 0) {
      const size_t at = base + static_cast<size_t>(__builtin_ctz(mask));
      const size_t length = utf8_character_length(bytes.substr(at));
      if (length == 0) {
        // Only the escapes before the bad character count.
        alignas(16) uint8_t lanes[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), block_growth);
        size_t extra = growth.sum();
        for (size_t i = 0; i < at - base; ++i) extra += lanes[i];
        return {at, at + extra};
      }
      pos = at + length;
      mask = pos - base >= 16 ? 0 : mask & (~0u << (pos - base));
    }
    growth.add(block_growth);
    pos = std::max(pos, base + 16);
  }
  return scan_tail(bytes, pos, growth.sum());
#else
  return scan_tail(bytes, pos, 0);
#endif
}

#if defined(__x86_64__) && defined(__SSE2__)
constexpr char bits(unsigned value) {
  return static_cast<char>(value);
}

// With SSSE3 every block is checked whole by table lookups on the nibbles of each byte and of the byte before
// it (the published "lookup" method): no step per character. Any fault sends the piece back to the SSE2 scan,
// which finds where it lies; bad input is rare.
__attribute__((target("ssse3"))) JsonTextScan scan_ssse3(std::string_view bytes) {
  constexpr unsigned too_short = 1 << 0, too_long = 1 << 1, overlong_3 = 1 << 2, too_large = 1 << 3,
                     surrogate = 1 << 4, overlong_2 = 1 << 5, too_large_1000 = 1 << 6, overlong_4 = 1 << 6,
                     two_conts = 1 << 7, carry = too_short | too_long | two_conts;
  constexpr unsigned large = carry | too_large | too_large_1000;
  const __m128i byte_1_high = _mm_setr_epi8(
      bits(too_long), bits(too_long), bits(too_long), bits(too_long), bits(too_long), bits(too_long),
      bits(too_long), bits(too_long), bits(two_conts), bits(two_conts), bits(two_conts), bits(two_conts),
      bits(too_short | overlong_2), bits(too_short), bits(too_short | overlong_3 | surrogate),
      bits(too_short | too_large | too_large_1000 | overlong_4));
  const __m128i byte_1_low = _mm_setr_epi8(
      bits(carry | overlong_3 | overlong_2 | overlong_4), bits(carry | overlong_2), bits(carry), bits(carry),
      bits(carry | too_large), bits(large), bits(large), bits(large), bits(large), bits(large), bits(large),
      bits(large), bits(large), bits(large | surrogate), bits(large), bits(large));
  const __m128i byte_2_high =
      _mm_setr_epi8(bits(too_short), bits(too_short), bits(too_short), bits(too_short), bits(too_short),
                    bits(too_short), bits(too_short), bits(too_short),
                    bits(too_long | overlong_2 | two_conts | overlong_3 | too_large_1000 | overlong_4),
                    bits(too_long | overlong_2 | two_conts | overlong_3 | too_large),
                    bits(too_long | overlong_2 | two_conts | surrogate | too_large),
                    bits(too_long | overlong_2 | two_conts | surrogate | too_large), bits(too_short),
                    bits(too_short), bits(too_short), bits(too_short));
  const __m128i nibble = _mm_set1_epi8(0x0F), high_bit = _mm_set1_epi8(bits(0x80));
  // A lead two (three) bytes back of at least 0xE0 (0xF0) keeps its high bit once lowered by 0x60 (0x70).
  const __m128i third_lead = _mm_set1_epi8(bits(0xE0 - 0x80)), fourth_lead = _mm_set1_epi8(bits(0xF0 - 0x80));
  // A block ends inside a character when one of its last three bytes begins a longer one.
  const __m128i unfinished_above = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                 bits(0xF0 - 1), bits(0xE0 - 1), bits(0xC0 - 1));
  GrowthCounter growth;
  __m128i previous = _mm_setzero_si128(), error = _mm_setzero_si128(), unfinished = _mm_setzero_si128();
  size_t base = 0;
  for (; base + 16 <= bytes.size(); base += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + base));
    growth.add(escape_growth(v));
    if (_mm_movemask_epi8(v) == 0) {
      error = _mm_or_si128(error, unfinished);  // ASCII right after an unfinished character
      unfinished = _mm_setzero_si128();
    } else {
      const __m128i prev1 = _mm_alignr_epi8(v, previous, 15);
      const __m128i cases = _mm_and_si128(
          _mm_and_si128(_mm_shuffle_epi8(byte_1_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                        _mm_shuffle_epi8(byte_1_low, _mm_and_si128(prev1, nibble))),
          _mm_shuffle_epi8(byte_2_high, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
      const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(v, previous, 14), third_lead);
      const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(v, previous, 13), fourth_lead);
      const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), high_bit);
      error = _mm_or_si128(error, _mm_xor_si128(must_continue, cases));
      unfinished = _mm_subs_epu8(v, unfinished_above);
    }
    previous = v;
  }
  const __m128i zero = _mm_setzero_si128();
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(error, zero)) != 0xFFFF) return scan_sse2(bytes);
  size_t pos = base;
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(unfinished, zero)) != 0xFFFF) {
    // Back to the lead byte of the character the last block cut; the bytes after it hold no escapes.
    while ((static_cast<uint8_t>(bytes[pos - 1]) & 0xC0) == 0x80) --pos;
    --pos;
  }
  return scan_tail(bytes, pos, growth.sum());
}

JsonTextScan scan_best(std::string_view bytes) {
  return has_ssse3() ? scan_ssse3(bytes) : scan_sse2(bytes);
}
#else
JsonTextScan scan_best(std::string_view bytes) {
  return scan_sse2(bytes);
}
#endif

}  // namespace

JsonTextScan scan_json_text(std::string_view bytes) {
  return scan_best(bytes);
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
  // The page trusts event payloads as JSON (the main thread does not parse them): checked here, where they are
  // made, in builds with assertions.
  assert(nlohmann::json::accept(payload));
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

void ChunkSender::take(std::string_view piece) {
  // Most pieces are whole text, perhaps with an unfinished character at the end: they go out without a copy
  // of their own.
  if (pending_.empty()) {
    const JsonTextScan scan = scan_json_text(piece);
    const std::string_view rest = piece.substr(scan.text_length);
    if (rest.empty() || utf8_complete_prefix(rest) == 0) {
      if (scan.text_length > 0)
        send(events_, "sse_chunk", payload_.write(piece.substr(0, scan.text_length), scan.escaped_length));
      pending_.assign(rest);
      return;
    }
  }
  const std::string text = take_utf8_text(pending_, piece);
  if (!text.empty()) send(events_, "sse_chunk", payload_.write(text));
}

void ChunkSender::finish() {
  if (!pending_.empty()) send(events_, "sse_chunk", payload_.write(finish_utf8_text(pending_)));
}

void fail_stream_unsent(const std::string& description, const std::string& stream_id, EventSink& events,
                        const Respond& respond) {
  end(events, stream_id, "连接失败: " + description);
  respond(CommandOutcome::failure("流式请求连接失败: " + description));
}

namespace {

std::string what_of(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void run_stream(const HttpClient& client, const OutgoingRequest& request, const std::string& stream_id,
                EventSink& events, const Respond& respond) {
  uint16_t status = 0;
  bool streaming = false;
  bool ended = false;
  ChunkSender chunks(stream_id, events);
  std::string error_body;  // the body of a non-2xx answer, read whole
  const auto finish = [&](std::optional<std::string> error) {
    ended = true;
    end(events, stream_id, std::move(error));
  };

  try {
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
                    chunks.take(piece);
                    // Before the next piece is read: while the pages are behind, TCP holds the service back.
                    events.wait_for_room();
                  }});

    // Whoever would read the end has gone.
    if (result.cancelled) {
      if (!streaming) respond(CommandOutcome::failure("流式请求连接失败: " + result.error.value_or("")));
      return;
    }
    if (!result.head_seen) return fail_stream_unsent(result.error.value_or(""), stream_id, events, respond);
    if (!streaming) {
      // A body that broke off is reported as empty: the status is what the page needs.
      const std::string body = result.error ? std::string() : decode_utf8_lossy(error_body);
      finish("HTTP " + std::to_string(status) + ": " + body);
      respond(CommandOutcome::null());
      return;
    }
    if (result.error) return finish("流读取错误: " + *result.error);
    chunks.finish();
    finish(std::nullopt);
  } catch (...) {
    // Once the page holds a started stream, whatever goes wrong becomes the stream's end: its engine waits
    // for one. Before that, the call itself fails at the task's boundary.
    if (!streaming || ended) throw;
    finish("流读取错误: " + what_of(std::current_exception()));
  }
}

}  // namespace quelt
