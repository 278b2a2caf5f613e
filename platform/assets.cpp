/*
 * Serves the embedded front end. A request URI is cut to a path, looked up in the sorted table
 * with route fallbacks, typed by its extension, and decompressed from Brotli when it is sent.
 */
#include "platform/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace quelt::platform {

namespace {

constexpr std::string_view kOrigin = "quelt://localhost";

// Binary search by byte order of `path`, so the table must be sorted that way or present paths are
// missed.
const EmbeddedAsset* exact(std::span<const EmbeddedAsset> table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

std::string request_path_of(std::string_view uri) {
  if (!uri.starts_with(kOrigin)) return {};
  std::string_view rest = uri.substr(kOrigin.size());
  // The prefix test alone would also accept a longer host, so the origin must end the URI or be
  // followed by '/'.
  if (!rest.empty() && rest.front() != '/') return {};  // "quelt://localhostevil/..."
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  if (auto* a = exact(table, path)) return a;
  std::string p(path);
  if (auto* a = exact(table, p + ".html")) return a;
  // "/app" and "/app/" both try "/app/index.html".
  if (auto* a = exact(table, p.ends_with('/') ? p + "index.html" : p + "/index.html")) return a;
  // Any unknown path gets the app's index so client-side routes load; null only when the table has
  // no "/index.html".
  return exact(table, "/index.html");
}

std::string_view media_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> types{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  // Only the last segment is searched for a dot, so "/v1.2/app" has no extension and gets
  // octet-stream.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // Only the text after the last dot counts, so "a.tar.gz" looks up ".gz". Lowercasing lets ".PNG"
  // match ".png".
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, type] : types)
    if (e == ext) return type;
  return "application/octet-stream";
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = asset.brotli.size();
  const uint8_t* next_in = asset.brotli.data();
  // Seeded with NEEDS_MORE_OUTPUT so the loop runs at least once.
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // No output buffer is given, so the decoder keeps its output and TakeOutput below drains it
    // after each step.
    size_t avail_out = 0;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, nullptr, nullptr);
    size_t n = 0;
    while (const uint8_t* chunk = BrotliDecoderTakeOutput(st, &n)) {
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(chunk), n);
    }
  }
  BrotliDecoderDestroyInstance(st);
  // Truncated input ends the loop with NEEDS_MORE_INPUT and fails. Leftover input after a complete
  // stream also fails, so trailing bytes are rejected.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace quelt::platform
