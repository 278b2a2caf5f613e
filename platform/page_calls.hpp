#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/access.hpp"
#include "platform/main_queue.hpp"
#include "platform/router.hpp"

namespace quelt::platform {

// One call's answer on its way to the page: the page that made the call, the call's id as that page gave it,
// and the bridge's reply text (bridge_reply).
struct PageAnswer {
  std::uint64_t page = 0;
  std::string id;
  std::string reply;
};

// The script that hands a batch of answers to the bridge, in order.
std::string answers_script(const std::vector<PageAnswer>& batch);

// The page's calls between their message and their answer. The window acknowledges each message at once and
// keeps nothing of it (a script value held until a late answer could outlive the script engine's context, and
// its release then crashed the engine's teardown); the answer goes to the page later as a script, the way
// events do: through the main queue, behind the events queued before it, the answers of a drain together.
//
// Each page gets a number of its own: a call belongs to the page that made it, and once another document has
// committed (or the window has closed) that page gets nothing more, neither answers nor its streams' events,
// and its streams are told to end. Main thread only, except the calls' answers, which come from any thread.
class PageCalls {
 public:
  // `evaluate` runs a script in the page; `soon` asks the main loop to call flush() once it is free.
  PageCalls(MainQueue& queue, std::function<void(const std::string&)> evaluate, std::function<void()> soon);

  // One message of the bridge: the call's id, a line feed, then the call as the router reads it. A message
  // without an id cannot be answered and is dropped.
  void receive(std::string message, const Caller& caller, Router& router);
  // The page is over: another document has committed, or the window has closed.
  void end_page();
  // The page stays, but the streams it started so far are told to end (an update's hand-over).
  void end_streams();
  // The page that is there now.
  std::uint64_t page() const { return page_; }
  // Whether an event for `page` (0: any page) may go to the page that is there now.
  bool for_this_page(std::uint64_t page) const { return page == 0 || page == page_; }
  // Hands the answers gathered so far to the page, in one script. Called before each batch of events too, so
  // that no answer is overtaken by an event queued after it.
  void flush();

 private:
  void take(PageAnswer answer);

  MainQueue& queue_;
  std::function<void(const std::string&)> evaluate_;
  std::function<void()> soon_;
  std::uint64_t page_ = 1;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<PageAnswer> gathered_;
};

}  // namespace quelt::platform
