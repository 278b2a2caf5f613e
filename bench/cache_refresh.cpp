// A cache refresh of 200 workspaces from the loopback server, each novel answering after 50 ms, against the
// time the novels would take one by one; then the package verifier on 64 MiB in both signature forms.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "cache/cache_commands.hpp"
#include "cache/cache_file.hpp"
#include "support/http_host.hpp"
#include "support/minisign_keys.hpp"
#include "updater/minisign.hpp"

namespace {

using Seconds = std::chrono::duration<double>;
using quelt::test::Script;

// Each workspace gets its own novel route, so a refresh makes one novel request per workspace.
constexpr int workspaces = 200;
// Every novel answer waits this long; 200 × 50 ms gives the 10.0 s one-by-one figure that main
// prints.
constexpr auto novel_delay = std::chrono::milliseconds(50);

double refresh_seconds() {
  quelt::test::HttpHost host;
  std::string list = "[";
  for (int i = 0; i < workspaces; ++i) {
    const std::string id = "w" + std::to_string(i);
    // The comma goes before every entry but the first, so i = 0 and 1 give
    // [{"workspace_id":"w0"},{"workspace_id":"w1"}].
    list += std::string(i ? "," : "") + R"({"workspace_id":")" + id + R"("})";
    Script novel{200, {"Content-Type: application/json"}, {{R"({"chapters":[")" + id + R"("]})"}}};
    novel.head_delay = novel_delay;
    host.server.on("/api/workspaces/" + id + "/novel", novel);
  }
  host.server.on("/api/workspaces", Script{200, {}, {{list + "]"}}});

  // refresh_cache reports through a callback; the promise blocks this thread until it fires, so
  // the clock stops only then.
  std::promise<quelt::CommandOutcome> done;
  const auto start = std::chrono::steady_clock::now();
  quelt::refresh_cache(host.app(), *host.state, quelt::RefreshCacheRequest{"bench"},
                       [&](quelt::CommandOutcome o) { done.set_value(std::move(o)); });
  const auto outcome = done.get_future().get();
  const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  // Returns -1 on failure, which main takes as a signal to stop.
  if (!outcome.ok) {
    std::printf("refresh failed: %s\n", outcome.error.c_str());
    return -1;
  }
  std::promise<quelt::CommandOutcome> read;
  quelt::read_cache(host.app(), "bench", [&](quelt::CommandOutcome o) { read.set_value(std::move(o)); });
  // Reading the cache back shows how many novels landed, so a fast but incomplete refresh is
  // visible.
  const auto record = nlohmann::json::parse(read.get_future().get().json);
  std::printf("novels present: %zu of %d\n", record["novels"].size(), workspaces);
  return seconds;
}

double verify_seconds(const quelt::test::MinisignKeys& keys, const std::string& bytes, bool legacy) {
  // Signing happens before the clock starts, so only verification is timed; legacy selects the
  // signature form.
  const std::string signature = keys.sign(bytes, legacy);
  const auto start = std::chrono::steady_clock::now();
  const auto failed = quelt::verify_minisign(keys.public_key, signature, bytes);
  const double seconds = Seconds(std::chrono::steady_clock::now() - start).count();
  // A failure is printed, but its time is still returned.
  if (failed) std::printf("verification failed: %s\n", failed->c_str());
  return seconds;
}

}  // namespace

int main() {
  // Several rounds, as a busy machine makes single runs vary; the median is the figure.
  std::vector<double> rounds;
  for (int i = 0; i < 5; ++i) {
    const double seconds = refresh_seconds();
    if (seconds < 0) return 1;
    std::printf("  round %d: %.3f s\n", i + 1, seconds);
    rounds.push_back(seconds);
  }
  std::sort(rounds.begin(), rounds.end());
  // With five sorted rounds, index 5 / 2 = 2 is the middle one.
  const double refresh = rounds[rounds.size() / 2];
  std::printf("cache refresh, %d workspaces, novels after %lld ms: median %.3f s (one by one: %.1f s; target < 0.5 s)\n",
              workspaces, static_cast<long long>(novel_delay.count()), refresh,
              workspaces * std::chrono::duration<double>(novel_delay).count());

  const auto keys = quelt::test::make_minisign_keys();
  // 64u << 20 is 64 MiB, filled eight bytes at a time from a fixed-seed generator so every run
  // verifies the same content; the size is a multiple of eight, so the last memcpy stays inside.
  std::string package(64u << 20, '\0');
  std::mt19937_64 gen(1);
  for (size_t i = 0; i < package.size(); i += 8) {
    const auto word = gen();
    std::memcpy(package.data() + i, &word, 8);
  }
  std::printf("verify 64 MiB, prehashed (ED): %.3f s (target < 0.3 s)\n", verify_seconds(keys, package, false));
  std::printf("verify 64 MiB, legacy (Ed):    %.3f s (target < 0.3 s)\n", verify_seconds(keys, package, true));
  // Removes the folder in which the key helper keeps its keys.
  std::filesystem::remove_all(keys.folder);
  return 0;
}
