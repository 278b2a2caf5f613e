#pragma once

#include <string>
#include <string_view>

// UTF-8 helpers for response bodies. Invalid input is never an error: each maximal invalid subpart becomes one
// U+FFFD, the substitution the Unicode Standard recommends.
namespace quelt {

// The whole of `bytes` as text.
std::string decode_utf8_lossy(std::string_view bytes);

// Cuts a streamed body into text pieces. `pending` holds bytes received and not yet passed on; the call appends
// `piece`, returns the text that can go out now and leaves in `pending` only an incomplete character at its end
// (at most 3 bytes). Invalid sequences are replaced at once, so one bad byte never holds back what follows it.
std::string take_utf8_text(std::string& pending, std::string_view piece);

// When `bytes` is valid text, perhaps followed by an unfinished character, the length of that text; npos when it
// holds an invalid sequence.
size_t utf8_complete_prefix(std::string_view bytes);

// The end of the body: whatever `pending` still holds, with an unfinished character as U+FFFD.
std::string finish_utf8_text(std::string& pending);

}  // namespace quelt
