#include "http/request_command.hpp"

#include "lib/app.hpp"

namespace quelt {

// Stand-in until the HTTP client lands.
void http_request(App&, AppState&, HttpRequest, Respond respond) {
  respond(CommandOutcome::failure("http_request 尚未实现"));
}

}  // namespace quelt
