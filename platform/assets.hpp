#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelt::platform {

// One file of the front end, stored Brotli-compressed inside the executable. `path` is absolute within the
// app's origin ("/index.html").
struct EmbeddedAsset {
  std::string_view path;
  std::span<const unsigned char> brotli;
};

// The table the build compiles into the executable, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

// The path part of a request URI for the app's origin: no scheme, host, query or fragment; "" for others.
std::string request_path_of(std::string_view uri);

// Looks a request path up with the fallbacks that let the front end's routes load directly: the path itself,
// the path + ".html", the path + "/index.html", then "/index.html".
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The media type sent for a file; module scripts need text/javascript or WebKit refuses to run them.
std::string_view media_type_for(std::string_view path);

// Decompresses a stored file; nothing when the stored bytes are not valid Brotli.
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);

}  // namespace quelt::platform
