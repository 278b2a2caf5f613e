#pragma once

#include "lib/command.hpp"

namespace quelt {

class App;

// The application's command handler. Takes the call when its name is one of the ten commands (exact byte
// match) and answers it later from a runtime task; returns false for any other name, which the platform then
// rejects with "Command {} not found". Never blocks: arguments are read and the body runs on the task.
bool invoke_handler(App& app, CommandCall call);

// Whether `name` is one of the ten commands.
bool is_known_command(std::string_view name);

}  // namespace quelt
