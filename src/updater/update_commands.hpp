#pragma once

#include "lib/command.hpp"

namespace quelt {

class App;
struct AppState;

// Runs one update check and answers its UpdateInfo.
void check_update(App& app, Respond respond);
// Downloads, verifies and starts the offered update, then ends the process.
void install_update(App& app, Respond respond);
// The check at start: one run, its result dropped (an offer has been announced by then).
void startup_update_check(App& app);

}  // namespace quelt
