#pragma once

#include <string>

#include "lib/command.hpp"

namespace quelt {

class App;
struct AppState;

// Answers the server address in use.
void get_server_url(App& app, AppState& state, Respond respond);
// Saves and switches to a new address (emptying the cookie jar); answers the address now in use.
void set_server_url(App& app, AppState& state, std::string url, Respond respond);
// set_server_url with the default address.
void reset_server_url(App& app, AppState& state, Respond respond);

}  // namespace quelt
