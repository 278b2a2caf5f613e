#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/records.hpp"
#include "lib/result.hpp"

namespace quelt {

class App;

// The user id as a file name: "%", "/", "\" and NUL percent-encoded, so no id leaves the "cache" folder and no
// two ids share a file ("../settings" is "..%2Fsettings").
std::string cache_file_name(std::string_view user_id);

// <data dir>/cache/<name>.json. Error: "获取 app_data_dir 失败: unknown path" without a data folder. Only
// resolves the path: nothing on disk is created or checked.
Result<std::filesystem::path> cache_file_path(const App& app, std::string_view user_id);

// The file form: two-space pretty JSON, raw UTF-8, no final line break.
std::string cache_file_text(const CacheData& data);

// Reads a cache file's text into the record: an object with the four fields in any order (unknown keys
// ignored, a repeated field refused) or an array of the four values. Errors are the reader's messages with
// their position ("missing field `novels` at line 5 column 1").
Result<CacheData> parse_cache_data(std::string_view text);

}  // namespace quelt
