#include "platform/drawing_mode.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

namespace quelt::platform {

namespace {

// DRM drivers whose render node may have no GPU with 3D behind it.
constexpr std::array<std::string_view, 4> cpu_drivers{"vgem", "vkms", "virtio_gpu", "vmwgfx"};

bool gpu_driver(std::string_view driver) {
  return !driver.empty() && std::find(cpu_drivers.begin(), cpu_drivers.end(), driver) == cpu_drivers.end();
}

// A render node that opens, driven by GPU hardware, and GL not forced onto the CPU.
bool has_gpu(const DrawingHost& host) {
  const auto& nodes = host.render_nodes;
  return !host.software_gl_forced &&
         std::any_of(nodes.begin(), nodes.end(), [](const RenderNode& n) { return n.opens && gpu_driver(n.driver); });
}

// As the GL library reads a boolean variable: only a true word forces software; "false", "no", "0" and "" do not.
bool true_word(const char* value) {
  if (!value) return false;
  std::string word(value);
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word == "1" || word == "true" || word == "yes" || word == "y";
}

bool opens(const std::filesystem::path& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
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

DrawingHost read_drawing_host(bool automation, const DrawingPaths& paths, const Environment& env) {
  namespace fs = std::filesystem;
  std::vector<std::pair<std::string, std::string>> found;  // name, driver
  std::error_code ec;
  for (fs::directory_iterator it(paths.drm_class, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("renderD")) continue;
    std::error_code link_error;
    const fs::path driver = fs::read_symlink(it->path() / "device" / "driver", link_error);
    // A node whose driver cannot be read is still a node: count it as hardware rather than guess it away.
    found.emplace_back(name, link_error ? std::string("unknown") : driver.filename().string());
  }
  std::sort(found.begin(), found.end());
  DrawingHost host;
  bool opened = false;
  for (auto& [name, driver] : found) {
    const bool opens_now = !opened && gpu_driver(driver) && opens(paths.devices / name);
    opened = opened || opens_now;
    host.render_nodes.push_back({std::move(driver), opens_now});
  }
  host.software_gl_forced = true_word(env("LIBGL_ALWAYS_SOFTWARE"));
  if (const char* choice = env("QUELT_DRAWING_MODE"); automation && choice) host.automation_choice = choice;
  return host;
}

std::string_view drawing_mode_name(DrawingMode mode) {
  return mode == DrawingMode::composited ? "composited" : "uncomposited";
}

}  // namespace quelt::platform
