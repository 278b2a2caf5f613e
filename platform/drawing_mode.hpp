#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::platform {

// How the web view draws. Composited drawing pays off only with a GPU: on software GL it costs more than it
// saves (measured: typing reached the screen 7× later on an empty thread, and the page process took more memory).
enum class DrawingMode { composited, uncomposited };

// One DRM render node as the system shows it.
struct RenderNode {
  // The kernel driver behind it ("i915", "amdgpu", "vgem", …; "unknown" when the link cannot be read).
  std::string driver;
  // Its device file under /dev/dri opens for this process. Missing in a container or sandbox without the
  // device, refused in a session without access to it: then GL cannot reach the GPU and falls back to the CPU.
  bool opens = false;
};

// What the machine offers for drawing, read from the system; a value so the rule is tested without one.
struct DrawingHost {
  // In the order of their names.
  std::vector<RenderNode> render_nodes;
  // LIBGL_ALWAYS_SOFTWARE holds a true value ("1", "true", "yes", "y", any case): GL runs on the CPU whatever
  // the hardware.
  bool software_gl_forced = false;
  // Under automation only: QUELT_DRAWING_MODE ("composited" or "uncomposited") chooses, so a benchmark can set
  // both modes side by side on one machine. Any other value is ignored.
  std::optional<std::string> automation_choice;
};

// Composited when a render node that opens is driven by GPU hardware and GL is not forced onto the CPU;
// otherwise uncomposited. The virtual drivers vgem and vkms render on the CPU; the virtual GPUs virtio_gpu and
// vmwgfx register a render node whether or not the host gives them 3D, and without it GL runs on the CPU, so
// none of them counts as a GPU.
DrawingMode choose_drawing_mode(const DrawingHost& host);

// Composited without a GPU (reachable only when automation asks for it): WebKit would paint its tiles with GL on
// several worker threads through Mesa's software rasteriser, where a worker crashed the page process. Then the
// tiles are painted on the CPU (WEBKIT_SKIA_ENABLE_CPU_RENDERING) and GL only composites them.
bool paints_tiles_on_cpu(const DrawingHost& host);

// Where the render nodes are listed (each "renderD*" entry's device/driver link) and where their device files are.
struct DrawingPaths {
  std::filesystem::path drm_class = "/sys/class/drm";
  std::filesystem::path devices = "/dev/dri";
};

// Looks up an environment variable; null when it is not set.
using Environment = std::function<const char*(const char*)>;

// Reads the render nodes and the two variables; `automation` says whether the automation choice counts. Only
// nodes of a GPU driver are opened, in name order, and none after the first that opens: opening a node can wake
// a sleeping GPU, and one node is all the decision needs.
DrawingHost read_drawing_host(bool automation, const DrawingPaths& paths = {},
                              const Environment& env = [](const char* name) { return std::getenv(name); });

std::string_view drawing_mode_name(DrawingMode mode);

}  // namespace quelt::platform
