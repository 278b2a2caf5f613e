#include "config/paths.hpp"

#include <cstdlib>

#include "app_config.hpp"

namespace quelt {

Result<std::filesystem::path> app_data_dir() {
  namespace fs = std::filesystem;
  // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute()) {
    return fs::path(xdg) / app_config::identifier;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return fs::path(home) / ".local" / "share" / app_config::identifier;
  }
  return Error{"no home directory: neither XDG_DATA_HOME nor HOME is set"};
}

}  // namespace quelt
