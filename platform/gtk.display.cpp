#include "platform/display.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <atomic>

namespace quelt::platform {

namespace {

std::function<void()>* ended_by_loss = nullptr;  // set once, before the loss can be found

// Xlib ends the process when this returns, so it never does: the first thread to find the loss runs the end, and
// any other that finds it meanwhile waits for that end.
int display_lost(Display*) {
  static std::atomic_flag taken;
  if (!taken.test_and_set()) (*ended_by_loss)();
  for (;;) pause();
}

}  // namespace

bool on_display_lost(std::function<void()> ended) {
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return false;
  ended_by_loss = new std::function<void()>(std::move(ended));
  XSetIOErrorHandler(display_lost);
  return true;
}

}  // namespace quelt::platform
