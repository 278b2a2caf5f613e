/*
 * Checks that decode_icon turns the embedded window icon PNG into RGBA pixels at a requested
 * square size, and that it reports damaged or empty input as an error. It also checks that the app
 * context builder carries the icon, configuration, package, access authority and a copy of the
 * file set. When the icon fails to decode, the context is still built, just without an icon.
 */
#include <gtest/gtest.h>

#include "configuration/app_icon.hpp"
#include "platform/app_context.hpp"

namespace quelt::platform {
namespace {

TEST(DefaultWindowIcon, DecodesTheEmbeddedPngToRgbaAtThirtyTwoPixels) {
  auto png = app_config::window_icon_png();
  ASSERT_GT(png.size(), 8u);
  // Bytes 1 to 3 of a PNG file's signature spell "PNG", so this catches a resource that is not a
  // PNG at all.
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  auto icon = decode_icon(png, kDefaultIconSize);
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 32);
  EXPECT_EQ(icon->height, 32);
  ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  // The favicon is a round badge: clear corners, an opaque centre.
  EXPECT_EQ(icon->rgba[3], 0);
  // Index 3 is the alpha of pixel (0,0), a corner. (16 * 32 + 4) * 4 + 3 is the alpha of row 16,
  // column 4, which lies inside the badge.
  EXPECT_EQ(icon->rgba[(16 * 32 + 4) * 4 + 3], 255);
}

TEST(DefaultWindowIcon, ScalesOtherSizesAndTakesThirtyTwoForASizeThatIsNotPositive) {
  struct Case {
    int asked, got;
  } cases[] = {{16, 16}, {48, 48}, {0, 32}, {-5, 32}};
  for (const auto& c : cases) {
    auto icon = decode_icon(app_config::window_icon_png(), c.asked);
    ASSERT_TRUE(icon) << c.asked;
    EXPECT_EQ(icon->width, c.got);
    EXPECT_EQ(icon->rgba.size(), static_cast<size_t>(c.got * c.got * 4));
  }
}

TEST(DefaultWindowIcon, ADamagedImageIsAnErrorAndTheContextIsBuiltWithoutAnIcon) {
  auto png = app_config::window_icon_png();
  // The signature and the header chunk only, and the same with the header's bytes damaged.
  const std::vector<unsigned char> header_only(png.begin(), png.begin() + 33);
  std::vector<unsigned char> damaged(png.begin(), png.end());
  // The flipped bytes 16 to 28 lie within the first 33 bytes that header_only keeps, so the damage
  // hits the same header.
  for (size_t i = 16; i < 29; ++i) damaged[i] ^= 0x5a;
  const std::vector<unsigned char> garbage{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  const std::vector<unsigned char> empty;
  const std::vector<unsigned char>* inputs[] = {&header_only, &damaged, &garbage, &empty};
  for (const auto* bytes : inputs) {
    auto icon = decode_icon(*bytes, 32);
    ASSERT_FALSE(icon) << bytes->size();
    EXPECT_FALSE(icon.error().empty());
  }
  testing::internal::CaptureStderr();
  // A failed icon decode is reported on stderr rather than stopping the build, and the access
  // authority is still built from the full tables.
  AppContext ctx = build_app_context(EmbeddedFileSet{}, garbage);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ctx.default_window_icon);
  EXPECT_NE(err.find("failed to load the default window icon from the application icon resource: "),
            std::string::npos)
      << err;
  ASSERT_TRUE(ctx.authority);
  EXPECT_EQ(ctx.authority->tables().granted_rows.size(), 129u);
}

TEST(AppContext, HoldsTheConfigurationPackageIconAuthorityAndItsOwnCopyOfTheFileSet) {
  static const unsigned char blob[] = {1, 2, 3};
  const EmbeddedAsset assets[] = {{"/index.html", blob}};
  EmbeddedFileSet files{assets};
  AppContext ctx = context_creation_thread(files);
  EXPECT_EQ(ctx.config.app_identifier, "com.quelt.quelt");
  EXPECT_EQ(ctx.package.version.text(), "0.1.68");
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.default_window_icon->width, 32);
  ASSERT_TRUE(ctx.files);
  // A different address from the local `files` shows that the context holds its own copy, not a
  // pointer to the caller's file set.
  EXPECT_NE(ctx.files.get(), &files);
  ASSERT_EQ(ctx.files->assets.size(), 1u);
  EXPECT_EQ(ctx.files->assets[0].path, "/index.html");
  ASSERT_TRUE(ctx.authority);
  EXPECT_EQ(ctx.authority->manifests().size(), 14u);
  EXPECT_TRUE(std::holds_alternative<Admission>(
      ctx.authority->decide("plugin:store|get", Caller{true, "quelt://localhost/", "main", "main"})));
}

}  // namespace
}  // namespace quelt::platform
