#include "http/utf8.hpp"

#include <cstdint>
#include <cstring>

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

// Length of the run of ASCII bytes at the start of `bytes`, eight at a time where it can.
size_t ascii_run(std::string_view bytes) {
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < bytes.size() && static_cast<uint8_t>(bytes[i]) < 0x80) ++i;
  return i;
}

// Converts `bytes` to text; stops before a trailing incomplete sequence when `hold_incomplete` is set and
// returns how many bytes it consumed. Valid stretches are copied in one piece.
size_t convert(std::string_view bytes, bool hold_incomplete, std::string& out) {
  size_t pos = 0, clean = 0;  // bytes[clean, pos) are valid and not yet copied
  while (pos < bytes.size()) {
    pos += ascii_run(bytes.substr(pos));
    if (pos == bytes.size()) break;
    const Sequence seq = read_sequence(bytes.substr(pos));
    if (seq.kind == Kind::valid) {
      pos += seq.length;
      continue;
    }
    out.append(bytes.data() + clean, pos - clean);
    if (seq.kind == Kind::incomplete && hold_incomplete) return pos;
    out.append(replacement);
    pos += seq.length;
    clean = pos;
  }
  out.append(bytes.data() + clean, pos - clean);
  return pos;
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

size_t utf8_complete_prefix(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    pos += ascii_run(bytes.substr(pos));
    if (pos == bytes.size()) break;
    const Sequence seq = read_sequence(bytes.substr(pos));
    if (seq.kind == Kind::invalid) return std::string_view::npos;
    if (seq.kind == Kind::incomplete) return pos;
    pos += seq.length;
  }
  return pos;
}

std::string finish_utf8_text(std::string& pending) {
  std::string out = decode_utf8_lossy(pending);
  pending.clear();
  return out;
}

}  // namespace quelt
