#include "platform/drawing_mode.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

namespace quelt::platform {

namespace {

// DRM drivers that expose a render node without a GPU behind it.
constexpr std::array<std::string_view, 2> cpu_drivers{"vgem", "vkms"};

bool gpu_driver(std::string_view driver) {
  return !driver.empty() && std::find(cpu_drivers.begin(), cpu_drivers.end(), driver) == cpu_drivers.end();
}

// A render node driven by real GPU hardware, and GL not forced onto the CPU.
bool has_gpu(const DrawingHost& host) {
  const auto& drivers = host.render_node_drivers;
  return !host.software_gl_forced &&
         std::any_of(drivers.begin(), drivers.end(), [](const std::string& d) { return gpu_driver(d); });
}

}  // namespace

DrawingMode choose_drawing_mode(const DrawingHost& host) {
  if (host.automation_choice == "composited") return DrawingMode::composited;
  if (host.automation_choice == "uncomposited") return DrawingMode::uncomposited;
  return has_gpu(host) ? DrawingMode::composited : DrawingMode::uncomposited;
}

bool paints_tiles_on_cpu(const DrawingHost& host) {
  return choose_drawing_mode(host) == DrawingMode::composited && !has_gpu(host);
}

DrawingHost read_drawing_host(bool automation, const std::filesystem::path& drm_class) {
  namespace fs = std::filesystem;
  DrawingHost host;
  std::error_code ec;
  for (fs::directory_iterator it(drm_class, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("renderD")) continue;
    std::error_code link_error;
    const fs::path driver = fs::read_symlink(it->path() / "device" / "driver", link_error);
    // A node whose driver cannot be read is still a node: count it as hardware rather than guess it away.
    host.render_node_drivers.push_back(link_error ? std::string("unknown") : driver.filename().string());
  }
  const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
  host.software_gl_forced = software && *software && std::string_view(software) != "0";
  if (const char* choice = std::getenv("QUELT_DRAWING_MODE"); automation && choice) host.automation_choice = choice;
  return host;
}

std::string_view drawing_mode_name(DrawingMode mode) {
  return mode == DrawingMode::composited ? "composited" : "uncomposited";
}

}  // namespace quelt::platform
