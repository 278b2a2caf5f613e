#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/app.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"

extern char** environ;

namespace quelt {
namespace {

bool is_zip(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("PK00PK\x03\x04", 8)) return true;
  if (b.size() < 4 || b[0] != 'P' || b[1] != 'K') return false;
  return (b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8);
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

#if __SIZEOF_POINTER__ == 8
using ElfHeader = Elf64_Ehdr;
#else
using ElfHeader = Elf32_Ehdr;
#endif

#if __SIZEOF_POINTER__ == 8
using ProgramHeader = Elf64_Phdr;
using Dynamic = Elf64_Dyn;
#else
using ProgramHeader = Elf32_Phdr;
using Dynamic = Elf32_Dyn;
#endif

bool is_native_program(std::string_view b) {
  if (b.size() < sizeof(ElfHeader) || b.substr(0, 4) != std::string_view(ELFMAG, SELFMAG)) return false;
#if __SIZEOF_POINTER__ == 8
  const unsigned char elf_class = ELFCLASS64;
#else
  const unsigned char elf_class = ELFCLASS32;
#endif
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const unsigned char data = ELFDATA2LSB;
#else
  const unsigned char data = ELFDATA2MSB;
#endif
#if defined(__x86_64__)
  const uint16_t machine = EM_X86_64;
#elif defined(__aarch64__)
  const uint16_t machine = EM_AARCH64;
#elif defined(__i386__)
  const uint16_t machine = EM_386;
#elif defined(__arm__)
  const uint16_t machine = EM_ARM;
#elif defined(__riscv)
  const uint16_t machine = EM_RISCV;
#endif
  if (static_cast<unsigned char>(b[EI_CLASS]) != elf_class || static_cast<unsigned char>(b[EI_DATA]) != data) {
    return false;
  }
  ElfHeader header;
  std::memcpy(&header, b.data(), sizeof header);
  if (header.e_machine != machine) return false;
  if (header.e_type == ET_EXEC) return true;
  if (header.e_type != ET_DYN || header.e_phentsize != sizeof(ProgramHeader)) return false;
  // A position-independent program names its interpreter, or, linked statically, has an entry point and no
  // soname; a shared library has a soname (or no entry point), and "starts" only to crash.
  const std::size_t table_end = std::size_t{header.e_phoff} + std::size_t{header.e_phnum} * sizeof(ProgramHeader);
  if (header.e_phoff == 0 || header.e_phoff > b.size() || table_end > b.size()) return false;
  std::optional<ProgramHeader> dynamic;
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    ProgramHeader ph;
    std::memcpy(&ph, b.data() + header.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_INTERP) return true;
    if (ph.p_type == PT_DYNAMIC) dynamic = ph;
  }
  if (header.e_entry == 0) return false;
  if (!dynamic) return true;
  if (dynamic->p_offset > b.size() || dynamic->p_filesz > b.size() - dynamic->p_offset) return false;
  for (std::size_t at = 0; at + sizeof(Dynamic) <= dynamic->p_filesz; at += sizeof(Dynamic)) {
    Dynamic entry;
    std::memcpy(&entry, b.data() + dynamic->p_offset + at, sizeof entry);
    if (entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_SONAME) return false;
  }
  return true;
}

Result<std::string> executable_from_package(std::string_view package, std::string_view preferred_name) {
  if (is_native_program(package)) return std::string(package);
  if (!is_zip(package)) return Error{"invalid updater binary format"};

  std::unique_ptr<archive, ArchiveDeleter> zip(archive_read_new());
  archive_read_support_format_zip(zip.get());
  if (archive_read_open_memory(zip.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return Error{std::string("failed to read the archive: ") + archive_error_string(zip.get())};
  }
  std::optional<std::string> first;
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(zip.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      const char* why = archive_error_string(zip.get());
      return Error{std::string("failed to read the archive: ") + (why ? why : "damaged entry")};
    }
    // Only the bytes of a regular entry are ever used, and its last name segment compared; names are never paths.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string bytes;
    char buffer[64 * 1024];
    la_ssize_t n;
    while ((n = archive_read_data(zip.get(), buffer, sizeof buffer)) > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
      if (bytes.size() > 4 * package.size() + (64u << 20)) return Error{"failed to read the archive: entry too large"};
    }
    if (n < 0) {
      const char* why = archive_error_string(zip.get());
      return Error{std::string("failed to read the archive: ") + (why ? why : "damaged entry")};
    }
    if (!is_native_program(bytes)) continue;
    const char* name = archive_entry_pathname(entry);
    const std::string_view entry_name = name ? name : "";
    const auto slash = entry_name.find_last_of('/');
    const std::string_view base = slash == std::string_view::npos ? entry_name : entry_name.substr(slash + 1);
    if (!preferred_name.empty() && base == preferred_name) return bytes;
    if (!first) first = std::move(bytes);
  }
  if (first) return std::move(*first);
  return Error{"binary for the current target not found in the archive"};
}

std::filesystem::path previous_executable_of(const std::filesystem::path& target) {
  return target.parent_path() / ("." + target.filename().string() + ".previous");
}

MaybeError replace_executable(const std::filesystem::path& target, const std::string& bytes) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return std::string(std::strerror(errno));
  const auto dir = target.parent_path();
  std::string temp = (dir / ("." + target.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  const auto fail = [&]() -> MaybeError {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::string(std::strerror(err));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return fail();
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0 || ::fsync(fd) != 0) return fail();
  if (::close(fd) != 0) {
    fd = -1;
    return fail();
  }
  fd = -1;
  // The old file stays under a second name until the new one has proved it starts.
  const auto previous = previous_executable_of(target);
  ::unlink(previous.c_str());
  if (::link(target.c_str(), previous.c_str()) != 0) return fail();
  // The running process keeps its old file open; the name now points at the new one.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(previous.c_str());
    errno = err;
    return fail();
  }
  if (int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return std::nullopt;
}

MaybeError restore_previous_executable(const std::filesystem::path& target) {
  if (::rename(previous_executable_of(target).c_str(), target.c_str()) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

MaybeError spawn_program(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds settle) {
  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new version starts with no signal held back, whatever this thread holds, and with SIGCHLD at its default
  // (the stop signals this process was started with ignored stay ignored there).
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::posix_spawnattr_setsigdefault(&attributes, &child);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Only the standard streams: nothing of this process (its connections, its window's, its files) goes with it.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::string(std::strerror(rc));
  // Started means still running after the settle time, or ended cleanly within it (a program that hands on);
  // a crash or a failing status at start means it cannot run here.
  const auto deadline = std::chrono::steady_clock::now() + settle;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    // No such child: the system reaped its end (SIGCHLD ignored) or someone else did. Whether it started is
    // unknown, and an unknown start does not count as one.
    if (done < 0) return "the new version's start could not be watched: " + std::string(std::strerror(errno));
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
      if (WIFSIGNALED(status)) {
        return "the new version ended at start on signal " + std::to_string(WTERMSIG(status)) + " (" +
               ::strsignal(WTERMSIG(status)) + ")";
      }
      return "the new version ended at start with status " + std::to_string(WEXITSTATUS(status));
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void install_update_with(App& app, const UpdaterSetup& settings, const Launcher& launcher, Respond respond) {
  const auto fail = [&](const std::string& text) { respond(CommandOutcome::failure(text)); };
  auto updater = make_updater(settings);
  if (!updater) return fail("初始化 updater 失败: " + updater.error());
  const CheckOutcome outcome = fetch_update(*updater);
  if (outcome.error) return fail("检查更新失败: " + *outcome.error);
  if (!outcome.offer) return fail("没有可用更新");

  auto package = download_package(*updater, outcome.offer->package.url);
  if (!package) return fail("下载安装失败: " + package.error());
  // Nothing reaches the disk before the signature holds.
  if (auto bad = verify_minisign(settings.pubkey, outcome.offer->package.signature, *package)) {
    return fail("下载安装失败: " + *bad);
  }
  auto executable = executable_from_package(*package, settings.target.filename().string());
  package->clear();
  if (!executable) return fail("下载安装失败: " + executable.error());

  auto& hand_over = app.hand_over();
  std::lock_guard lock(hand_over.mutex);
  if (hand_over.done) return;  // another install has handed over; the process is ending
  if (auto failed = replace_executable(settings.target, *executable)) return fail("下载安装失败: " + *failed);
  // The page has handed over, the work has ended and the stores are written; this process writes nothing more
  // while the new version starts. What throws on the way has not started it either.
  MaybeError failed;
  try {
    app.cleanup();
    failed = launcher.start(settings.target, app.arguments());
  } catch (const std::exception& e) {
    failed = e.what();
  } catch (...) {
    failed = "unknown exception";
  }
  if (failed) {
    // A new file that cannot start would fail every later start too: the old one goes back, and this process,
    // its window still open, writes again, goes on and says so.
    MaybeError stuck;
    try {
      stuck = restore_previous_executable(settings.target);
    } catch (const std::exception& e) {
      stuck = e.what();
    } catch (...) {
      stuck = "unknown exception";
    }
    app.resume();
    if (stuck) return fail("下载安装失败: " + *failed + "; the previous version could not be restored: " + *stuck);
    return fail("下载安装失败: " + *failed);
  }
  ::unlink(previous_executable_of(settings.target).c_str());
  hand_over.done = true;
  launcher.exit(0);
}

}  // namespace quelt
