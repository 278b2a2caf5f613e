#pragma once

#include "lib/command.hpp"
#include "lib/records.hpp"

namespace quelt {

class App;
struct AppState;

// Sends a request whose body streams back as "sse_chunk" events and ends with "sse_end". Answers null as
// soon as a 2xx head arrives and keeps emitting afterwards. The events are for `page` alone, and the stream ends
// without another event once that page has ended.
void stream_request(App& app, AppState& state, StreamRequest request, Respond respond,
                    const CallingPage& page = {});

}  // namespace quelt
