#include "http/stream_command.hpp"

#include "http/http_client.hpp"
#include "http/outgoing.hpp"
#include "http/stream_reader.hpp"
#include "lib/app.hpp"
#include "state/app_state.hpp"

namespace quelt {

// The command's task goes on as the stream's reader once it has answered; the runtime's pool grows, so a
// long stream holds one worker and starves no one.
void stream_request(App& app, AppState& state, StreamRequest request, Respond respond) {
  auto prepared =
      prepare_request(state, request.method, request.path, request.headers, request.body, stream_time_limit);
  if (!prepared) return respond(CommandOutcome::failure(prepared.error()));
  if (!prepared->request) {
    return fail_stream_unsent(prepared->request.error(), request.stream_id, app.events(), respond);
  }
  run_stream(*prepared->client, *prepared->request, request.stream_id, app.events(), respond);
}

}  // namespace quelt
