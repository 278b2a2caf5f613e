#pragma once

#include <functional>

namespace quelt::platform {

// Runs `ended` in place of the toolkit's own end of the process when the display connection is lost, on the thread
// that finds the loss; `ended` must end the process itself. Only an X11 display is watched: false elsewhere, where
// the toolkit's own end stays.
bool on_display_lost(std::function<void()> ended);

}  // namespace quelt::platform
