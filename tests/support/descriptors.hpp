#pragma once

#include <fcntl.h>

#include <filesystem>
#include <set>
#include <string>

namespace quelt::test {

// The descriptors of this process that a program it starts would inherit.
inline std::set<int> inheritable_descriptors() {
  std::set<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) found.insert(fd);
  }
  return found;
}

}  // namespace quelt::test
