// The strict reader against nlohmann's as oracle: the same verdict and the same value for any text, but for
// what the strict one refuses on purpose (a byte-order mark, nesting past its bound); what it reads, it
// reads back from its own compact form. nlohmann's reader stops at a NUL byte as at the end of the text, so
// "1\0x" is a value to it; the strict reader refuses the rest.
#include <nlohmann/json.hpp>
#include <vector>

#include "fuzz_check.hpp"
#include "lib/records.hpp"
#include "lib/strict_json.hpp"

using namespace quelt;

namespace {

// Deepest nesting of containers, without recursion.
int depth_of(const nlohmann::json& root) {
  int deepest = 0;
  std::vector<std::pair<const nlohmann::json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [value, depth] = todo.back();
    todo.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& inner : *value) todo.emplace_back(&inner, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto strict = parse_json_strict(text);
  const auto loose = nlohmann::json::parse(text, nullptr, false);
  if (strict) {
    fuzz::check(!loose.is_discarded(), "the strict reader took what nlohmann refuses", text);
    fuzz::check(*strict == loose, "the readers disagree on the value", text);
    const auto again = parse_json_strict(compact_json(*strict));
    fuzz::check(again && *again == *strict, "the compact form does not read back", text);
  } else {
    fuzz::check(!strict.error().empty(), "an error without a text", text);
    const bool bom = text.starts_with("\xEF\xBB\xBF");
    const bool nul = text.find('\0') != std::string_view::npos;
    fuzz::check(loose.is_discarded() || bom || nul || depth_of(loose) > JsonReader::max_depth,
                "the strict reader refused what nlohmann takes", strict.error());
  }
  return 0;
}
