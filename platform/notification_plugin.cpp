#include "platform/notification_plugin.hpp"

#include "lib/runtime.hpp"
#include "platform/page_scripts.hpp"

namespace quelt::platform {

std::string_view NotificationPlugin::page_script() const { return notification_script(); }

bool NotificationPlugin::handle(std::string_view command, const nlohmann::json& args, Respond& respond) {
  if (command == "is_permission_granted") return respond(CommandOutcome::success("true")), true;
  if (command == "request_permission" || command == "permission_state")
    return respond(CommandOutcome::success("\"granted\"")), true;
  if (command != "notify" && command != "show") return false;
  // The page script sends {options: {title, body, ...}}; accept the fields at the top level too.
  const nlohmann::json& opts = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  auto text = [&](const char* key) {
    return opts.contains(key) && opts[key].is_string() ? opts[key].get<std::string>() : std::string();
  };
  const std::string title = text("title");
  if (title.empty())
    return respond(CommandOutcome::failure(missing_key("title", std::string(command)))), true;
  // Reaching the desktop's notification service can block (a first connection to the session bus, or a bus
  // that has to be started): never on the main thread, which paints the window and carries every page call.
  spawn_blocking([show = show_, title, body = text("body"), respond = std::move(respond)] {
    show(title, body);
    respond(CommandOutcome::null());
  });
  return true;
}

}  // namespace quelt::platform
