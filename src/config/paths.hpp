#pragma once

#include <filesystem>

#include "lib/result.hpp"

namespace quelt {

// The application data directory: $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the
// application identifier. Fails when neither variable gives a folder.
Result<std::filesystem::path> app_data_dir();

}  // namespace quelt
