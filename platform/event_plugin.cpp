/*
 * Keeps, for each event name, the set of handler ids the page registered, and answers the page's
 * listen, unlisten and emit commands. listened filters each batch against that map; emit goes out
 * through the sink.
 */
#include "platform/event_plugin.hpp"

namespace quelt::platform {

std::vector<PageEvent> EventPlugin::listened(std::vector<PageEvent>&& batch) const {
  std::vector<PageEvent> wanted;
  wanted.reserve(batch.size());
  for (auto& ev : batch)
    if (has_listener(ev.event)) wanted.push_back(std::move(ev));
  return wanted;
}

bool EventPlugin::handle(std::string_view command, const nlohmann::json& args, Respond& respond) {
  const std::string cmd(command);
  std::string error;
  if (cmd == "listen" || cmd == "unlisten") {
    const char* id_key = cmd == "listen" ? "handler" : "eventId";
    auto event = text_arg(args, "event", cmd, error);
    // The comma returns true after the failure: the command was this plugin's even when its
    // arguments fail.
    if (!event) return respond(CommandOutcome::failure(error)), true;
    if (!args.contains(id_key)) return respond(CommandOutcome::failure(missing_key(id_key, cmd))), true;
    if (!args[id_key].is_number_integer())
      return respond(CommandOutcome::failure(invalid_args(id_key, cmd, "invalid type: expected an integer"))), true;
    const long long id = args[id_key].get<long long>();
    if (cmd == "listen") {
      listeners_[*event].insert(id);
      respond(CommandOutcome::success(std::to_string(id)));
    } else {
      auto it = listeners_.find(*event);
      // An event's entry is removed with its last id, so has_listener turns false. An unknown
      // event or id still answers null.
      if (it != listeners_.end() && it->second.erase(id) && it->second.empty()) listeners_.erase(it);
      respond(CommandOutcome::null());
    }
    return true;
  }
  if (cmd == "emit" || cmd == "emit_to") {
    auto event = text_arg(args, "event", cmd, error);
    if (!event) return respond(CommandOutcome::failure(error)), true;
    // A missing payload is sent as JSON null. emit_to behaves as emit here.
    sink_.emit(*event, args.contains("payload") ? args["payload"].dump() : "null");
    respond(CommandOutcome::null());
    return true;
  }
  return false;
}

}  // namespace quelt::platform
