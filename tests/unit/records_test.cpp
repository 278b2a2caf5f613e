/*
 * Checks that the record writers turn answer and event structs into compact JSON text, comparing
 * each result byte for byte with an expected string. This fixes member order, leaves out absent
 * optional members and fixes the escaping. A second test shows that invalid UTF-8 in an HTTP body
 * becomes a replacement character rather than an exception.
 */
#include "lib/records.hpp"

#include <gtest/gtest.h>

namespace quelt {
namespace {

using nlohmann::json;

// Answers and payloads are compact JSON with members in a fixed order; absent optional members are left out.
TEST(RecordWriters, KeepMemberOrderAndLeaveOutAbsentMembers) {
  // Each pair holds a writer's output and the exact text expected. The HttpResponse headers are
  // given as set-cookie then content-type but are expected in the reverse order.
  const std::pair<std::string, std::string> cases[] = {
      {write_record(SseEnd{"s1", true, std::nullopt}), R"({"stream_id":"s1","ok":true})"},
      {write_record(SseEnd{"s1", false, "HTTP 402: {\"detail\":\"余额不足\"}"}),
       R"({"stream_id":"s1","ok":false,"error":"HTTP 402: {\"detail\":\"余额不足\"}"})"},
      {write_record(SseChunk{"s1", "data: 你好\n\n"}), R"({"stream_id":"s1","chunk":"data: 你好\n\n"})"},
      {write_record(HttpResponse{200, {{"set-cookie", "a=1"}, {"content-type", "application/json"}}, "{}"}),
       R"({"status":200,"headers":{"content-type":"application/json","set-cookie":"a=1"},"body":"{}"})"},
      {write_record(UpdateInfo{false, "up_to_date", "0.1.68", std::nullopt, std::nullopt, std::nullopt}),
       R"({"available":false,"status":"up_to_date","current_version":"0.1.68"})"},
      {write_record(UpdateInfo{true, "update_available", "0.1.68", "0.2.0", "2030-01-01", "notes"}),
       R"({"available":true,"status":"update_available","current_version":"0.1.68","version":"0.2.0","date":"2030-01-01","body":"notes"})"},
      {write_record(CacheData{"u1", "unix:1", json::array(), json::object()}),
       R"({"user_id":"u1","fetched_at":"unix:1","workspaces":[],"novels":{}})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

TEST(RecordWriters, InvalidUtf8InABodyIsReplacedNotThrown) {
  // The stray byte after "a" comes out as the three bytes of the replacement character, so the
  // body is still valid JSON text.
  EXPECT_EQ(write_record(HttpResponse{200, {}, "a\xff"}),
            "{\"status\":200,\"headers\":{},\"body\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace quelt
