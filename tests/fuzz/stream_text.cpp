// The stream's text path: a body cut into pieces anywhere gives the same text as read whole, every event is
// exactly what the plain record writer makes of its text, and the scan's lengths agree with that writer.
//
// The writer escapes a text character by character, so the payloads of a body's events are the writer's
// payload for the whole body cut at character boundaries: each event is checked against that one payload
// (its slice and the place of its cut) rather than parsed and written again, which keeps a run linear in the
// body's length. The first and last event of the cut feed are still parsed and written again in full.
#include <array>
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

std::string payload_of(std::string text) {
  return write_record(SseChunk{stream_id, std::move(text)});
}

// The writer's payload for an empty text: what comes before and after the text in every payload.
const std::string empty_payload = payload_of("");
const std::string_view head = std::string_view(empty_payload).substr(0, empty_payload.size() - 2);
const std::string_view tail = std::string_view(empty_payload).substr(empty_payload.size() - 2);

// The size of each ASCII byte once the writer has escaped it, learnt from the writer; the bytes of a longer
// character are written as they are.
const std::array<std::size_t, 0x80> escaped_size = [] {
  std::array<std::size_t, 0x80> sizes{};
  for (std::size_t b = 0; b < sizes.size(); ++b)
    sizes[b] = payload_of(std::string(1, static_cast<char>(b))).size() - empty_payload.size();
  return sizes;
}();

std::string_view text_in(std::string_view payload) {
  fuzz::check(payload.size() >= empty_payload.size() && payload.starts_with(head) && payload.ends_with(tail),
              "a payload that is not a chunk record", payload);
  return payload.substr(head.size(), payload.size() - empty_payload.size());
}

// The whole body as the writer writes it, and which of its places are character boundaries.
struct Whole {
  std::string text;         // the body read at once
  std::string escaped;      // the writer's text for it, without the record around it
  std::vector<bool> cut_ok;  // per place in `escaped`: a character starts (or the text ends) there

  explicit Whole(std::string_view body) : text(decode_utf8_lossy(body)) {
    const std::string payload = payload_of(text);
    escaped = text_in(payload);
    cut_ok.assign(escaped.size() + 1, false);
    std::size_t at = 0;
    for (char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if ((b & 0xC0) != 0x80 && at < cut_ok.size()) cut_ok[at] = true;
      at += b < 0x80 ? escaped_size[b] : 1;
    }
    fuzz::check(at == escaped.size(), "the writer does not escape character by character", text);
    cut_ok[at] = true;
  }
};

struct Collect : EventSink {
  const Whole& whole;
  std::size_t at = 0;  // how much of whole.escaped the events so far have covered
  bool in_full;        // the first and last payloads are parsed and written again
  std::string last;    // the latest payload

  Collect(const Whole& w, bool full) : whole(w), in_full(full) {}

  void emit(std::string event, std::string payload) override {
    fuzz::check(event == "sse_chunk", "an event other than sse_chunk", event);
    const std::string_view text = text_in(payload);
    fuzz::check(!text.empty(), "an empty chunk", payload);
    fuzz::check(at + text.size() <= whole.escaped.size() && whole.escaped.compare(at, text.size(), text) == 0,
                "an event's text differs from the body read at once", payload);
    const std::size_t from = at;
    at += text.size();
    fuzz::check(whole.cut_ok[at], "an event cut inside a character", payload);
    if (in_full && from == 0) check_in_full(payload);
    last = std::move(payload);
  }

  // The payload parsed and written again by the record writer.
  static void check_in_full(const std::string& payload) {
    const auto parsed = nlohmann::json::parse(payload, nullptr, false);
    fuzz::check(!parsed.is_discarded() && parsed.is_object() && parsed.contains("chunk") &&
                    parsed["chunk"].is_string(),
                "a payload that is not a chunk record", payload);
    fuzz::check(payload_of(parsed["chunk"].get<std::string>()) == payload,
                "payload differs from the record writer", payload);
  }
};

void feed(const Whole& whole, std::string_view body, const std::vector<std::size_t>& cuts, bool in_full,
          const char* what) {
  Collect sink(whole, in_full);
  ChunkSender sender(stream_id, sink);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    sender.take(body.substr(from, cut - from));
    from = cut;
  }
  sender.take(body.substr(from));
  sender.finish();
  fuzz::check(sink.at == whole.escaped.size(), what);
  if (in_full && !sink.last.empty()) Collect::check_in_full(sink.last);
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

  const Whole whole(body);
  feed(whole, body, {}, false, "one piece differs from the whole body read at once");
  feed(whole, body, cuts, true, "cut pieces differ from the whole body read at once");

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
