/*
 * Handles one non-streaming request command. It prepares the request, runs the exchange while
 * gathering the whole body, and answers with an HttpResponse record. A preparation error is passed
 * on as it is. A build error and a failed send share the "请求失败" prefix, and a failure after the
 * head has arrived gets the body-read prefix instead.
 */
#include "http/request_command.hpp"

#include "http/headers.hpp"
#include "http/http_client.hpp"
#include "http/outgoing.hpp"
#include "http/utf8.hpp"
#include "lib/app.hpp"
#include "state/app_state.hpp"

namespace quelt {

void http_request(App& app, AppState& state, HttpRequest request, Respond respond) {
  if (request.stream) return respond(CommandOutcome::failure("流式请求请用 stream_request command"));
  App::Work work(app);
  auto prepared =
      prepare_request(state, request.method, request.path, request.headers, request.body, request_time_limit);
  if (!prepared) return respond(CommandOutcome::failure(prepared.error()));
  // A request that cannot be built is reported like a send that failed.
  if (!prepared->request) return respond(CommandOutcome::failure("请求失败: " + prepared->request.error()));

  HttpResponse response;
  std::string body;
  const ExchangeResult result =
      prepared->client->execute(*prepared->request, {[&](const ResponseHead& head) {
                                                       // on_head fires only for the final answer, so the
                                                       // status is the status after redirects.
                                                       response.status = head.status;
                                                       response.headers = response_header_map(head.headers);
                                                     },
                                                     [&](std::string_view piece) { body.append(piece); }});
  if (result.error) {
    return respond(CommandOutcome::failure((result.head_seen ? "读取响应体失败: " : "请求失败: ") + *result.error));
  }
  // Decoding waits until every piece is joined, so a character split across two pieces stays
  // whole.
  response.body = decode_utf8_lossy(body);
  // The cookies of this answer are in the jar already; saving them must not cost the page its answer.
  persist_cookie_jar_or_warn(app, state);
  respond(CommandOutcome::success(write_record(response)));
}

}  // namespace quelt
