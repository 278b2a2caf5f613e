#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quelt::platform {

// One host event on its way to the page.
struct PageEvent {
  std::string event;
  std::string payload_json;
};

// The one road from worker threads to the main thread: command answers and events enter a FIFO from any thread
// and leave it in order on the main thread. Consecutive events leave in batches, so a drain costs one script
// evaluation per batch rather than one per event; a batch holds at most `batch_bytes` of payload (an event larger
// than that goes alone), so a fast stream's backlog reaches the page as many bounded tasks, not one that parses
// and hands over megabytes at once.
//
// With pacing, events leave at most once per `interval`: an event that comes sooner after the last batch waits
// for the rest of it (`defer`), so a stream of many small events costs the page one script per frame instead of
// one per event. An answer never waits: it wakes the queue at once and takes the waiting events with it.
class MainQueue {
 public:
  using Task = std::function<void()>;
  using FlushEvents = std::function<void(std::vector<PageEvent>&&)>;
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kEventInterval{16};
  struct Pacing {
    std::chrono::milliseconds interval = kEventInterval;
    // Asks the main loop to call drain() after the delay.
    std::function<void(std::chrono::milliseconds)> defer;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
  };
  // `wake` asks the main loop to call drain() soon; it is called at most once per drain.
  MainQueue(std::function<void()> wake, FlushEvents flush, std::size_t batch_bytes = kBatchBytes,
            std::optional<Pacing> pacing = std::nullopt);

  void post(Task task);
  void post_event(std::string event, std::string payload_json);
  // Main thread only.
  void drain();

 private:
  void push(std::variant<Task, PageEvent> item);

  std::function<void()> wake_;
  FlushEvents flush_;
  std::size_t batch_bytes_;
  std::mutex mutex_;
  std::optional<Pacing> pacing_;
  std::vector<std::variant<Task, PageEvent>> items_;
  enum class Drain { none, deferred, soon };
  Drain scheduled_ = Drain::none;
  std::optional<Clock::time_point> last_events_;
};

// Asks the GLib main loop to drain `queue`, at the default priority: the same as the web view's own messages and
// input, and above painting, so answers and events are not held back while the window keeps redrawing (at idle
// priority a run's animation starved them for as long as it lasted). Any thread.
void schedule_drain(MainQueue& queue);
// The same after `delay`.
void schedule_drain_after(MainQueue& queue, std::chrono::milliseconds delay);

// The script that hands one batch to the bridge's event delivery; event names are JSON-quoted, payloads are
// already JSON.
std::string events_script(const std::vector<PageEvent>& batch);

}  // namespace quelt::platform
