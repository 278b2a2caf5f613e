#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/command.hpp"

namespace quelt {

class App;

// The application's command handler. Takes the call when its name is one of the ten commands (exact byte
// match) and answers it later from a runtime task; returns false for any other name, which the platform then
// rejects with "Command {} not found". Never blocks: arguments are read and the body runs on the task.
bool invoke_handler(App& app, CommandCall call);

// The boundary of a command task: runs `body` with a Respond that passes only the first answer. An exception
// escaping the body answers the call with an error text; so does a body that drops its Respond unanswered.
void run_command_task(const std::string& command, Respond respond,
                      const std::function<void(const Respond&)>& body);

// Whether `name` is one of the ten commands.
bool is_known_command(std::string_view name);

}  // namespace quelt
