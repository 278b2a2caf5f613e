#include "updater/update_commands.hpp"

#include "lib/app.hpp"

namespace quelt {

// The updater is not part of this build yet.
void check_update(App&, Respond respond) {
  respond(CommandOutcome::failure("check_update 尚未实现"));
}

void install_update(App&, Respond respond) {
  respond(CommandOutcome::failure("install_update 尚未实现"));
}

}  // namespace quelt
