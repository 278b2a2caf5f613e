#pragma once

#include "lib/command.hpp"
#include "lib/records.hpp"

namespace quelt {

class App;
struct AppState;

// Sends one request to the service and answers its HttpResponse; saves the cookie jar before answering.
void http_request(App& app, AppState& state, HttpRequest request, Respond respond);

}  // namespace quelt
