#pragma once

#include <span>

namespace quelt::app_config {

// icons/32x32.png as compiled in: the source of the default window icon.
std::span<const unsigned char> window_icon_png();

}  // namespace quelt::app_config
