#pragma once

#include <span>
#include <vector>

#include "lib/result.hpp"

namespace quelt::platform {

// An image as RGBA bytes, rows top to bottom, no padding.
struct RgbaImage {
  std::vector<unsigned char> rgba;
  int width = 0;
  int height = 0;
};

// Decodes an image file (PNG) and scales it to size × size; a size that is not positive counts as 32. The
// error names what the decoder said.
Result<RgbaImage> decode_icon(std::span<const unsigned char> bytes, int size);

}  // namespace quelt::platform
