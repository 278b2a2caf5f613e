// The cache record: file name, file form and the strict reader.
#include <gtest/gtest.h>

#include "cache/cache_file.hpp"
#include "core_fixtures.hpp"

namespace quelt {
namespace {

using nlohmann::json;

// Only '/', '\\', '%' and NUL become %XX; spaces, non-ASCII text and dots stay, so ".." turns into
// "...json", a plain name. Escaping '%' itself keeps the mapping one-to-one: "50%" gives
// "50%25.json" while "50%25" gives "50%2525.json".
TEST(CacheFileName, EncodesOnlyWhatCouldLeaveTheFolderOrCollide) {
  const std::pair<std::string, std::string> cases[] = {
      {"u42", "u42.json"},
      {"", ".json"},
      {"../settings", "..%2Fsettings.json"},
      {"a\\b", "a%5Cb.json"},
      {"50%", "50%25.json"},
      {"50%25", "50%2525.json"},  // no two ids share a file
      {std::string("a\0b", 3), "a%00b.json"},
      {"用户 1", "用户 1.json"},
      {"..", "...json"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(cache_file_name(id), name) << id;
}

TEST(CacheFilePath, LiesInTheCacheFolderOrNamesTheMissingDataFolder) {
  testing::TestApp t;
  EXPECT_EQ(*cache_file_path(*t.app, "u42"), t.data_dir() / "cache" / "u42.json");
  EXPECT_EQ(cache_file_path(*t.app, "../settings")->parent_path(), t.data_dir() / "cache");

  StoreRegistry stores(Error{"no home"});
  App homeless(Error{"no home"}, t.sink, stores);
  EXPECT_EQ(cache_file_path(homeless, "u42").error(), "获取 app_data_dir 失败: unknown path");
}

// The file text is JSON indented by two spaces: the four record fields keep their fixed order,
// keys inside the values are sorted ("created_at" before "title", "a" before "w1"), non-ASCII
// characters stay unescaped, and quote and newline are escaped. write_record gives the same
// content in compact form.
TEST(CacheFileText, IsTwoSpacePrettyUtf8WithoutFinalBreak) {
  CacheData data{"u42", "unix:1700000000",
                 json::parse(R"([{"workspace_id":"w1","created_at":"t","title":"书\"一\n"},3])"),
                 json::parse(R"({"w1":{"chapters":[]},"a":{}})")};
  EXPECT_EQ(cache_file_text(data),
            "{\n"
            "  \"user_id\": \"u42\",\n"
            "  \"fetched_at\": \"unix:1700000000\",\n"
            "  \"workspaces\": [\n"
            "    {\n"
            "      \"created_at\": \"t\",\n"
            "      \"title\": \"书\\\"一\\n\",\n"
            "      \"workspace_id\": \"w1\"\n"
            "    },\n"
            "    3\n"
            "  ],\n"
            "  \"novels\": {\n"
            "    \"a\": {},\n"
            "    \"w1\": {\n"
            "      \"chapters\": []\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_record(data),
            R"({"user_id":"u42","fetched_at":"unix:1700000000","workspaces":[{"created_at":"t","title":"书\"一\n",)"
            R"("workspace_id":"w1"},3],"novels":{"a":{},"w1":{"chapters":[]}}})");
}

// One reader case: a test name, the file text, and the expected result.
struct ReadCase {
  std::string name;
  std::string text;
  std::string result;  // the answer form, or "error:" and the reader's message
};

// The reader takes the four fields in any key order or as a four-element array, drops unknown keys
// and sets no rule for the values of workspaces and novels; a missing field is named in field
// order (fetched_at before novels), and nesting fails at 600 levels but passes at 511.
class CacheReading : public ::testing::TestWithParam<ReadCase> {};

// An accepted text is written back with write_record, so every success compares in one canonical
// compact form whatever its input layout.
TEST_P(CacheReading, AcceptsTheRecordAndWordsEveryFaultWithItsPlace) {
  const auto& c = GetParam();
  auto data = parse_cache_data(c.text);
  EXPECT_EQ(data.ok() ? write_record(*data) : "error:" + data.error(), c.result);
}

// whole is 65 characters, so in second_value the space sits at column 66 and the extra "{" at
// column 67, where the reader reports trailing characters; in lacks_novels the closing brace at
// column 53 is where the missing field is noticed.
const std::string whole = R"({"user_id":"u","fetched_at":"unix:1","workspaces":[],"novels":{}})";

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheReading,
    ::testing::Values(
        ReadCase{"object", whole, whole},
        ReadCase{"any_key_order_and_layout", "{\n\t\"novels\" : {\"b\":1,\"a\":2},\r\n \"workspaces\":[1],"
                 "\"fetched_at\":\"unix:2\",\"user_id\":\"x\"}\n",
                 R"({"user_id":"x","fetched_at":"unix:2","workspaces":[1],"novels":{"a":2,"b":1}})"},
        ReadCase{"extra_key_dropped", R"({"user_id":"u","x":{"deep":[1]},"fetched_at":"unix:1","workspaces":[],"novels":{}})",
                 whole},
        ReadCase{"array_form", R"(["u","unix:1",[],{}])", whole},
        ReadCase{"any_values_in_the_last_two", R"(["u","unix:1",null,"text"])",
                 R"({"user_id":"u","fetched_at":"unix:1","workspaces":null,"novels":"text"})"},
        ReadCase{"followed_by_a_line_break", whole + "\n", whole},
        ReadCase{"empty_file", "", "error:EOF while parsing a value at line 1 column 0"},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF" + whole, "error:expected value at line 1 column 1"},
        ReadCase{"only_null", "null", "error:invalid type: null, expected struct CacheData at line 1 column 4"},
        ReadCase{"a_string", R"("x")", "error:invalid type: string \"x\", expected struct CacheData at line 1 column 3"},
        ReadCase{"lacks_novels", R"({"user_id":"u","fetched_at":"unix:1","workspaces":[]})",
                 "error:missing field `novels` at line 1 column 53"},
        ReadCase{"lacks_fetched_at_and_novels", R"({"user_id":"u","workspaces":[]})",
                 "error:missing field `fetched_at` at line 1 column 31"},
        ReadCase{"user_id_a_number", R"({"user_id":5,"fetched_at":"unix:1","workspaces":[],"novels":{}})",
                 "error:invalid type: integer `5`, expected a string at line 1 column 12"},
        ReadCase{"duplicate_field", R"({"user_id":"u","user_id":"v"})",
                 "error:duplicate field `user_id` at line 1 column 28"},
        ReadCase{"second_value", whole + " {}", "error:trailing characters at line 1 column 67"},
        ReadCase{"short_array", R"(["u","unix:1"])",
                 "error:invalid length 2, expected struct CacheData with 4 elements at line 1 column 14"},
        ReadCase{"empty_array", "[]", "error:invalid length 0, expected struct CacheData with 4 elements at line 1 column 2"},
        ReadCase{"long_array", R"(["u","unix:1",[],{},5])", "error:trailing characters at line 1 column 21"},
        ReadCase{"array_first_not_a_string", R"([1,"unix:1",[],{}])",
                 "error:invalid type: integer `1`, expected a string at line 1 column 2"},
        ReadCase{"cut_short", "{\n  \"user_id\": \"u\",\n  \"work", "error:EOF while parsing a string at line 3 column 7"},
        ReadCase{"too_deep", R"(["u","unix:1",)" + std::string(600, '[') + std::string(600, ']') + ",{}]",
                 "error:recursion limit exceeded at line 1 column 526"},
        ReadCase{"deep_but_allowed", R"(["u","unix:1",)" + std::string(511, '[') + std::string(511, ']') + ",{}]",
                 R"({"user_id":"u","fetched_at":"unix:1","workspaces":)" + std::string(511, '[') +
                     std::string(511, ']') + R"(,"novels":{}})"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quelt
