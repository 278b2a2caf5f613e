#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/result.hpp"
#include "state/app_state.hpp"

namespace quelt {

class App;

// The host's start-up: builds the configuration, assembles the plugins, opens the window "main" and runs the
// event loop until the window closes. Ends the process itself (0 on close, 101 on a fatal error). The desktop
// layer under platform/ defines it (platform/gtk.app.cpp).
int run(int argc, char** argv);

// The setup step, on the main thread once the window exists: builds the application state to completion,
// registers it (a second registration keeps the first), and starts the update check as a detached task.
void app_setup(App& app, ClientFactory make_client);

// Ends the process at once with code 101 after writing "quelt: {message}" on standard error; worker threads may
// still run, so no static destructor runs.
[[noreturn]] void exit_fatally(const std::string& message);

// Runs one step of the start-up from a main-loop callback. Nothing may unwind out of such a callback (the
// process would abort), so what the step throws ends the process here: "{step} failed: {what}", code 101.
void run_start_step(std::string_view step, const std::function<void()>& work) noexcept;

// Runs `work` on a thread of its own with an 8 MiB stack and waits for it. An error when the thread cannot be
// started ("unable to create thread with 8MiB stack: ...") or when `work` threw.
MaybeError run_on_config_thread(std::function<void()> work);

}  // namespace quelt
