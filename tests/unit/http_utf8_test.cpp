#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/utf8.hpp"

namespace quelt {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC0\x80", fffd + fffd},                        // overlong lead bytes are never valid
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate: the lead's range excludes A0
      {"\xE2\x82" "A", fffd + "A"},                     // a truncated sequence is one subpart
      {"\xF0\x9F\x98", fffd},                           // truncated at the end
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

struct Cut {
  std::vector<std::string> pieces;
  std::vector<std::string> emitted;  // text returned per piece
  std::string at_end;                // what finishing yields
};

TEST(Utf8Cutter, PassesTextAtCharacterBoundariesAndReplacesInvalidBytesAtOnce) {
  const Cut cases[] = {
      {{"ab", "cd"}, {"ab", "cd"}, ""},
      {{"x\xE2", "\x82\xAC" "y"}, {"x", "\xE2\x82\xAC" "y"}, ""},  // "€" split 1 + 2
      {{"\xE2", "\x82", "\xAC"}, {"", "", "\xE2\x82\xAC"}, ""},    // split 1 + 1 + 1
      {{"ok\xFF", "more"}, {"ok" + fffd, "more"}, ""},             // a bad byte does not hold back what follows
      {{"a\xE2\x82" "b", "c"}, {"a" + fffd + "b", "c"}, ""},       // an interrupted sequence is bad at once
      {{"end\xF0\x9F"}, {"end"}, fffd},                            // unfinished at the end of the body
      {{"", "z"}, {"", "z"}, ""},
  };
  for (const auto& c : cases) {
    std::string pending;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(take_utf8_text(pending, c.pieces[i]), c.emitted[i]) << testing::PrintToString(c.pieces);
      EXPECT_LE(pending.size(), 3u);
    }
    EXPECT_EQ(finish_utf8_text(pending), c.at_end) << testing::PrintToString(c.pieces);
    EXPECT_TRUE(pending.empty());
  }
}

TEST(Utf8Cutter, ValidTextCutAnywhereJoinsBackUnchanged) {
  const std::string text = "a€b😀c中文\xC3\xA9";
  for (size_t first = 0; first <= text.size(); ++first) {
    for (size_t second = first; second <= text.size(); ++second) {
      std::string pending, joined;
      joined += take_utf8_text(pending, text.substr(0, first));
      joined += take_utf8_text(pending, text.substr(first, second - first));
      joined += take_utf8_text(pending, text.substr(second));
      joined += finish_utf8_text(pending);
      ASSERT_EQ(joined, text) << "cut at " << first << " and " << second;
    }
  }
}

// The scanner looks at sixteen bytes at a time; each case puts one character or bad sequence at every offset of
// a 48-byte ASCII text, so it starts in, ends in and straddles the blocks' edges.
TEST(Utf8Scanner, FindsCharactersAndBadSequencesAtEveryOffsetAcrossBlocks) {
  const struct {
    std::string bytes, text;
    bool valid;
  } cases[] = {
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD", true},
      {"\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87",
       "\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87\xE4\xB8\xAD\xE6\x96\x87", true},  // a run longer than a block
      {"\xED\x9F\xBF", "\xED\x9F\xBF", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"\xFF", fffd, false},
      {"\x80", fffd, false},                       // a continuation byte with no lead
      {"\xE4\xB8", fffd, false},                   // cut short by the ASCII that follows
      {"\xE4" "A\xB8", fffd + "A" + fffd, false},
      {"\xED\xA0\x80", fffd + fffd + fffd, false},  // a surrogate
      {"\xC1\xBF", fffd + fffd, false},            // overlong
  };
  const std::string filler = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL";
  for (const auto& c : cases) {
    for (size_t at = 0; at < filler.size(); ++at) {  // ASCII always follows: nothing is left unfinished
      const std::string bytes = filler.substr(0, at) + c.bytes + filler.substr(at);
      const std::string where = testing::PrintToString(c.bytes) + " at " + std::to_string(at);
      EXPECT_EQ(decode_utf8_lossy(bytes), filler.substr(0, at) + c.text + filler.substr(at)) << where;
      EXPECT_EQ(utf8_complete_prefix(bytes), c.valid ? bytes.size() : std::string_view::npos) << where;
    }
  }
}

TEST(Utf8Scanner, HoldsBackOnlyAnUnfinishedCharacterAtTheEnd) {
  const std::string partials[] = {"\xC3", "\xE4", "\xE4\xB8", "\xF0\x9F", "\xF0\x9F\x98"};
  const std::string filler = "0123456789abcdefghijklmnopqrstuv\xE4\xB8\xAD";
  for (const auto& partial : partials) {
    for (size_t length = 0; length <= filler.size(); ++length) {
      const std::string head = filler.substr(0, length);
      if (utf8_complete_prefix(head) != head.size()) continue;  // a cut inside the filler's own character
      EXPECT_EQ(utf8_complete_prefix(head + partial), head.size()) << testing::PrintToString(partial) << length;
      std::string pending;
      EXPECT_EQ(take_utf8_text(pending, head + partial), head);
      EXPECT_EQ(pending, partial);
    }
  }
}

}  // namespace
}  // namespace quelt
