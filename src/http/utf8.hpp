#pragma once

#include <string>
#include <string_view>

// UTF-8 helpers for response bodies. Invalid input is never an error: each maximal invalid subpart becomes
// one U+FFFD, the substitution the Unicode Standard recommends.
namespace quelt {

// The whole of `bytes` as text.
std::string decode_utf8_lossy(std::string_view bytes);

// Cuts a streamed body into text pieces. `pending` holds bytes received and not yet passed on; the call
// appends `piece`, returns the text that can go out now and leaves in `pending` only an incomplete character
// at its end (at most 3 bytes). Invalid sequences are replaced at once, so one bad byte never holds back what
// follows it.
std::string take_utf8_text(std::string& pending, std::string_view piece);

// When `bytes` is valid text, perhaps followed by an unfinished character, the length of that text; npos when
// it holds an invalid sequence.
size_t utf8_complete_prefix(std::string_view bytes);

// Length of the whole, valid character at the start of `bytes` (its first byte is not ASCII), or 0. The
// common two- and three-byte characters are checked inline; the rarer leads go through the full table.
size_t utf8_sequence_length(std::string_view bytes);
inline __attribute__((always_inline)) size_t utf8_character_length(std::string_view bytes) {
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto continues = [&](size_t i) { return (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80; };
  if (b0 >= 0xE1 && b0 <= 0xEF && b0 != 0xED && bytes.size() >= 3 && continues(1) && continues(2)) return 3;
  if (b0 >= 0xC2 && b0 <= 0xDF && bytes.size() >= 2 && continues(1)) return 2;
  return utf8_sequence_length(bytes);
}

// The end of the body: whatever `pending` still holds, with an unfinished character as U+FFFD.
std::string finish_utf8_text(std::string& pending);

}  // namespace quelt
