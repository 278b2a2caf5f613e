/*
 * Tests the choice between composited and uncomposited drawing, and the reading of the host facts
 * that feed that choice. The first two tests build DrawingHost values directly: render nodes, each
 * with a driver name and whether it opens, a flag for forced software GL, and an optional
 * automation choice. The fixture builds a fake DRM class tree and device folder under a temporary
 * root, linking each node to a named driver folder. It reads them through read_drawing_host, with
 * the environment served from a map.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/drawing_mode.hpp"

namespace quelt::platform {
namespace {

namespace fs = std::filesystem;
using Mode = DrawingMode;

// Compositing needs at least one node that opens and whose driver is not vgem, vkms, virtio_gpu or
// vmwgfx, and no forced software GL. An automation choice of "composited" or "uncomposited"
// overrides all of this, while an unrecognized word such as "off" is ignored.
TEST(DrawingMode, CompositesOnlyOnARealGpuUnlessAutomationChooses) {
  const RenderNode i915{"i915", true}, amdgpu{"amdgpu", true};
  const struct {
    const char* name;
    DrawingHost host;
    Mode mode;
  } cases[] = {
      {"no render node", {}, Mode::uncomposited},
      {"a GPU's render node", {{i915}}, Mode::composited},
      {"a GPU's render node that does not open", {{{"i915", false}}}, Mode::uncomposited},
      {"only virtual render nodes", {{{"vgem", true}, {"vkms", true}}}, Mode::uncomposited},
      {"virtual GPUs that may lack 3D", {{{"virtio_gpu", true}, {"vmwgfx", true}}}, Mode::uncomposited},
      {"a virtual node beside a GPU", {{{"vgem", true}, amdgpu}}, Mode::composited},
      {"GL forced onto the CPU", {{amdgpu}, true}, Mode::uncomposited},
      {"automation asks for compositing without a GPU", {{}, false, "composited"}, Mode::composited},
      {"automation asks for none on a GPU", {{i915}, false, "uncomposited"}, Mode::uncomposited},
      {"an unknown automation choice is ignored", {{i915}, false, "off"}, Mode::composited},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_drawing_mode(c.host), c.mode) << c.name;
}

// Tiles are painted on the CPU only when automation chose compositing although no non-virtual node
// opens or GL is forced onto the CPU.
TEST(DrawingMode, TilesArePaintedOnTheCpuOnlyWhenCompositingWithoutAGpu) {
  const RenderNode i915{"i915", true};
  const struct {
    const char* name;
    DrawingHost host;
    bool on_cpu;
  } cases[] = {
      {"automation asks for compositing without a render node", {{}, false, "composited"}, true},
      {"automation asks for compositing on virtual nodes only", {{{"vgem", true}}, false, "composited"}, true},
      {"automation asks for compositing on a node that does not open", {{{"i915", false}}, false, "composited"}, true},
      {"automation asks for compositing with GL forced onto the CPU", {{i915}, true, "composited"}, true},
      {"automation asks for compositing on a GPU", {{i915}, false, "composited"}, false},
      {"a GPU composites by itself", {{{"amdgpu", true}}}, false},
      {"no GPU, not composited", {}, false},
      {"automation asks for none on a GPU", {{i915}, false, "uncomposited"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(paints_tiles_on_cpu(c.host), c.on_cpu) << c.name;
}

// A fake /sys/class/drm and /dev/dri, and a fake environment.
class DrawingHostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent runs apart, and the removal first clears
    // anything left by an earlier run with the same id.
    root_ = fs::temp_directory_path() / ("quelt-drm-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    // These folders only serve as link targets; the driver name read back for a node is the name
    // of the folder its link points to.
    for (const char* driver : {"i915", "amdgpu", "vgem", "virtio_gpu"}) fs::create_directories(root_ / "drivers" / driver);
    fs::create_directories(root_ / "class");
    fs::create_directories(root_ / "dev");
  }
  void TearDown() override { fs::remove_all(root_); }

  enum class Device { opens, missing, refused };
  // A node as the kernel lists it (class/<name>/device/driver -> the driver's folder) and its device file; a
  // folder in its place cannot be opened for writing, even by root.
  void node(const std::string& name, const std::string& driver, Device device = Device::opens) {
    fs::create_directories(root_ / "class" / name / "device");
    fs::create_directory_symlink(root_ / "drivers" / driver, root_ / "class" / name / "device" / "driver");
    // An empty file stands for a device that opens; Device::missing creates nothing, so the node
    // is listed with no device file.
    if (device == Device::opens) std::ofstream(root_ / "dev" / name) << "";
    if (device == Device::refused) fs::create_directory(root_ / "dev" / name);
  }
  DrawingHost read(bool automation, std::map<std::string, std::string> vars = {}) {
    // The map is captured by value, so the pointers the lookup returns point into the lambda's own
    // copy and stay valid as long as the lambda lives; an unknown name yields null, as an unset
    // variable would.
    return read_drawing_host(automation, {root_ / "class", root_ / "dev"}, [vars](const char* name) -> const char* {
      auto it = vars.find(name);
      return it == vars.end() ? nullptr : it->second.c_str();
    });
  }
  fs::path root_;
};

TEST_F(DrawingHostFiles, CompositesOnlyWhereAGpuRenderNodeOpens) {
  using D = Device;
  const struct {
    const char* name;
    std::vector<std::tuple<const char*, const char*, D>> nodes;
    Mode mode;
  } cases[] = {
      {"a GPU whose device opens", {{"renderD128", "i915", D::opens}}, Mode::composited},
      {"a GPU listed without its device (container, sandbox)", {{"renderD128", "i915", D::missing}}, Mode::uncomposited},
      {"a GPU whose device this process may not open", {{"renderD128", "amdgpu", D::refused}}, Mode::uncomposited},
      {"a virtual GPU without 3D", {{"renderD128", "virtio_gpu", D::opens}}, Mode::uncomposited},
      {"a virtual node, then a GPU that opens",
       {{"renderD128", "vgem", D::opens}, {"renderD129", "amdgpu", D::opens}},
       Mode::composited},
      {"a GPU that does not open, then one that does",
       {{"renderD128", "amdgpu", D::missing}, {"renderD129", "i915", D::opens}},
       Mode::composited},
      {"a display node opens, its render node does not",
       {{"card0", "i915", D::opens}, {"renderD128", "i915", D::missing}},
       Mode::uncomposited},
      {"no DRM at all", {}, Mode::uncomposited},
  };
  for (const auto& c : cases) {
    // Both trees are rebuilt for each case, so nodes and device files from the previous case
    // cannot be read again.
    fs::remove_all(root_ / "class");
    fs::remove_all(root_ / "dev");
    fs::create_directories(root_ / "class");
    fs::create_directories(root_ / "dev");
    for (const auto& [name, driver, device] : c.nodes) node(name, driver, device);
    // Only render nodes count: in the display-node case card0 opens, but the renderD128 beside it
    // has no device file, so nothing composites.
    EXPECT_EQ(choose_drawing_mode(read(false)), c.mode) << c.name;
  }
}

TEST_F(DrawingHostFiles, ReadsTheDriversOfRenderNodesInNameOrderAndTheAutomationChoiceOnlyUnderAutomation) {
  // The nodes are created out of name order, yet they are read back sorted: renderD128 first, and
  // renderD130, which lacks a driver link, is listed with the driver "unknown".
  node("renderD129", "i915");
  node("renderD128", "vgem");
  node("card0", "i915");  // a display node, not a render node
  fs::create_directories(root_ / "class" / "renderD130");  // no driver link

  // The variable is set in both reads, yet the choice appears only when the automation flag is
  // true.
  auto host = read(false, {{"QUELT_DRAWING_MODE", "composited"}});
  std::vector<std::string> drivers;
  for (const auto& n : host.render_nodes) drivers.push_back(n.driver);
  EXPECT_EQ(drivers, (std::vector<std::string>{"vgem", "i915", "unknown"}));
  EXPECT_FALSE(host.automation_choice.has_value());
  EXPECT_EQ(read(true, {{"QUELT_DRAWING_MODE", "composited"}}).automation_choice, "composited");
  // A class folder that does not exist gives an empty node list, and the environment lookup
  // argument may be left out.
  EXPECT_TRUE(read_drawing_host(false, {root_ / "missing", root_ / "dev"}).render_nodes.empty());
}

TEST_F(DrawingHostFiles, SoftwareGlIsForcedOnlyByATrueWord) {
  // The node opens, so the mode follows the flag alone: composited unless the variable forces
  // software GL.
  node("renderD128", "i915");
  const struct {
    const char* value;  // null: not set
    bool forced;
  } cases[] = {
      {"1", true}, {"true", true}, {"TRUE", true}, {"yes", true}, {"Y", true},
      {"0", false}, {"false", false}, {"False", false}, {"no", false}, {"n", false}, {"", false}, {nullptr, false},
  };
  // The accepted words are 1, true, yes and y, in the letter cases shown; zero, the false words,
  // an empty value and an unset variable all leave GL on the GPU.
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["LIBGL_ALWAYS_SOFTWARE"] = c.value;
    const auto host = read(false, vars);
    EXPECT_EQ(host.software_gl_forced, c.forced) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(choose_drawing_mode(host), c.forced ? Mode::uncomposited : Mode::composited) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace quelt::platform
