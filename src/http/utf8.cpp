#include "http/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelt {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

enum class Kind { valid, invalid, incomplete };

struct Sequence {
  Kind kind;
  size_t length;  // bytes the sequence spans (for invalid: the maximal subpart, at least 1)
};

// Reads one sequence at the start of `bytes` (not empty) by the table of well-formed UTF-8.
Sequence read_sequence(std::string_view bytes) {
  const auto b0 = static_cast<uint8_t>(bytes[0]);
  if (b0 < 0x80) return {Kind::valid, 1};
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 == 0xE0) {
    need = 3, lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 3;
  } else if (b0 == 0xED) {
    need = 3, hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 4, lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 4;
  } else if (b0 == 0xF4) {
    need = 4, hi = 0x8F;
  } else {
    return {Kind::invalid, 1};
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= bytes.size()) return {Kind::incomplete, i};
    const auto b = static_cast<uint8_t>(bytes[i]);
    const uint8_t min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {Kind::invalid, i};
  }
  return {Kind::valid, need};
}

// Length of the longest prefix of `bytes` made of whole, valid characters. With SSE2 the non-ASCII bytes are
// found sixteen at a time and only their characters are looked at; a character may run into the next block.
size_t valid_run(std::string_view bytes) {
  const size_t size = bytes.size();
  size_t pos = 0;  // everything before it is valid
#if defined(__SSE2__)
  for (size_t base = 0; base + 16 <= size; base += 16) {
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + base))));
    if (pos > base) mask &= ~0u << (pos - base);  // the tail of a character begun in the block before
    while (mask != 0) {
      const size_t at = base + static_cast<size_t>(__builtin_ctz(mask));
      const size_t length = utf8_character_length(bytes.substr(at));
      if (length == 0) return at;
      pos = at + length;
      mask = pos - base >= 16 ? 0 : mask & (~0u << (pos - base));
    }
    pos = std::max(pos, base + 16);
  }
#endif
  while (pos < size) {
    if (static_cast<uint8_t>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t length = utf8_character_length(bytes.substr(pos));
    if (length == 0) return pos;
    pos += length;
  }
  return pos;
}

// Converts `bytes` to text; stops before a trailing incomplete sequence when `hold_incomplete` is set and
// returns how many bytes it consumed. Valid stretches are copied in one piece.
size_t convert(std::string_view bytes, bool hold_incomplete, std::string& out) {
  size_t pos = 0;
  while (true) {
    const size_t valid = valid_run(bytes.substr(pos));
    out.append(bytes.data() + pos, valid);
    pos += valid;
    if (pos == bytes.size()) return pos;
    const Sequence seq = read_sequence(bytes.substr(pos));
    if (seq.kind == Kind::incomplete && hold_incomplete) return pos;
    out.append(replacement);
    pos += seq.length;
  }
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  convert(bytes, false, out);
  return out;
}

std::string take_utf8_text(std::string& pending, std::string_view piece) {
  std::string out;
  if (pending.empty()) {
    const size_t used = convert(piece, true, out);
    pending.assign(piece.substr(used));
    return out;
  }
  pending.append(piece);
  const size_t used = convert(pending, true, out);
  pending.erase(0, used);
  return out;
}

size_t utf8_sequence_length(std::string_view bytes) {
  const Sequence seq = read_sequence(bytes);
  return seq.kind == Kind::valid ? seq.length : 0;
}

size_t utf8_complete_prefix(std::string_view bytes) {
  const size_t valid = valid_run(bytes);
  if (valid == bytes.size()) return valid;
  return read_sequence(bytes.substr(valid)).kind == Kind::incomplete ? valid : std::string_view::npos;
}

std::string finish_utf8_text(std::string& pending) {
  std::string out = decode_utf8_lossy(pending);
  pending.clear();
  return out;
}

}  // namespace quelt
