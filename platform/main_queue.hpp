#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace quelt::platform {

// One host event on its way to the page.
struct PageEvent {
  std::string event;
  std::string payload_json;
  std::uint64_t page = 0;  // the page it is for (see PageCalls); 0: whichever page is there
};

// The one road from worker threads to the main thread: command answers and events enter a FIFO from any thread
// and leave it in order on the main thread. Consecutive events leave in batches, so a drain costs one script
// evaluation per batch rather than one per event; a batch holds at most `batch_bytes` of payload (an event larger
// than that goes alone), so a fast stream's backlog reaches the page as many bounded tasks, not one that parses
// and hands over megabytes at once.
//
// A drain hands over at most one batch of events; the rest waits for the next drain. With pacing, a batch leaves
// at most once per `interval`, and only once the page has reported the previous one done (or `page_timeout`
// has passed without a word: a reloaded page or a crashed web process must not hold events back for good), so
// the page draws between batches however fast a stream comes. An answer wakes the queue at once and never
// overtakes an event queued before it: it leaves at once with the batch right before it, and behind a larger
// backlog it waits its turn (taking the backlog along handed the page megabytes in one go at every answer).
//
// A stream's reader calls wait_for_room() between pieces: while more than `kRoomBatches` batches of events wait,
// it blocks until drains bring them down, so a service faster than the page is held back by TCP rather than
// piling megabytes up here, and an answer queued meanwhile waits behind a few batches at most.
class MainQueue {
 public:
  using Task = std::function<void()>;
  using FlushEvents = std::function<void(std::vector<PageEvent>&&)>;
  // `done` tells the queue the page has run the batch; any thread, at most once.
  using FlushAwaited = std::function<void(std::vector<PageEvent>&&, std::function<void()> done)>;
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBatchBytes = 256 * 1024;
  static constexpr std::chrono::milliseconds kEventInterval{16};
  static constexpr std::chrono::milliseconds kPageTimeout{1000};
  // Event bytes (in batches) a stream's reader may leave waiting: enough that the next batch is always ready
  // when the page asks, few enough that an answer behind them waits only a few drains.
  static constexpr std::size_t kRoomBatches = 4;
  struct Pacing {
    std::chrono::milliseconds interval = kEventInterval;
    // Asks the main loop to call drain() after the delay.
    std::function<void(std::chrono::milliseconds)> defer;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::chrono::milliseconds page_timeout = kPageTimeout;
  };
  // `wake` asks the main loop to call drain() soon; it is called at most once per drain.
  MainQueue(std::function<void()> wake, FlushEvents flush, std::size_t batch_bytes = kBatchBytes,
            std::optional<Pacing> pacing = std::nullopt);
  MainQueue(std::function<void()> wake, FlushAwaited flush, std::size_t batch_bytes = kBatchBytes,
            std::optional<Pacing> pacing = std::nullopt);

  // Ends every wait for room, then waits until the waiting threads have left.
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Neither ever waits.
  void post(Task task);
  void post_event(std::string event, std::string payload_json, std::uint64_t page = 0);
  // Blocks while more than kRoomBatches batches of event bytes wait; returns once the drains have brought them to
  // that or below, or at once after close(). A worker that produces events in bulk calls it; on the thread that
  // drains it returns at once (nothing would drain meanwhile).
  void wait_for_room();
  // Ends every wait for room, now and later: nothing will drain any more. Any thread.
  void close();
  // The threads in wait_for_room() now.
  int waiting() const;
  // Main thread only.
  void drain();

 private:
  using Item = std::variant<Task, PageEvent>;
  // The drain to ask for, decided under the lock and asked for outside it.
  struct Next {
    bool wake = false;
    std::optional<std::chrono::milliseconds> defer;
  };
  Next next_drain_locked();
  void run(Next next);
  bool page_ready_locked(Clock::time_point now) const;
  // A stream's reader may go on: at most kRoomBatches batches of event bytes wait.
  bool room_locked() const { return event_bytes_ <= kRoomBatches * batch_bytes_; }
  void flush(std::vector<PageEvent>&& batch);
  void page_done(std::uint64_t batch);
  Clock::time_point now() const { return pacing_ ? pacing_->now() : Clock::now(); }

  std::function<void()> wake_;
  FlushAwaited flush_;
  std::size_t batch_bytes_;
  mutable std::mutex mutex_;
  std::optional<Pacing> pacing_;
  std::deque<Item> items_;
  enum class Drain { none, deferred, soon };
  Drain scheduled_ = Drain::none;
  std::optional<Clock::time_point> last_events_;  // when the last batch left
  std::uint64_t sent_ = 0;                         // batches handed over so far; the last one's number
  bool awaiting_ = false;                          // the page has not yet reported the last batch done
  std::uint64_t timeout_armed_ = 0;                // the batch whose page timeout has a drain waiting for it
  std::size_t event_bytes_ = 0;                    // of the events in items_
  std::condition_variable room_;                   // event_bytes_ went down to the bound, or the queue closed
  std::condition_variable left_;                   // the last waiter has left a closed queue
  int waiters_ = 0;
  bool closed_ = false;
  std::thread::id drainer_;  // the thread that drained last: it must not wait for room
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
