#include "http/stream_command.hpp"

#include <iostream>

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
  // Cookies its answer set (a renewed sign-in) are saved as an http_request's are, or an exit before the next
  // request loses them; once the stream has ended, so that no piece of it waits for the disk.
  if (auto failed = persist_cookie_jar(app, state))
    std::cerr << "warn: cookie jar 持久化失败（不阻断请求）: " << *failed << "\n";
}

}  // namespace quelt
