/*
 * Embeds the window icon PNG in read-only data between two global labels at build time;
 * window_icon_png() returns those bytes as a span.
 */
#include "configuration/app_icon.hpp"

// QUELT_WINDOW_ICON is the PNG's absolute path (set by configuration/CMakeLists.txt).
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl quelt_window_icon_png\n"
    "quelt_window_icon_png:\n"
    ".incbin \"" QUELT_WINDOW_ICON "\"\n"
    ".globl quelt_window_icon_png_end\n"
    "quelt_window_icon_png_end:\n"
    ".previous\n");

extern "C" const unsigned char quelt_window_icon_png[];
extern "C" const unsigned char quelt_window_icon_png_end[];

namespace quelt::app_config {

std::span<const unsigned char> window_icon_png() {
  // The size is the distance between the two labels.
  return {quelt_window_icon_png, static_cast<size_t>(quelt_window_icon_png_end - quelt_window_icon_png)};
}

}  // namespace quelt::app_config
