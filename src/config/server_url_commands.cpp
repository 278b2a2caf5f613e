#include "config/server_url_commands.hpp"

#include "config/server_url.hpp"
#include "lib/app.hpp"
#include "lib/records.hpp"
#include "state/app_state.hpp"

namespace quelt {
namespace {

CommandOutcome address_in_use(const AppState& state) {
  return CommandOutcome::success(compact_json(nlohmann::json(read_server_url(state))));
}

}  // namespace

void get_server_url(App&, AppState& state, Respond respond) { respond(address_in_use(state)); }

// Save the address, switch over (new client, empty jar), save the emptied jar, answer what is in use now. A
// failed step ends the command with its text; the steps before it stay done.
void set_server_url(App& app, AppState& state, std::string url, Respond respond) {
  if (auto failed = persist_server_url(app, url)) return respond(CommandOutcome::failure(*failed));
  apply_server_url(state, url);
  if (auto failed = persist_cookie_jar(app, state)) return respond(CommandOutcome::failure(*failed));
  respond(address_in_use(state));
}

void reset_server_url(App& app, AppState& state, Respond respond) {
  set_server_url(app, state, default_server_url(), std::move(respond));
}

}  // namespace quelt
