// Start-up and memory, each figure a median of 5 and a ratio to a trivial page (an <h1> and a line) opened in the
// same web view setup by a child of this process, in both drawing modes:
//   - start to first paint of the embedded front end (its first page) against the trivial page;
//   - the real app (build/quelt), started signed in against the stand-in service, to its main page drawn with its
//     book's conversation (a thread of 500 cached messages) against the trivial page;
//   - the process tree's PSS of each, 2 s after it got there, against the trivial page's; and the app's PSS after
//     signing in, opening the 500-message thread and scrolling through it, against its sign-in page's.
// "Drawn" is the page's own clock (Date.now()) in the second animation frame after what it waits for is in the
// DOM: the load event for the bench's pages, the thread's last message for the app. The start is the wall clock
// just before the process is executed: here before each child is started, for the app in the wrapper that
// WebKitWebDriver starts in its place (bench/startup_app.mjs drives the app; this program talks to it). Every
// process runs in this process group. Run under a display, after scripts/build:
//   xvfb-run -a -s "-screen 0 1920x1080x24" build/bench_startup
// One child run alone: build/bench_startup --page trivial|front (prints "painted <ms> <pss KiB> <processes> <ms>").
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_window.hpp"
#include "platform/drawing_mode.hpp"

using namespace quelt;
using namespace quelt::platform;

namespace {

// Reports the page's clock in the second animation frame after load: the first frame with content has been painted.
const char* kPaintProbe = R"js(
if (window.__QUELT_IPC__) addEventListener("load", () =>
  requestAnimationFrame(() => requestAnimationFrame(() => window.__QUELT_IPC__.invoke("bench_painted", {at: Date.now(), origin: performance.timeOrigin}))));
)js";

const char* kTrivialPage =
    R"html(<!doctype html><html lang="zh-CN"><meta charset="utf-8"><title>枢砾</title><h1>枢砾</h1><p>一行字。</p></html>)html";

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One window on the trivial page or the embedded front end; prints "painted <wall ms> <pss KiB> <processes>
// <wall ms when the page began to load>".
int child_run(const std::string& page, int argc, char** argv) {
  // As the app does at its start.
  if (paints_tiles_on_cpu(read_drawing_host(true))) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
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
  double painted_at = -1, origin_at = -1;
  Router router("bench-token", authority, {&events}, [&](CommandCall call) {
    if (call.name != "bench_painted") {
      call.respond(CommandOutcome::failure("not available in the benchmark"));
      return true;
    }
    const auto at = call.args.find("at");
    const auto origin = call.args.find("origin");
    if (painted_at < 0 && at != call.args.end() && at->is_number()) painted_at = at->get<double>();
    if (origin != call.args.end() && origin->is_number()) origin_at = origin->get<double>();
    call.respond(CommandOutcome::null());
    // Let the page settle before measuring memory.
    g_timeout_add(2000, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
    return true;
  });

  const auto trivial = bench::brotli(kTrivialPage);
  const std::vector<EmbeddedAsset> trivial_assets{{"/index.html", trivial}};
  Window::Options opt;
  opt.label = "main";
  opt.title = "枢砾";
  opt.width = 1440, opt.height = 900, opt.min_width = 1024, opt.min_height = 700;
  opt.start_url = std::string(kAppOrigin) + "/index.html";
  opt.data_dir = (data / "webview").string();
  opt.cache_dir = (data / "cache").string();
  opt.assets = page == "trivial" ? std::span<const EmbeddedAsset>(trivial_assets) : embedded_assets();
  opt.page_scripts = {bridge_script("bench-token"), kPaintProbe};
  // As the app runs under WebKitWebDriver: QUELT_DRAWING_MODE chooses the drawing mode.
  opt.automation = true;
  std::unique_ptr<Window> window;
  std::unique_ptr<PageCalls> calls;
  MainQueue queue([&] { schedule_drain(queue); }, [&](std::vector<PageEvent>&&) { calls->flush(); });
  calls = std::make_unique<PageCalls>(
      queue, [&](const std::string& script) { window->evaluate_script(script); },
      [&] { bench::flush_answers_soon(*calls); });
  window = std::make_unique<Window>(opt, bench::queued_hooks(router, *calls));
  g_timeout_add(30000, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();

  const auto mem = bench::tree_memory(getpid());
  std::printf("painted %.1f %ld %d %.1f\n", painted_at, mem.pss_kib, mem.processes, origin_at);
  std::filesystem::remove_all(data);
  std::fflush(stdout);
  std::_Exit(0);
}

std::string self_path() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Runs `argv` with its standard output on a pipe, in this process group; answers its output once it has ended.
std::string run_capture(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> list;
    for (const auto& a : args) list.push_back(const_cast<char*>(a.c_str()));
    list.push_back(nullptr);
    execv(list[0], list.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

struct Sample {
  double ms = -1;
  long pss = 0;
  double to_load = -1;  // start to the page's navigation start
};

std::optional<Sample> child_sample(const std::string& page) {
  const double start = wall_ms();
  std::istringstream in(run_capture({self_path(), "--page", page}));
  std::string word;
  double at = -1;
  Sample s;
  int processes = 0;
  double origin = -1;
  if (!(in >> word >> at >> s.pss >> processes >> origin) || word != "painted" || at < 0) return std::nullopt;
  s.ms = at - start;
  s.to_load = origin - start;
  return s;
}

// bench/startup_app.mjs, talked to one line at a time over pipes.
struct AppDriver {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  bool start(const std::string& script, const std::string& mode) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      execlp("node", "node", script.c_str(), "--mode", mode.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
    return read_line() == "ready";
  }
  std::string read_line() {
    char line[512];
    if (!from || !std::fgets(line, sizeof line, from)) return "";
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  std::string ask(const std::string& what) {
    std::fprintf(to, "%s\n", what.c_str());
    std::fflush(to);
    return read_line();
  }
  void finish() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Series {
  std::vector<double> values;
  void add(double v) {
    if (v >= 0) values.push_back(v);
  }
  double med() const { return median(values); }
};

const char* verdict(double ratio, double limit) {
  return ratio < 0 ? "no figure" : ratio <= limit ? "met" : "missed";
}

void measure_mode(const std::string& mode, const std::filesystem::path& source_dir, int runs) {
  setenv("QUELT_DRAWING_MODE", mode.c_str(), 1);
  std::printf("\n== %s (load %s)\n", mode.c_str(), loadavg().c_str());
  std::fflush(stdout);
  AppDriver app;
  const bool app_ready = app.start((source_dir / "bench/startup_app.mjs").string(), mode);
  if (!app_ready) std::printf("  the app's driver did not start: no signed-in or memory figures\n");
  Series trivial_ms, trivial_pss, front_ms, front_pss, signed_ms, signed_pss, login_pss, scrolled_pss;
  Series trivial_load, front_load, signed_load;
  int late = 0;
  for (int i = 0; i < runs; ++i) {
    if (auto s = child_sample("trivial")) trivial_ms.add(s->ms), trivial_pss.add(s->pss), trivial_load.add(s->to_load);
    if (auto s = child_sample("front")) front_ms.add(s->ms), front_pss.add(s->pss), front_load.add(s->to_load);
    if (!app_ready) continue;
    const std::string answer = app.ask("signed-in");
    std::istringstream in(answer);
    std::string word, first;
    long pss = -1;
    double to_load = -1;
    in >> word >> first >> pss >> to_load;
    if (word == "signed-in" && first == "late") ++late;
    else if (word == "signed-in" && pss > 0)
      signed_ms.add(std::stod(first)), signed_pss.add(static_cast<double>(pss)), signed_load.add(to_load);
    else std::printf("  signed-in run %d: %s\n", i + 1, answer.c_str());
    const std::string memory = app.ask("memory");
    std::istringstream mem(memory);
    double login = -1, scrolled = -1;
    if (mem >> word >> login >> scrolled && word == "memory") login_pss.add(login), scrolled_pss.add(scrolled);
    else std::printf("  memory run %d: %s\n", i + 1, memory.c_str());
    std::fflush(stdout);
  }
  app.finish();

  const auto ratio = [](const Series& a, const Series& b) {
    return a.values.empty() || b.values.empty() || b.med() <= 0 ? -1.0 : a.med() / b.med();
  };
  const auto mib = [](const Series& s) { return s.med() / 1024.0; };
  std::printf("  load after: %s\n", loadavg().c_str());
  std::printf("  start to drawn (median of %d)\n", runs);
  std::printf("    trivial page                 %7.0f ms  (%zu runs)\n", trivial_ms.med(), trivial_ms.values.size());
  std::printf("    front end, first paint       %7.0f ms  %.2f×  (≤ 1.05×: %s)\n", front_ms.med(),
              ratio(front_ms, trivial_ms), verdict(ratio(front_ms, trivial_ms), 1.05));
  std::printf("    app, signed-in main page     %7.0f ms  %.2f×  (≤ 1.5×: %s; %zu runs, %d not seen from the start)\n",
              signed_ms.med(), ratio(signed_ms, trivial_ms), verdict(ratio(signed_ms, trivial_ms), 1.5),
              signed_ms.values.size(), late);
  std::printf("    of which start to the page's navigation start: trivial %.0f ms, front end %.0f ms, app %.0f ms\n",
              trivial_load.med(), front_load.med(), signed_load.med());
  std::printf("  process tree PSS (median of %d)\n", runs);
  std::printf("    trivial page                 %7.1f MiB\n", mib(trivial_pss));
  std::printf("    front end, first page        %7.1f MiB  %.2f×  (≤ 1.0×: %s)\n", mib(front_pss),
              ratio(front_pss, trivial_pss), verdict(ratio(front_pss, trivial_pss), 1.0));
  std::printf("    app, sign-in page            %7.1f MiB  %.2f×  (≤ 1.0×: %s)\n", mib(login_pss),
              ratio(login_pss, trivial_pss), verdict(ratio(login_pss, trivial_pss), 1.0));
  std::printf("    app, signed-in main page     %7.1f MiB  %.2f×  (≤ 1.0×: %s)\n", mib(signed_pss),
              ratio(signed_pss, trivial_pss), verdict(ratio(signed_pss, trivial_pss), 1.0));
  std::printf("    app, 500 messages scrolled   %7.1f MiB  %.2f× the sign-in page  (≤ 1.2×: %s)\n", mib(scrolled_pss),
              ratio(scrolled_pss, login_pss), verdict(ratio(scrolled_pss, login_pss), 1.2));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--page") == 0) return child_run(argv[2], argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "no display (run under xvfb-run)\n");
    return 1;
  }
  // The app of this build, and the script beside the sources.
  const auto build_dir = std::filesystem::path(self_path()).parent_path();
  setenv("QUELT_BUILD_DIR", build_dir.c_str(), 1);
  std::printf("embedded files: %zu\n", embedded_assets().size());
  for (const char* mode : {"uncomposited", "composited"}) measure_mode(mode, QUELT_SOURCE_DIR, 5);
  return 0;
}
