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
  const std::shared_ptr<HttpClient> client = read_http_client(state);
  if (!client) return respond(CommandOutcome::failure("HTTP client 未初始化"));
  const std::string server_url = read_server_url(state);
  auto method = parse_method(request.method);
  if (!method) return respond(CommandOutcome::failure(method.error()));
  auto outgoing = build_outgoing(server_url, std::move(*method), request.path, request.headers, request.body,
                                 stream_time_limit);
  if (!outgoing) return fail_stream_unsent(outgoing.error(), request.stream_id, app.events(), respond);
  run_stream(*client, *outgoing, request.stream_id, app.events(), respond);
}

}  // namespace quelt
