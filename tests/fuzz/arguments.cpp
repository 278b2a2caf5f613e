// The argument reader over any JSON the page could post: every call is answered with a value or with an
// error in the page's wording, never a crash.
#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "lib/args.hpp"

using namespace quelt;

namespace {

template <class T>
void read(const CommandCall& call, std::string_view key) {
  const auto result = read_argument<T>(call, key);
  if (!result) {
    const std::string prefix = "invalid args `" + std::string(key) + "` for command `" + call.name + "`: ";
    fuzz::check(result.error().starts_with(prefix) && result.error().size() > prefix.size(),
                "an argument error without its wording", result.error());
  }
}

template <class T, class Parse>
void parse(Parse parse_value, const nlohmann::json& value) {
  const Result<T> result = parse_value(value);
  if (!result) fuzz::check(!result.error().empty(), "a reader error without a text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = nlohmann::json::parse(fuzz::as_text(data, size), nullptr, false);
  if (args.is_discarded()) return 0;
  describe_unexpected(args);
  parse<std::string>(parse_string, args);
  parse<HttpRequest>(parse_http_request, args);
  parse<StreamRequest>(parse_stream_request, args);
  parse<RefreshCacheRequest>(parse_refresh_cache_request, args);
  if (!args.is_object()) return 0;
  CommandCall call{"fuzz", args, false, {}};
  read<std::string>(call, "url");
  read<HttpRequest>(call, "request");
  read<StreamRequest>(call, "request");
  read<RefreshCacheRequest>(call, "request");
  return 0;
}
