#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::platform {

// How the web view draws. Composited drawing pays off only with a GPU: on software GL it costs more than it
// saves (measured: typing reached the screen 7× later on an empty thread, and the page process took more memory).
enum class DrawingMode { composited, uncomposited };

// What the machine offers for drawing, read from the system; a value so the rule is tested without one.
struct DrawingHost {
  // The kernel driver of each DRM render node ("i915", "amdgpu", "vgem", …), in any order.
  std::vector<std::string> render_node_drivers;
  // LIBGL_ALWAYS_SOFTWARE is set to a value other than "0" or empty: GL runs on the CPU whatever the hardware.
  bool software_gl_forced = false;
  // Under automation only: QUELT_DRAWING_MODE ("composited" or "uncomposited") chooses, so a benchmark can set
  // both modes side by side on one machine. Any other value is ignored.
  std::optional<std::string> automation_choice;
};

// Composited when a render node is driven by real GPU hardware and GL is not forced onto the CPU; otherwise
// uncomposited. Virtual DRM drivers (vgem, vkms) render on the CPU and count as none.
DrawingMode choose_drawing_mode(const DrawingHost& host);

// Composited without a GPU (reachable only when automation asks for it): WebKit would paint its tiles with GL on
// several worker threads through Mesa's software rasteriser, where a worker crashed the page process. Then the
// tiles are painted on the CPU (WEBKIT_SKIA_ENABLE_CPU_RENDERING) and GL only composites them.
bool paints_tiles_on_cpu(const DrawingHost& host);

// Reads the render nodes' drivers under `drm_class` (/sys/class/drm: each "renderD*" entry's device/driver
// link) and the two variables; `automation` says whether the automation choice counts.
DrawingHost read_drawing_host(bool automation, const std::filesystem::path& drm_class = "/sys/class/drm");

std::string_view drawing_mode_name(DrawingMode mode);

}  // namespace quelt::platform
