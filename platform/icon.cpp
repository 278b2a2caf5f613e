/*
 * Decodes image bytes with a GdkPixbuf loader, adds an alpha channel, scales the result to a size
 * × size square when its dimensions differ, and copies the rows into a tightly packed RGBA buffer.
 */
#include "platform/icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <memory>
#include <string>

namespace quelt::platform {

Result<RgbaImage> decode_icon(std::span<const unsigned char> bytes, int size) {
  if (size <= 0) size = 32;
  // The loader is released by g_object_unref on every return path.
  std::unique_ptr<GdkPixbufLoader, decltype(&g_object_unref)> loader(gdk_pixbuf_loader_new(), g_object_unref);
  GError* err = nullptr;
  if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &err) ||
      !gdk_pixbuf_loader_close(loader.get(), &err)) {
    // err can stay null on failure, so a fixed message stands in.
    std::string why = err ? err->message : "the image could not be decoded";
    if (err) g_error_free(err);
    return Error{why};
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded) return Error{"the image could not be decoded"};
  std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0),
                                                             g_object_unref);
  if (!rgba) return Error{"the image could not be converted to RGBA"};
  if (gdk_pixbuf_get_width(rgba.get()) != size || gdk_pixbuf_get_height(rgba.get()) != size)
    rgba.reset(gdk_pixbuf_scale_simple(rgba.get(), size, size, GDK_INTERP_BILINEAR));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) return Error{"the image could not be scaled"};

  RgbaImage out;
  out.width = size;
  out.height = size;
  out.rgba.resize(static_cast<size_t>(size) * size * 4);
  // The rowstride may include padding, so each row copies only size × 4 bytes; for size 32 that is
  // 128 bytes a row, 4096 in all.
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  for (int y = 0; y < size; ++y)
    std::copy_n(pixels + static_cast<size_t>(y) * stride, static_cast<size_t>(size) * 4,
                out.rgba.begin() + static_cast<std::ptrdiff_t>(y) * size * 4);
  return out;
}

}  // namespace quelt::platform
