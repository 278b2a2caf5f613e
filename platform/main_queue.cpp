#include "platform/main_queue.hpp"

#include <glib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quelt::platform {

MainQueue::MainQueue(std::function<void()> wake, FlushEvents flush, std::size_t batch_bytes,
                     std::optional<Pacing> pacing)
    : MainQueue(
          std::move(wake),
          [flush = std::move(flush)](std::vector<PageEvent>&& batch, std::function<void()> done) {
            flush(std::move(batch));
            done();
          },
          batch_bytes, std::move(pacing)) {}

MainQueue::MainQueue(std::function<void()> wake, FlushAwaited flush, std::size_t batch_bytes,
                     std::optional<Pacing> pacing)
    : wake_(std::move(wake)), flush_(std::move(flush)), batch_bytes_(batch_bytes), pacing_(std::move(pacing)) {}

namespace {

std::size_t size_of(const PageEvent& ev) { return ev.event.size() + ev.payload_json.size(); }

}  // namespace

MainQueue::~MainQueue() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  room_.notify_all();
  left_.wait(lock, [this] { return waiters_ == 0; });
}

void MainQueue::post(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    items_.emplace_back(std::move(task));
    wake = scheduled_ != Drain::soon;
    scheduled_ = Drain::soon;
  }
  if (wake) wake_();
}

void MainQueue::post_event(std::string event, std::string payload_json, std::uint64_t page) {
  Next next;
  {
    std::lock_guard lock(mutex_);
    items_.emplace_back(PageEvent{std::move(event), std::move(payload_json), page});
    event_bytes_ += size_of(std::get<PageEvent>(items_.back()));
    next = next_drain_locked();
  }
  run(next);
}

// The lock is let go while waiting; only drain() lowers the count, and it never waits here.
void MainQueue::wait_for_room() {
  std::unique_lock lock(mutex_);
  if (std::this_thread::get_id() == drainer_) return;
  ++waiters_;
  room_.wait(lock, [this] { return closed_ || room_locked(); });
  // Under the lock, so a destructor waiting for this cannot end before the call has.
  if (--waiters_ == 0 && closed_) left_.notify_all();
}

int MainQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_;
}

void MainQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
}

bool MainQueue::page_ready_locked(Clock::time_point now) const {
  if (!pacing_) return true;
  return !awaiting_ && (!last_events_ || now - *last_events_ >= pacing_->interval);
}

// The drain for waiting events; an answer waiting behind them leaves with the batch before it.
MainQueue::Next MainQueue::next_drain_locked() {
  if (scheduled_ == Drain::soon || items_.empty()) return {};
  if (!pacing_) {
    scheduled_ = Drain::soon;
    return {.wake = true, .defer = std::nullopt};
  }
  using std::chrono::duration_cast, std::chrono::milliseconds;
  const auto now = pacing_->now();
  if (awaiting_) {
    // The page's report asks for the next drain; this one only keeps a lost report from stalling the queue.
    if (timeout_armed_ == sent_) return {};
    timeout_armed_ = sent_;
    const auto left = pacing_->page_timeout - duration_cast<milliseconds>(now - *last_events_);
    return {.defer = std::max(left, milliseconds{1})};
  }
  milliseconds wait{0};
  if (last_events_) {
    const auto since = duration_cast<milliseconds>(now - *last_events_);
    if (since < pacing_->interval) wait = pacing_->interval - since;
  }
  if (wait.count() == 0) {
    scheduled_ = Drain::soon;
    return {.wake = true, .defer = std::nullopt};
  }
  if (scheduled_ == Drain::deferred) return {};
  scheduled_ = Drain::deferred;
  return {.defer = wait};
}

// A deferred drain still pending when an earlier one has run finds the queue empty, or finds the page not ready
// and asks again.
void MainQueue::run(Next next) {
  if (next.wake) wake_();
  if (next.defer) pacing_->defer(*next.defer);
}

void MainQueue::drain() {
  std::deque<Item> items;
  bool room = false;
  {
    std::lock_guard lock(mutex_);
    drainer_ = std::this_thread::get_id();
    scheduled_ = Drain::none;
    const auto at = now();
    if (awaiting_ && at - *last_events_ >= pacing_->page_timeout) awaiting_ = false;  // its report got lost
    auto answer_at = [this](std::size_t i) { return i < items_.size() && std::holds_alternative<Task>(items_[i]); };
    std::size_t take = 0;
    while (answer_at(take)) ++take;
    // Then at most one batch: when the page is ready for it, or at once if an answer waits right behind it. An
    // answer behind a larger backlog waits its turn: taking the backlog along handed the page megabytes at once.
    std::size_t end = take, bytes = 0;
    for (; end < items_.size() && !answer_at(end); ++end) {
      const auto size = size_of(std::get<PageEvent>(items_[end]));
      if (end > take && bytes + size > batch_bytes_) break;
      bytes += size;
    }
    if (end > take && (answer_at(end) || page_ready_locked(at))) {
      take = end;
      while (answer_at(take)) ++take;
      event_bytes_ -= bytes;
    }
    room = waiters_ > 0 && room_locked();
    items.insert(items.end(), std::make_move_iterator(items_.begin()),
                 std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(take)));
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(take));
  }
  if (room) room_.notify_all();
  // What was taken holds at most one batch of events, already bounded above.
  std::vector<PageEvent> batch;
  for (auto& item : items) {
    if (auto* ev = std::get_if<PageEvent>(&item)) {
      batch.push_back(std::move(*ev));
      continue;
    }
    // An answer that follows events must not overtake them.
    if (!batch.empty()) flush(std::exchange(batch, {}));
    std::get<Task>(item)();
  }
  if (!batch.empty()) flush(std::move(batch));
  Next next;
  {
    std::lock_guard lock(mutex_);
    next = next_drain_locked();
  }
  run(next);
}

void MainQueue::flush(std::vector<PageEvent>&& batch) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mutex_);
    number = ++sent_;
    awaiting_ = pacing_.has_value();
    last_events_ = now();
  }
  flush_(std::move(batch), [this, number] { page_done(number); });
}

void MainQueue::page_done(std::uint64_t batch) {
  Next next;
  {
    std::lock_guard lock(mutex_);
    // A report that comes after its timeout, or for a batch since followed by another, changes nothing.
    if (batch != sent_ || !awaiting_) return;
    awaiting_ = false;
    next = next_drain_locked();
  }
  run(next);
}

namespace {

gboolean drain_once(gpointer queue) {
  static_cast<MainQueue*>(queue)->drain();
  return G_SOURCE_REMOVE;
}

}  // namespace

void schedule_drain(MainQueue& queue) { g_idle_add_full(G_PRIORITY_DEFAULT, drain_once, &queue, nullptr); }

void schedule_drain_after(MainQueue& queue, std::chrono::milliseconds delay) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), drain_once, &queue, nullptr);
}

std::string events_script(const std::vector<PageEvent>& batch) {
  std::string script = "window.__QUELT_EVENTS__&&window.__QUELT_EVENTS__([";
  bool first = true;
  for (const auto& ev : batch) {
    if (!first) script += ',';
    first = false;
    script += '[';
    script += nlohmann::json(ev.event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    script += ',';
    script += ev.payload_json.empty() ? "null" : ev.payload_json;
    script += ']';
  }
  script += "]);";
  return script;
}

}  // namespace quelt::platform
