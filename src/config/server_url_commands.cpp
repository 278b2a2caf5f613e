#include "config/server_url_commands.hpp"

#include "lib/app.hpp"

namespace quelt {

// Stand-ins until the HTTP client lands.
void get_server_url(App&, AppState&, Respond respond) {
  respond(CommandOutcome::failure("get_server_url 尚未实现"));
}

void set_server_url(App&, AppState&, std::string, Respond respond) {
  respond(CommandOutcome::failure("set_server_url 尚未实现"));
}

void reset_server_url(App&, AppState&, Respond respond) {
  respond(CommandOutcome::failure("reset_server_url 尚未实现"));
}

}  // namespace quelt
