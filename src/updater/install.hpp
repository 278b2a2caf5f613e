#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command.hpp"
#include "lib/result.hpp"
#include "updater/updater_setup.hpp"

namespace quelt {

class App;

// The executable inside a verified package: the package itself when it is an ELF of this machine's class and
// architecture; for a ZIP, its first regular entry that is such an ELF, read in memory (entry names are never
// used as paths). Errors: "binary for the current target not found in the archive", "invalid updater binary
// format".
Result<std::string> executable_from_package(std::string_view package);

// True when `bytes` begin like an ELF executable for this machine (class, byte order, architecture).
bool is_native_elf(std::string_view bytes);

// Puts `bytes` in place of `target`: a temporary file beside it gets them and the target's mode, is synced and
// renamed over it. The error is the system's description ("Permission denied").
MaybeError replace_executable(const std::filesystem::path& target, const std::string& bytes);

// How the hand-over starts the new executable and ends this process; tests replace both.
struct Launcher {
  // Starts `program` with `arguments` (argv[1..], no shell); an error when it could not be started.
  std::function<MaybeError(const std::filesystem::path& program, const std::vector<std::string>& arguments)> start;
  std::function<void(int)> exit;
};

// Starts a program directly (posix_spawn, the process's environment), without waiting for it.
MaybeError spawn_program(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// The command's body with its settings and launcher given: check, download, verify, put the new executable in
// place, clean up, start it, exit 0. Rejections: "初始化 updater 失败: {}", "检查更新失败: {}", "没有可用更新",
// "下载安装失败: {}". Only one install hands over: a second one waits, and finds the process ending.
void install_update_with(App& app, const UpdaterSetup& settings, const Launcher& launcher, Respond respond);

}  // namespace quelt
