#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/command.hpp"
#include "platform/access.hpp"

namespace quelt::platform {

// A plugin: a named set of page commands ("plugin:<name>|<command>") and an optional page script.
// Commands arrive on the main thread after the access check; a plugin answers through `respond` (from any
// thread, once) and may hand slow work to the runtime.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Injected at document start into the app's top frame, after the bridge.
  virtual std::string_view page_script() const { return {}; }
  // False when the plugin has no command of that name; `respond` is then left alone.
  virtual bool handle(std::string_view command, const nlohmann::json& args, Respond& respond) = 0;
  // The router's entry: the call with the rows that admitted it. A plugin that reads scopes overrides it.
  virtual bool handle_admitted(std::string_view command, const nlohmann::json& args, const Admission& admission,
                               Respond& respond) {
    (void)admission;
    return handle(command, args, respond);
  }
  // The app is about to end (main thread).
  virtual void on_exit() {}
};

// Refusal texts for bad plugin arguments, in the dispatcher's form.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why);
std::string missing_key(std::string_view key, std::string_view command);

// Reads a required text argument; nothing and `error` filled when absent or not a text.
std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key, std::string_view command,
                                    std::string& error);

}  // namespace quelt::platform
