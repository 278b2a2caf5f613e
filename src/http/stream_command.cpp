#include "http/stream_command.hpp"

#include "lib/app.hpp"

namespace quelt {

// Stand-in until the HTTP client lands.
void stream_request(App&, AppState&, StreamRequest, Respond respond) {
  respond(CommandOutcome::failure("stream_request 尚未实现"));
}

}  // namespace quelt
