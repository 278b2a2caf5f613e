#pragma once

// Shared by the window benchmarks: a window on a given asset table whose page calls are answered by a small
// handler instead of the app's dispatcher, and the memory of this process tree.
#include <gtk/gtk.h>

#include <brotli/encode.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/event_plugin.hpp"
#include "platform/main_queue.hpp"
#include "platform/page_calls.hpp"
#include "platform/page_scripts.hpp"
#include "platform/router.hpp"
#include "platform/window.hpp"

namespace quelt::bench {

inline std::vector<unsigned char> brotli(const std::string& text) {
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

inline std::filesystem::path temp_data_dir() {
  char tmpl[] = "/tmp/quelt-bench-XXXXXX";
  return mkdtemp(tmpl);
}

// RSS and PSS in KiB of this process and every process below it (WebKit's web and network processes).
struct TreeMemory {
  long rss_kib = 0, pss_kib = 0;
  int processes = 0;
};

inline TreeMemory tree_memory(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(st, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state;
      int ppid = 0;
      std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid);
      parent[pid] = ppid;
    }
    closedir(d);
  }
  TreeMemory m;
  for (auto [pid, ppid] : parent) {
    pid_t p = pid;
    while (p > 1 && p != root) p = parent.contains(p) ? parent[p] : 0;
    if (p != root) continue;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
      long value = 0;
      if (std::sscanf(line.c_str(), "Rss: %ld", &value) == 1) m.rss_kib += value;
      if (std::sscanf(line.c_str(), "Pss: %ld", &value) == 1) m.pss_kib += value;
    }
    ++m.processes;
  }
  return m;
}

using platform::Caller;
using platform::EmbeddedAsset;
using platform::MainQueue;
using platform::Router;
using platform::Window;

// The small window the throughput benches drive: "main", 800 × 600, the bridge with the bench token.
inline Window::Options small_window_options(const std::filesystem::path& data, std::span<const EmbeddedAsset> assets,
                                            const std::string& start_path) {
  Window::Options opt;
  opt.label = "main";
  opt.title = "bench";
  opt.width = 800, opt.height = 600, opt.min_width = 100, opt.min_height = 100;
  opt.start_url = std::string(platform::kAppOrigin) + start_path;
  opt.data_dir = (data / "webview").string();
  opt.cache_dir = (data / "cache").string();
  opt.assets = assets;
  opt.page_scripts = {platform::bridge_script("bench-token")};
  return opt;
}

// Page calls go to `router` through `calls`; their answers return to the page as scripts, behind any events
// queued before them. Closing the window ends the main loop.
inline Window::Hooks queued_hooks(Router& router, platform::PageCalls& calls) {
  Window::Hooks hooks;
  hooks.on_message = [&router, &calls](std::string message, Caller caller) {
    calls.receive(std::move(message), caller, router);
  };
  hooks.on_load_started = [&calls] { calls.end_page(); };
  hooks.on_closed = [] { gtk_main_quit(); };
  return hooks;
}

// Answers leave through `window` once the main loop is free, or before the next events.
inline void flush_answers_soon(platform::PageCalls& calls) {
  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer c) -> gboolean {
    static_cast<platform::PageCalls*>(c)->flush();
    return G_SOURCE_REMOVE;
  }, &calls, nullptr);
}

}  // namespace quelt::bench
