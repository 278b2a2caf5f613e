#include "cache/cache_commands.hpp"

#include "lib/app.hpp"

namespace quelt {

// The work cache is not part of this build yet.
void refresh_cache(App&, AppState&, RefreshCacheRequest, Respond respond) {
  respond(CommandOutcome::failure("refresh_cache 尚未实现"));
}

void read_cache(App&, std::string, Respond respond) {
  respond(CommandOutcome::failure("read_cache 尚未实现"));
}

void clear_cache(App&, std::string, Respond respond) {
  respond(CommandOutcome::failure("clear_cache 尚未实现"));
}

}  // namespace quelt
