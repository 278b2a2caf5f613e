// Served, signed, as the "new version" in the install tests: writes the arguments it was started with to
// $QUELT_UPDATE_MARKER as a JSON array of texts, then ends.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* marker = std::getenv("QUELT_UPDATE_MARKER");
  if (marker == nullptr || *marker == '\0') return 2;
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
