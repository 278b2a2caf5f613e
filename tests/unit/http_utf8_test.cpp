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

}  // namespace
}  // namespace quelt
