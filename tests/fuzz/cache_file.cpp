// The per-user cache file, as damage or an edit may leave it: it reads or is refused with a text, and what
// reads writes back to a file that reads the same.
#include "cache/cache_file.hpp"
#include "fuzz_check.hpp"
#include "http/utf8.hpp"

using namespace quelt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // Bytes that are not UTF-8 are refused before any parsing ("读缓存文件失败"), as the command reads the file.
  if (utf8_complete_prefix(text) != text.size()) return 0;
  const auto cache = parse_cache_data(text);
  if (!cache) {
    fuzz::check(!cache.error().empty(), "a refused cache file without a text", text);
    return 0;
  }
  const std::string written = cache_file_text(*cache);
  const auto again = parse_cache_data(written);
  fuzz::check(again.ok(), "a cache file written from a read one does not read", written);
  fuzz::check(again->user_id == cache->user_id && again->fetched_at == cache->fetched_at &&
                  again->workspaces == cache->workspaces && again->novels == cache->novels,
              "a cache file written from a read one reads different", written);
  return 0;
}
