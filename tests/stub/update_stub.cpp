// Served, signed, as the "new version" in the install tests: writes the arguments it was started with to
// $QUELT_UPDATE_MARKER as a JSON array of texts, then ends (without a marker it ends at once with status 2: a
// version that cannot start). With $QUELT_UPDATE_WATCH naming files (separated by ":"), it first writes
// "watching" to $QUELT_UPDATE_WATCH_RESULT and reads them, again a second later, and then writes "same" or
// "changed" there: whether the version it replaced still wrote one of them while this one ran. With
// $QUELT_UPDATE_IGNORED naming a file, it writes there the signals it was started with ignored ("HUP INT"), and
// with $QUELT_UPDATE_FDS naming one, the descriptors it was started with ("0 1 2").
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

std::string contents(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return in ? out.str() : std::string("(missing)");
}

}  // namespace

int main(int argc, char** argv) {
  const char* marker = std::getenv("QUELT_UPDATE_MARKER");
  if (marker == nullptr || *marker == '\0') return 2;
  if (const char* ignored = std::getenv("QUELT_UPDATE_IGNORED"); ignored != nullptr && *ignored != '\0') {
    std::string names;
    for (const auto& [number, name] : {std::pair{SIGHUP, "HUP"}, {SIGINT, "INT"}, {SIGTERM, "TERM"}, {SIGCHLD, "CHLD"}}) {
      struct sigaction now {};
      if (sigaction(number, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) names += names.empty() ? name : std::string(" ") + name;
    }
    std::ofstream(ignored) << names;
  }
  if (const char* fds = std::getenv("QUELT_UPDATE_FDS"); fds != nullptr && *fds != '\0') {
    // The listing's own descriptor is left out.
    std::vector<int> open;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd != ::dirfd(dir)) open.push_back(fd);
      }
      ::closedir(dir);
    }
    std::sort(open.begin(), open.end());
    std::string names;
    for (const int fd : open) names += (names.empty() ? "" : " ") + std::to_string(fd);
    std::ofstream(fds) << names;
  }
  const char* watch = std::getenv("QUELT_UPDATE_WATCH");
  const char* watch_result = std::getenv("QUELT_UPDATE_WATCH_RESULT");
  if (watch != nullptr && *watch != '\0' && watch_result != nullptr && *watch_result != '\0') {
    std::ofstream(watch_result) << "watching";
    std::vector<std::string> files;
    std::stringstream list(watch);
    for (std::string file; std::getline(list, file, ':');) files.push_back(file);
    std::vector<std::string> first;
    for (const auto& file : files) first.push_back(contents(file.c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    bool same = true;
    for (std::size_t i = 0; i < files.size(); ++i) same = same && contents(files[i].c_str()) == first[i];
    std::ofstream(watch_result) << (same ? "same" : "changed");
  }
  std::string out = "[";
  for (int i = 1; i < argc; ++i) {
    if (i > 1) out += ',';
    out += '"';
    for (const char* p = argv[i]; *p; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  out += "]";
  const std::string temp = std::string(marker) + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return 3;
  std::fwrite(out.data(), 1, out.size(), f);
  if (std::fclose(f) != 0 || std::rename(temp.c_str(), marker) != 0) return 3;
  return 0;
}
