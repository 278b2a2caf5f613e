/*
 * Parses a bridge message, checks its token and then the access authority, and sends the call
 * either to the application's dispatcher or to the plugin named after "plugin:". A bad message, a
 * missing token, a refusal or an unknown command is answered at once with a failure text.
 * bridge_reply turns an outcome into the JSON text the bridge script parses.
 */
#include "platform/router.hpp"

namespace quelt::platform {

Router::Router(std::string token, const AccessAuthority& authority, std::vector<Plugin*> plugins, Dispatch dispatch)
    : token_(std::move(token)), authority_(authority), plugins_(std::move(plugins)), dispatch_(std::move(dispatch)) {}

void Router::handle(std::string_view message, const Caller& caller, Respond respond, CallingPage page) {
  // Parsed without exceptions: bad JSON yields a discarded value, which then fails the object
  // check.
  nlohmann::json msg = nlohmann::json::parse(message, nullptr, false);
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string())
    return respond(CommandOutcome::failure("invalid page message"));
  const std::string name = msg["cmd"].get<std::string>();
  // Without the token the call does not come from our bridge (a frame that only reached the handler).
  const bool from_bridge = msg.contains("token") && msg["token"] == token_;
  // The token is checked before the access decision, so a caller without it gets only the generic
  // ACL refusal.
  if (!from_bridge) return respond(CommandOutcome::failure("Command " + name + " not allowed by ACL"));
  auto decision = authority_.decide(name, caller);
  if (auto* refusal = std::get_if<std::string>(&decision)) return respond(CommandOutcome::failure(*refusal));
  const Admission& admission = std::get<Admission>(decision);
  nlohmann::json args = msg.contains("args") ? std::move(msg["args"]) : nlohmann::json::object();

  if (!name.starts_with("plugin:")) {
    CommandCall call{name, std::move(args), false, respond, std::move(page)};
    if (!dispatch_(std::move(call))) respond(CommandOutcome::failure("Command " + name + " not found"));
    return;
  }
  // This strips "plugin:" (7 characters). "plugin:opener|open_url" gives plugin "opener" and
  // command "open_url"; a name with no bar gives the whole rest as the plugin and an empty
  // command.
  const std::string_view rest = std::string_view(name).substr(7);
  const auto bar = rest.find('|');
  const std::string_view plugin = rest.substr(0, bar);
  const std::string_view command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  for (Plugin* p : plugins_) {
    if (p->name() != plugin) continue;
    // The first plugin with that name decides. If it does not know the command, the search stops
    // and the call is answered as not found.
    if (p->handle_admitted(command, args, admission, respond)) return;
    break;
  }
  respond(CommandOutcome::failure("Command " + std::string(command) + " not found"));
}

std::string bridge_reply(const CommandOutcome& outcome) {
  // An empty json text stands for null, so a success with no value still parses as a reply.
  if (outcome.ok) return "{\"ok\":true,\"value\":" + (outcome.json.empty() ? std::string("null") : outcome.json) + "}";
  return "{\"ok\":false,\"error\":" +
         nlohmann::json(outcome.error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}";
}

}  // namespace quelt::platform
