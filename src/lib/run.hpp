#pragma once

namespace quelt {

// The host's start-up: builds the configuration, assembles the plugins, opens the window "main" and runs the
// event loop until the window closes. Ends the process itself (0 on close, 101 on a fatal error). The desktop
// layer under platform/ defines it.
int run(int argc, char** argv);

}  // namespace quelt
