/*
 * Runs the permission data tool, an external program whose path comes from a build-time macro, on
 * a scratch copy of the committed permissions folder, first unchanged and then with one edit per
 * case, checking its exit status and what it writes to stderr. DataCopy owns a temporary
 * directory: its constructor copies the folder in, replace edits the first occurrence of a text in
 * one file, run invokes the tool through the shell with output and errors written beside the copy,
 * and the destructor removes everything. Each case builds its own fresh copy, so no edit carries
 * over into the next case.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Reads a whole file in binary; when the file can't be opened, nothing is copied and an empty
// string comes back.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// exit_code is -1 when the tool did not exit normally, for example when a signal ended it.
struct ToolRun {
  int exit_code;
  std::string errors;
};

// A copy of the data folder with one text replaced in one file, run through the tool.
class DataCopy {
 public:
  DataCopy() {
    // mkdtemp replaces the XXXXXX in place and creates the directory, so the template must be a
    // writable array, not a string literal.
    char tmpl[] = "/tmp/quelt-permissions-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::copy(QUELT_PERMISSIONS_DIR, dir_ / "permissions");
  }
  // Removes the copy along with out.cpp and errors.txt from any run.
  ~DataCopy() { fs::remove_all(dir_); }

  // Replaces only the first occurrence. It returns false when the text is absent, so a case whose
  // edit no longer applies fails instead of quietly testing unchanged data.
  bool replace(const std::string& file, const std::string& from, const std::string& to) {
    const fs::path p = dir_ / "permissions" / file;
    std::string text = read(p);
    const auto at = text.find(from);
    if (at == std::string::npos) return false;
    text.replace(at, from.size(), to);
    // trunc rewrites the whole file; the temporary stream is flushed and closed at the end of this
    // statement, before the tool runs.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return true;
  }

  ToolRun run() const {
    // Each path is wrapped in single quotes for the shell, and stderr is redirected into
    // errors.txt so run() can hand it back.
    const std::string command = std::string(QUELT_PERMISSIONS_TOOL) + " '" + (dir_ / "permissions").string() + "' '" +
                                (dir_ / "out.cpp").string() + "' 2>'" + (dir_ / "errors.txt").string() + "'";
    const int status = std::system(command.c_str());
    // std::system returns a wait status, decoded with WIFEXITED and WEXITSTATUS.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(dir_ / "errors.txt")};
  }
  std::string output() const { return read(dir_ / "out.cpp"); }

 private:
  fs::path dir_;
};

// The unchanged data must compile with exit 0 and a silent stderr, and the generated source must
// contain the opener's default-urls entry and its mailto pattern.
TEST(PermissionDataTool, CompilesTheCommittedData) {
  DataCopy copy;
  const ToolRun r = copy.run();
  ASSERT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  const std::string out = copy.output();
  EXPECT_NE(out.find("\"allow-default-urls\""), std::string::npos);
  EXPECT_NE(out.find("{\"url\", \"mailto:*\"}"), std::string::npos);
}

// Each case makes one edit that should break exactly one rule and names the error line the tool
// must print for it.
TEST(PermissionDataTool, RefusesADamagedCopyNamingTheFileAndTheEntry) {
  struct Case {
    const char* what;
    const char* file;
    const char* from;
    const char* to;
    const char* error;  // a line the tool prints, after the folder
  } cases[] = {
      {"entries out of order", "store.json",
       "    {\"id\": \"allow-get\", \"allow\": [\"get\"], \"deny\": []},\n"
       "    {\"id\": \"allow-get-store\", \"allow\": [\"get_store\"], \"deny\": []},\n",
       "    {\"id\": \"allow-get-store\", \"allow\": [\"get_store\"], \"deny\": []},\n"
       "    {\"id\": \"allow-get\", \"allow\": [\"get\"], \"deny\": []},\n",
       "store.json: entry \"allow-get\": out of byte order: it comes before \"allow-get-store\""},
      {"an entry repeated", "store.json", "    {\"id\": \"allow-set\", \"allow\": [\"set\"], \"deny\": []},\n",
       "    {\"id\": \"allow-set\", \"allow\": [\"set\"], \"deny\": []},\n"
       "    {\"id\": \"allow-set\", \"allow\": [\"set\"], \"deny\": []},\n",
       "store.json: entry \"allow-set\": repeated"},
      {"an identifier off the rule", "core.event.json", "\"id\": \"allow-emit-to\"", "\"id\": \"allow-emit_to\"",
       "core.event.json: entry \"allow-emit_to\": off the naming rule: allowing \"emit_to\" it is \"allow-emit-to\""},
      {"a second identifier outside the rule", "opener.json", "\"id\": \"allow-open-path\", \"allow\": [\"open_path\"]",
       "\"id\": \"allow-open-path\", \"allow\": []",
       "opener.json: entry \"allow-open-path\": neither command list is filled"},
      {"both lists filled", "store.json", "{\"id\": \"allow-set\", \"allow\": [\"set\"], \"deny\": []}",
       "{\"id\": \"allow-set\", \"allow\": [\"set\"], \"deny\": [\"set\"]}",
       "store.json: entry \"allow-set\": both command lists are filled"},
      {"a dangling member", "core.json", "\"core:tray:default\"", "\"core:trays:default\"",
       "core.json: set \"default\", member \"core:trays:default\": names nothing"},
      {"a deny member", "store.json", "    \"allow-load\",", "    \"deny-load\",",
       "store.json: set \"default\", member \"deny-load\": a set holds no \"deny-\" entry"},
      {"a granted key no set gives", "resolved.json", "\"available_monitors\", \"current_monitor\"",
       "\"available_monitors\", \"close\", \"current_monitor\"",
       "resolved.json: granted key \"plugin:window|close\": no granted set gives it"},
      {"a key the sets grant left out", "resolved.json", ", \"theme\", \"title\"]", ", \"theme\"]",
       "resolved.json: granted key \"plugin:window|title\": missing: the sets grant it"},
      {"a member left out of a set", "core.window.json", "    \"allow-title\",\n", "",
       "resolved.json: granted key \"plugin:window|title\": no granted set gives it"},
      {"the opener's scope reordered", "resolved.json", "[{\"url\": \"mailto:*\"}, {\"url\": \"tel:*\"}",
       "[{\"url\": \"tel:*\"}, {\"url\": \"mailto:*\"}",
       "resolved.json: table scope \"opener\": differs from the scope the sets give"},
      {"own commands checked", "resolved.json", "\"own_commands_checked\": false", "\"own_commands_checked\": true",
       "resolved.json: own_commands_checked: must be false"},
      {"a refused row", "resolved.json", "\"refused_rows\": {}", "\"refused_rows\": {\"app\": [\"exit\"]}",
       "resolved.json: refused_rows: the compiled tables carry none: give {}"},
      {"broken JSON", "updater.json", "\"table\": \"updater\",", "\"table\": \"updater\"",
       "updater.json: not valid JSON: "},
  };
  for (const auto& c : cases) {
    DataCopy copy;
    // The replacement must take effect, otherwise the case would run unchanged data.
    ASSERT_TRUE(copy.replace(c.file, c.from, c.to)) << c.what;
    const ToolRun r = copy.run();
    // Refusal must exit with exactly 1, not just any non-zero code.
    EXPECT_EQ(r.exit_code, 1) << c.what;
    // The tool prefixes each error with the folder path, which changes with the temporary name, so
    // only the text from "/permissions/" onward is matched.
    EXPECT_NE(r.errors.find(std::string("/permissions/") + c.error), std::string::npos)
        << c.what << ":\n" << r.errors;
  }
}

}  // namespace
