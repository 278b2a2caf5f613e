// The stream's text path: a body cut into pieces anywhere gives the same text as read whole, every event is
// exactly what the plain record writer makes of its text, and the scan's lengths agree with that writer.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "http/stream_reader.hpp"
#include "http/utf8.hpp"
#include "lib/records.hpp"

using namespace quelt;

namespace {

const std::string stream_id = "s\"1\\\xC3\xA9\x01";

struct Collect : EventSink {
  std::vector<std::string> texts;
  void emit(std::string event, std::string payload) override {
    fuzz::check(event == "sse_chunk", "an event other than sse_chunk", event);
    const auto parsed = nlohmann::json::parse(payload, nullptr, false);
    fuzz::check(!parsed.is_discarded() && parsed.is_object() && parsed.contains("chunk") &&
                    parsed["chunk"].is_string(),
                "a payload that is not a chunk record", payload);
    const auto text = parsed["chunk"].get<std::string>();
    fuzz::check(!text.empty(), "an empty chunk", payload);
    fuzz::check(write_record(SseChunk{stream_id, text}) == payload, "payload differs from the record writer",
                payload);
    texts.push_back(text);
  }
  std::string joined() const {
    std::string all;
    for (const auto& t : texts) all += t;
    return all;
  }
};

std::string feed(std::string_view body, const std::vector<std::size_t>& cuts) {
  Collect sink;
  ChunkSender sender(stream_id, sink);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    sender.take(body.substr(from, cut - from));
    from = cut;
  }
  sender.take(body.substr(from));
  sender.finish();
  return sink.joined();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes seed the cuts; short pieces (0 to 7 bytes) land inside characters often.
  std::uint32_t state = (std::uint32_t{data[0]} << 8 | data[1]) * 2654435761u + 1;
  const std::string_view body = fuzz::as_text(data + 2, size - 2);
  std::vector<std::size_t> cuts;
  for (std::size_t at = 0;;) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    at += state % 8;
    if (at >= body.size()) break;
    cuts.push_back(at);
  }

  const std::string whole = decode_utf8_lossy(body);
  fuzz::check(feed(body, {}) == whole, "one piece differs from the whole body read at once");
  fuzz::check(feed(body, cuts) == whole, "cut pieces differ from the whole body read at once");

  const JsonTextScan scan = scan_json_text(body);
  const std::string_view text = body.substr(0, scan.text_length);
  fuzz::check(decode_utf8_lossy(text) == text, "the scan's text is not valid UTF-8");
  const std::string_view rest = body.substr(scan.text_length);
  fuzz::check(rest.empty() || (static_cast<unsigned char>(rest[0]) >= 0x80 && utf8_sequence_length(rest) == 0),
              "the scan stopped before a whole character");
  fuzz::check(compact_json(nlohmann::json(std::string(text))).size() == scan.escaped_length + 2,
              "the scan's escaped length differs from the record writer");
  return 0;
}
