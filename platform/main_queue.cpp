#include "platform/main_queue.hpp"

#include <glib.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace quelt::platform {

MainQueue::MainQueue(std::function<void()> wake, FlushEvents flush, std::size_t batch_bytes,
                     std::optional<Pacing> pacing)
    : wake_(std::move(wake)), flush_(std::move(flush)), batch_bytes_(batch_bytes), pacing_(std::move(pacing)) {}

void MainQueue::post(Task task) { push(std::move(task)); }

void MainQueue::post_event(std::string event, std::string payload_json) {
  push(PageEvent{std::move(event), std::move(payload_json)});
}

void MainQueue::push(std::variant<Task, PageEvent> item) {
  bool wake = false;
  std::optional<std::chrono::milliseconds> defer;
  {
    std::lock_guard lock(mutex_);
    const bool event = std::holds_alternative<PageEvent>(item);
    items_.push_back(std::move(item));
    if (scheduled_ == Drain::soon) return;
    std::chrono::milliseconds wait{0};
    if (event && pacing_ && last_events_) {
      const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(pacing_->now() - *last_events_);
      if (since < pacing_->interval) wait = pacing_->interval - since;
    }
    if (wait.count() == 0) {
      scheduled_ = Drain::soon;
      wake = true;
    } else if (scheduled_ == Drain::none) {
      scheduled_ = Drain::deferred;
      defer = wait;
    }
  }
  // A deferred drain still pending when an earlier one has run finds the queue empty, or drains it early.
  if (wake) wake_();
  if (defer) pacing_->defer(*defer);
}

void MainQueue::drain() {
  std::vector<std::variant<Task, PageEvent>> items;
  {
    std::lock_guard lock(mutex_);
    items.swap(items_);
    scheduled_ = Drain::none;
    if (pacing_ && std::ranges::any_of(items, [](const auto& i) { return std::holds_alternative<PageEvent>(i); }))
      last_events_ = pacing_->now();
  }
  std::vector<PageEvent> batch;
  std::size_t bytes = 0;
  for (auto& item : items) {
    if (auto* ev = std::get_if<PageEvent>(&item)) {
      const auto size = ev->event.size() + ev->payload_json.size();
      if (!batch.empty() && bytes + size > batch_bytes_) {
        flush_(std::exchange(batch, {}));
        bytes = 0;
      }
      bytes += size;
      batch.push_back(std::move(*ev));
      continue;
    }
    bytes = 0;
    // An answer that follows events must not overtake them.
    if (!batch.empty()) flush_(std::exchange(batch, {}));
    std::get<Task>(item)();
  }
  if (!batch.empty()) flush_(std::move(batch));
}

void schedule_drain(MainQueue& queue) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        static_cast<MainQueue*>(data)->drain();
        return G_SOURCE_REMOVE;
      },
      &queue, nullptr);
}

void schedule_drain_after(MainQueue& queue, std::chrono::milliseconds delay) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        static_cast<MainQueue*>(data)->drain();
        return G_SOURCE_REMOVE;
      },
      &queue, nullptr);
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
