#pragma once

#include <chrono>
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

// The program inside a verified package: the package itself when it is a program of this machine; for a ZIP,
// the regular entry that is such a program and whose last name segment is `preferred_name` (the running
// executable's), else the first such entry, read in memory (entry names are never used as paths). Errors:
// "binary for the current target not found in the archive", "invalid updater binary format".
Result<std::string> executable_from_package(std::string_view package, std::string_view preferred_name = {});

// True when `bytes` are a program this machine can run: an ELF of its class, byte order and architecture that
// is an executable, or position-independent with a program interpreter, or position-independent and static (an
// entry point, no soname). A shared library is none of these.
bool is_native_program(std::string_view bytes);

// Where replace_executable keeps the old file until the new one has started: ".<name>.previous" beside it.
std::filesystem::path previous_executable_of(const std::filesystem::path& target);

// Puts `bytes` in place of `target`: a temporary file beside it gets them and the target's mode, is synced and
// renamed over it; the old file stays as previous_executable_of(target). The error is the system's description
// ("Permission denied").
MaybeError replace_executable(const std::filesystem::path& target, const std::string& bytes);

// Puts the previous file back in place of `target`.
MaybeError restore_previous_executable(const std::filesystem::path& target);

// How the hand-over starts the new executable and ends this process; tests replace both.
struct Launcher {
  // Starts `program` with `arguments` (argv[1..], no shell); an error when it could not be started.
  std::function<MaybeError(const std::filesystem::path& program, const std::vector<std::string>& arguments)> start;
  std::function<void(int)> exit;
};

// How long a started program must keep running, unless it ends cleanly, to count as started.
inline constexpr std::chrono::milliseconds kStartSettle{1500};

// Starts a program directly (posix_spawn, the process's environment, only the standard streams, SIGCHLD at its
// default) and watches it for `settle`: an error when it could not be started, ended within that time on a signal
// or with a status other than 0, or could not be watched (its end reaped by the system: SIGCHLD ignored here).
MaybeError spawn_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds settle = kStartSettle);

// The command's body with its settings and launcher given: check, download, verify, put the new executable in
// place, clean up, start it, exit 0; when it does not start, the previous executable goes back. Rejections: "初始化 updater 失败: {}", "检查更新失败: {}", "没有可用更新",
// "下载安装失败: {}". Only one install hands over: a second one waits, and finds the process ending.
void install_update_with(App& app, const UpdaterSetup& settings, const Launcher& launcher, Respond respond);

}  // namespace quelt
