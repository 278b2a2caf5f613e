/*
 * Carries each page call from its bridge message to its answer script. receive splits off the id
 * and routes the call, and the answer, from any thread, is posted to the main queue. take keeps it
 * only while its page number is current, and flush sends all gathered answers as one script.
 */
#include "platform/page_calls.hpp"

#include <nlohmann/json.hpp>

namespace quelt::platform {

namespace {

std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string answers_script(const std::vector<PageAnswer>& batch) {
  // The reply travels as a string the bridge parses, as a reply of the message handler did.
  std::string script = "window.__QUELT_ANSWERS__&&window.__QUELT_ANSWERS__([";
  bool first = true;
  for (const auto& a : batch) {
    if (!first) script += ',';
    first = false;
    script += '[';
    script += quoted(a.id);
    script += ',';
    script += quoted(a.reply);
    script += ']';
  }
  script += "]);";
  return script;
}

PageCalls::PageCalls(MainQueue& queue, std::function<void(const std::string&)> evaluate, std::function<void()> soon)
    : queue_(queue), evaluate_(std::move(evaluate)), soon_(std::move(soon)) {}

void PageCalls::receive(std::string message, const Caller& caller, Router& router) {
  const auto line = message.find('\n');
  // A message with no line feed, or one that starts with it (an empty id), is dropped and never
  // answered.
  if (line == std::string::npos || line == 0) return;
  std::string id = message.substr(0, line);
  message.erase(0, line + 1);
  // The page number is captured now, so an answer that arrives after end_page carries the old
  // number and take drops it.
  const std::uint64_t page = page_;
  Respond respond = answer_once(
      [this, page, id](CommandOutcome outcome) {
        queue_.post([this, answer = PageAnswer{page, id, bridge_reply(outcome)}]() mutable { take(std::move(answer)); });
      },
      "page call");
  router.handle(message, caller, std::move(respond), CallingPage{page, ended_});
}

void PageCalls::take(PageAnswer answer) {
  if (answer.page != page_) return;
  gathered_.push_back(std::move(answer));
  // Only the first answer of a batch asks for a flush; later ones join the list until flush
  // empties it.
  if (gathered_.size() == 1) soon_();
}

void PageCalls::flush() {
  if (gathered_.empty()) return;
  const std::string script = answers_script(gathered_);
  gathered_.clear();
  evaluate_(script);
}

void PageCalls::end_streams() {
  ended_->store(true);
  // Later calls get a fresh flag; the streams already started keep the old one, which they now see
  // set.
  ended_ = std::make_shared<std::atomic<bool>>(false);
}

void PageCalls::end_page() {
  ended_->store(true);
  ended_ = std::make_shared<std::atomic<bool>>(false);
  ++page_;
  gathered_.clear();
}

}  // namespace quelt::platform
