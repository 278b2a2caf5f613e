#pragma once

#include <string>

#include "lib/command.hpp"
#include "lib/records.hpp"

namespace quelt {

class App;
struct AppState;

// Fetches the workspace list and each novel into the user's cache file.
void refresh_cache(App& app, AppState& state, RefreshCacheRequest request, Respond respond);
// Answers the user's CacheData, or null when there is no cache file.
void read_cache(App& app, std::string user_id, Respond respond);
// Removes the user's cache file.
void clear_cache(App& app, std::string user_id, Respond respond);

}  // namespace quelt
