#pragma once

#include <filesystem>
#include <string>

namespace quelt {

// A whole file's bytes, read through a close-on-exec descriptor (a program the host starts meanwhile holds
// nothing of it). On failure `error` is the errno of the failing step and `opened` says whether the open itself
// succeeded.
struct FileBytes {
  std::string bytes;
  int error = 0;
  bool opened = true;
};
FileBytes read_file_bytes(const std::filesystem::path& file);

}  // namespace quelt
