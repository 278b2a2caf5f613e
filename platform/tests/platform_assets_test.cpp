/*
 * Checks how embedded assets are found by path, how a request URI becomes a path, which media type
 * a path gets, and how a compressed asset is unpacked. A small helper compresses text with Brotli
 * so each test builds tables in the compressed form the lookup and decompressor receive. The
 * lookup cases show the fallback order: the exact path, then the path plus ".html", then the path
 * plus "/index.html", and otherwise the start page.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/assets.hpp"

namespace quelt::platform {
namespace {

std::vector<unsigned char> pack(const std::string& text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  // size goes in as the buffer's capacity and comes back as the number of bytes actually written,
  // so the resize keeps only the compressed stream.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// A table shaped like the front end's build output (sorted, as the build step writes it).
struct Fixture {
  // Members are initialized in declaration order, so the four packed buffers exist before the
  // table below is built from them.
  std::vector<unsigned char> index = pack("<!doctype html>"), app = pack("export {}"), about = pack("about"),
                             docs = pack("docs");
  std::vector<EmbeddedAsset> table{
      {"/about.html", about}, {"/assets/app-1a2b.js", app}, {"/docs/index.html", docs}, {"/index.html", index}};
};

TEST(AssetLookup, FallsBackLikeTheFrontEndsRoutesNeed) {
  Fixture f;
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/assets/app-1a2b.js", "/assets/app-1a2b.js"},
      {"/about", "/about.html"},            // path + ".html"
      {"/docs", "/docs/index.html"},        // path + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/", "/index.html"},
      {"/login", "/index.html"},            // routes of the front end load the start page
      {"/settings", "/index.html"},
      {"/assets/missing-9z.js", "/index.html"},
  };
  for (const auto& c : cases) {
    const EmbeddedAsset* a = find_asset(f.table, c.request);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(a->path, c.served) << c.request;
  }
}

TEST(AssetLookup, AnEmptyTableServesNothing) {
  EXPECT_EQ(find_asset({}, "/index.html"), nullptr);
}

// Only the quelt scheme with the host exactly localhost yields a path, with the query and fragment
// dropped and a bare origin giving "/"; a longer host or another scheme yields an empty string.
TEST(AssetLookup, RequestPathKeepsOnlyThePathOfTheAppsOrigin) {
  struct Case {
    const char* uri;
    const char* path;
  } cases[] = {
      {"quelt://localhost/index.html", "/index.html"},
      {"quelt://localhost/login?next=%2F#top", "/login"},
      {"quelt://localhost", "/"},
      {"quelt://localhostevil/index.html", ""},
      {"https://localhost/index.html", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path_of(c.uri), c.path) << c.uri;
}

// The extension is matched regardless of case and only in the last path segment, so a dot in a
// folder name leaves the default binary type.
TEST(AssetMediaType, ModuleScriptsAndFontsGetTheTypesWebKitNeeds) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"/assets/chunk.MJS", "text/javascript; charset=utf-8"},
      {"/assets/index.css", "text/css; charset=utf-8"},
      {"/assets/MiSans-400.woff2", "font/woff2"},
      {"/favicon.ico", "image/x-icon"},
      {"/favicon-32.png", "image/png"},
      {"/LICENSE", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_for(c.path), c.type) << c.path;
}

TEST(AssetDecompression, RoundTripsAndRejectsDamagedData) {
  std::string big(300000, 'x');
  // Every seventh byte is a letter cycling through the alphabet, so the input is not one repeated
  // byte.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  auto packed = pack(big);
  auto out = decompress_asset({"/big.js", packed});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, big);

  auto truncated = packed;
  // Half of a valid stream and a few arbitrary bytes must both give a false result rather than
  // data.
  truncated.resize(truncated.size() / 2);
  EXPECT_FALSE(decompress_asset({"/big.js", truncated}));
  std::vector<unsigned char> garbage{0xff, 0xff, 0xff, 0xff, 0x00};
  EXPECT_FALSE(decompress_asset({"/x", garbage}));
}

}  // namespace
}  // namespace quelt::platform
