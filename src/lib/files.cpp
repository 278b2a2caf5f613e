/*
 * Reads a whole file into memory in 64 KiB chunks, recording the errno of a failed open or read
 * instead of throwing.
 */
#include "lib/files.hpp"

#include <cerrno>
#include <cstdio>

namespace quelt {

FileBytes read_file_bytes(const std::filesystem::path& file) {
  FileBytes read;
  std::FILE* in = std::fopen(file.c_str(), "rbe");  // "e": close-on-exec
  if (in == nullptr) {
    read.error = errno;
    read.opened = false;
    return read;
  }
  char chunk[64 * 1024];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) read.bytes.append(chunk, n);
  // Bytes read before the error are kept; EIO is recorded when errno is zero, so a failed read
  // never leaves error at 0.
  if (std::ferror(in) != 0) read.error = errno != 0 ? errno : EIO;
  std::fclose(in);
  return read;
}

}  // namespace quelt
