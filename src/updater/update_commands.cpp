/*
 * Connects the update commands to the updater. A check answers its UpdateInfo record or the error.
 * An install hands the work to install_update_with, with a launcher that spawns programs and ends
 * the app.
 */
#include "updater/update_commands.hpp"

#include "lib/app.hpp"
#include "lib/records.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

namespace quelt {

void check_update(App& app, Respond respond) {
  auto info = run_update_check(app);
  if (!info) return respond(CommandOutcome::failure(info.error()));
  respond(CommandOutcome::success(write_record(*info)));
}

void install_update(App& app, Respond respond) {
  const Launcher launcher{[](const std::filesystem::path& program, const std::vector<std::string>& arguments) {
                            return spawn_program(program, arguments);
                          },
                          [&app](int code) { app.exit(code); }};
  install_update_with(app, updater_settings_for(app), launcher, std::move(respond));
}

void startup_update_check(App& app) { (void)run_update_check(app); }

}  // namespace quelt
