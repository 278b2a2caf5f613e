#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/drawing_mode.hpp"

namespace quelt::platform {
namespace {

namespace fs = std::filesystem;
using Mode = DrawingMode;

TEST(DrawingMode, CompositesOnlyOnARealGpuUnlessAutomationChooses) {
  const struct {
    const char* name;
    DrawingHost host;
    Mode mode;
  } cases[] = {
      {"no render node", {}, Mode::uncomposited},
      {"a GPU's render node", {{"i915"}}, Mode::composited},
      {"only virtual render nodes", {{"vgem", "vkms"}}, Mode::uncomposited},
      {"a virtual node beside a GPU", {{"vgem", "amdgpu"}}, Mode::composited},
      {"GL forced onto the CPU", {{"amdgpu"}, true}, Mode::uncomposited},
      {"automation asks for compositing without a GPU", {{}, false, "composited"}, Mode::composited},
      {"automation asks for none on a GPU", {{"i915"}, false, "uncomposited"}, Mode::uncomposited},
      {"an unknown automation choice is ignored", {{"i915"}, false, "off"}, Mode::composited},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_drawing_mode(c.host), c.mode) << c.name;
}

TEST(DrawingMode, TilesArePaintedOnTheCpuOnlyWhenCompositingWithoutAGpu) {
  const struct {
    const char* name;
    DrawingHost host;
    bool on_cpu;
  } cases[] = {
      {"automation asks for compositing without a render node", {{}, false, "composited"}, true},
      {"automation asks for compositing on virtual nodes only", {{"vgem"}, false, "composited"}, true},
      {"automation asks for compositing with GL forced onto the CPU", {{"i915"}, true, "composited"}, true},
      {"automation asks for compositing on a GPU", {{"i915"}, false, "composited"}, false},
      {"a GPU composites by itself", {{"amdgpu"}}, false},
      {"no GPU, not composited", {}, false},
      {"automation asks for none on a GPU", {{"i915"}, false, "uncomposited"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(paints_tiles_on_cpu(c.host), c.on_cpu) << c.name;
}

class DrawingHostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quelt-drm-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "drivers" / "i915");
    fs::create_directories(root_ / "drivers" / "vgem");
    ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
    ::setenv("QUELT_DRAWING_MODE", "composited", 1);
  }
  void TearDown() override {
    fs::remove_all(root_);
    ::unsetenv("QUELT_DRAWING_MODE");
  }
  // A node as the kernel lists it: class/<name>/device/driver -> the driver's folder.
  void node(const std::string& name, const std::string& driver) {
    fs::create_directories(root_ / "class" / name / "device");
    fs::create_directory_symlink(root_ / "drivers" / driver, root_ / "class" / name / "device" / "driver");
  }
  fs::path root_;
};

TEST_F(DrawingHostFiles, ReadsTheDriversOfRenderNodesOnlyAndTheAutomationChoiceOnlyUnderAutomation) {
  node("renderD128", "vgem");
  node("renderD129", "i915");
  node("card0", "i915");  // a display node, not a render node
  fs::create_directories(root_ / "class" / "renderD130");  // no driver link

  auto host = read_drawing_host(false, root_ / "class");
  std::sort(host.render_node_drivers.begin(), host.render_node_drivers.end());
  EXPECT_EQ(host.render_node_drivers, (std::vector<std::string>{"i915", "unknown", "vgem"}));
  EXPECT_FALSE(host.automation_choice.has_value());
  EXPECT_EQ(read_drawing_host(true, root_ / "class").automation_choice, "composited");
  EXPECT_TRUE(read_drawing_host(false, root_ / "missing").render_node_drivers.empty());
}

TEST_F(DrawingHostFiles, SoftwareGlCountsUnlessEmptyOrZero) {
  for (const auto& [value, forced] : {std::pair{"1", true}, {"true", true}, {"0", false}, {"", false}}) {
    ::setenv("LIBGL_ALWAYS_SOFTWARE", value, 1);
    EXPECT_EQ(read_drawing_host(false, root_ / "class").software_gl_forced, forced) << '"' << value << '"';
  }
  ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
}

}  // namespace
}  // namespace quelt::platform
