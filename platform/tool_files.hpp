#pragma once

// File helpers of the build-time tools (asset embedding, permission data).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace quelt::tool_files {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes through a temporary file beside `p`, so an interrupted build never leaves half an output.
inline bool write_atomically(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::path tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, p, ec);
  return !ec;
}

}  // namespace quelt::tool_files
