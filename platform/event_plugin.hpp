#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/events.hpp"
#include "platform/main_queue.hpp"
#include "platform/plugin.hpp"

namespace quelt::platform {

// "plugin:event|listen"/"unlisten": which events the page listens to, so only those cross to the page;
// "emit"/"emit_to" let the page raise an event for every listener. Main thread only.
class EventPlugin final : public Plugin {
 public:
  explicit EventPlugin(EventSink& sink) : sink_(sink) {}
  std::string_view name() const override { return "event"; }
  bool handle(std::string_view command, const nlohmann::json& args, Respond& respond) override;

  bool has_listener(const std::string& event) const { return listeners_.contains(event); }
  // The events of `batch` the page listens to, in order. Payloads pass as they are: our own record writers
  // made them and check them there, so the main thread parses none.
  std::vector<PageEvent> listened(std::vector<PageEvent>&& batch) const;
  // A new document replaced the page: its listeners are gone.
  void clear() { listeners_.clear(); }

 private:
  EventSink& sink_;
  std::map<std::string, std::set<long long>> listeners_;
};

}  // namespace quelt::platform
