#include "lib/run.hpp"
#include "platform/stop_signals.hpp"

namespace {

// Runs before the initialisers of the libraries the program loads: a thread one of them starts then inherits the
// held stop signals too, so a stop in the first moments of start-up waits for the signal source like any other;
// and nothing has started a program yet when SIGCHLD, if ignored, gets its default back.
void hold_before_libraries(int, char**, char**) {
  quelt::platform::default_child_signal();
  quelt::platform::hold_stop_signals();
}
[[gnu::used, gnu::section(".preinit_array")]] void (*const hold_first)(int, char**, char**) = hold_before_libraries;

}  // namespace

int main(int argc, char** argv) { return quelt::run(argc, argv); }
