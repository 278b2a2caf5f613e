#include "http/stream_command.hpp"

#include "http/http_client.hpp"
#include "http/outgoing.hpp"
#include "http/stream_reader.hpp"
#include "lib/app.hpp"
#include "state/app_state.hpp"

namespace quelt {

namespace {

// A stream's events go to the page that started it, and to no later one.
class PageStreamSink final : public EventSink {
 public:
  PageStreamSink(EventSink& events, std::uint64_t page) : events_(events), page_(page) {}
  void emit(std::string event, std::string payload_json) override {
    events_.emit_to_page(page_, std::move(event), std::move(payload_json));
  }
  void wait_for_room() override { events_.wait_for_room(); }

 private:
  EventSink& events_;
  std::uint64_t page_;
};

}  // namespace

// The command's task goes on as the stream's reader once it has answered; the runtime's pool grows, so a
// long stream holds one worker and starves no one.
void stream_request(App& app, AppState& state, StreamRequest request, Respond respond, const CallingPage& page) {
  App::Work work(app);
  PageStreamSink events(app.events(), page.generation);
  auto prepared =
      prepare_request(state, request.method, request.path, request.headers, request.body, stream_time_limit);
  if (!prepared) return respond(CommandOutcome::failure(prepared.error()));
  if (!prepared->request) {
    return fail_stream_unsent(prepared->request.error(), request.stream_id, events, respond);
  }
  // The stream ends with the page that started it: its connection closes and nothing more is sent.
  prepared->request->cancel = page.ended;
  run_stream(*prepared->client, *prepared->request, request.stream_id, events, respond);
  // Cookies its answer set (a renewed sign-in) are saved as an http_request's are, or an exit before the next
  // request loses them; once the stream has ended, so that no piece of it waits for the disk.
  persist_cookie_jar_or_warn(app, state);
}

}  // namespace quelt
