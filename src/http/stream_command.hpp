#pragma once

#include "lib/command.hpp"
#include "lib/records.hpp"

namespace quelt {

class App;
struct AppState;

// Sends a request whose body streams back as "sse_chunk" events and ends with "sse_end". Answers null as
// soon as a 2xx head arrives and keeps emitting afterwards.
void stream_request(App& app, AppState& state, StreamRequest request, Respond respond);

}  // namespace quelt
