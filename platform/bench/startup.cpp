// Start to first paint with the embedded front end, and the memory of the whole process tree (this process
// plus WebKit's web and network processes, RSS and PSS) once the page has settled. Run under a display:
//   xvfb-run -a build/bench_startup
#include <chrono>
#include <unistd.h>

#include "bench_window.hpp"

using namespace quelt;
using namespace quelt::platform;

namespace {

// Reports after the second animation frame following load: the first frame with content has been painted.
const char* kPaintProbe = R"js(
if (window.__QUELT_IPC__) addEventListener("load", () =>
  requestAnimationFrame(() => requestAnimationFrame(() => window.__QUELT_IPC__.invoke("bench_painted", {}))));
)js";

}  // namespace

int main(int argc, char** argv) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display (run under xvfb-run)\n");
    return 1;
  }
  const auto data = bench::temp_data_dir();
  const AccessAuthority authority(permissions::build_manifests(), permissions::build_access_tables());
  struct NullSink final : EventSink {
    void emit(std::string, std::string) override {}
  } sink;
  EventPlugin events(sink);
  double painted_ms = -1;
  Router router("bench-token", authority, {&events}, [&](CommandCall call) {
    if (call.name != "bench_painted") {
      call.respond(CommandOutcome::failure("not available in the benchmark"));
      return true;
    }
    painted_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    call.respond(CommandOutcome::null());
    // Let the page settle before measuring memory.
    g_timeout_add(2000, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    return true;
  });

  Window::Options opt;
  opt.label = "main";
  opt.title = "枢砾";
  opt.width = 1440, opt.height = 900, opt.min_width = 1024, opt.min_height = 700;
  opt.start_url = std::string(kAppOrigin) + "/index.html";
  opt.data_dir = (data / "webview").string();
  opt.cache_dir = (data / "cache").string();
  opt.assets = embedded_assets();
  opt.page_scripts = {bridge_script("bench-token"), kPaintProbe};
  Window::Hooks hooks;
  hooks.on_message = [&](std::string message, Caller caller, std::function<void(const std::string&)> reply) {
    router.handle(message, caller, [&reply](CommandOutcome o) { reply(bridge_reply(o)); });
  };
  hooks.on_closed = [] { gtk_main_quit(); };
  Window window(opt, hooks);
  g_timeout_add(30000, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();

  const auto mem = bench::tree_memory(getpid());
  std::printf("embedded files:        %zu\n", embedded_assets().size());
  if (painted_ms < 0)
    std::printf("start to first paint:  not reached within 30 s\n");
  else
    std::printf("start to first paint:  %.0f ms\n", painted_ms);
  std::printf("process tree:          %d processes\n", mem.processes);
  std::printf("memory (RSS):          %.1f MiB\n", mem.rss_kib / 1024.0);
  std::printf("memory (PSS):          %.1f MiB\n", mem.pss_kib / 1024.0);
  std::filesystem::remove_all(data);
  std::fflush(stdout);
  std::_Exit(0);
}
