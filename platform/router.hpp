#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command.hpp"
#include "platform/access.hpp"
#include "platform/plugin.hpp"

namespace quelt::platform {

// Routes one page call (main thread): the bridge token and the access authority first, then "plugin:" names
// to their plugin (with the rows that admitted the call) and every other name to the application's dispatcher.
class Router {
 public:
  using Dispatch = std::function<bool(CommandCall)>;  // false: unknown name
  Router(std::string token, const AccessAuthority& authority, std::vector<Plugin*> plugins, Dispatch dispatch);

  // `message` is the bridge's JSON text {token, cmd, args}; `page` goes with a call to the dispatcher.
  void handle(std::string_view message, const Caller& caller, Respond respond, CallingPage page = {});

 private:
  std::string token_;
  const AccessAuthority& authority_;
  std::vector<Plugin*> plugins_;
  Dispatch dispatch_;
};

// The reply text the bridge script reads: {"ok":true,"value":<json>} or {"ok":false,"error":"<text>"}.
std::string bridge_reply(const CommandOutcome& outcome);

}  // namespace quelt::platform
