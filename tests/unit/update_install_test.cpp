// install_update against a loopback endpoint with keys made at test time: every rejection leaves the target
// as it was and starts nothing; a good package replaces it, then the clean-up, the start and the exit follow.
#include <archive.h>
#include <archive_entry.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "core_fixtures.hpp"
#include "lib/dispatcher.hpp"
#include "state/store.hpp"
#include "support/http_server.hpp"
#include "support/minisign_keys.hpp"
#include "updater/install.hpp"

namespace quelt {
namespace {

using test::HttpServer;
using test::Script;

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<char> buffer(64u << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& [name, bytes] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, e);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

std::string random_bytes(size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

struct Launches {
  std::mutex mutex;
  std::vector<std::vector<std::string>> started;
  std::vector<int> exits;
  std::optional<std::string> start_error;
};

class Install : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new test::MinisignKeys(test::make_minisign_keys());
    other_ = new test::MinisignKeys(test::make_minisign_keys());
    old_exe_ = new std::string(testing::read_file("/bin/true"));
    new_exe_ = new std::string(testing::read_file("/bin/false"));
  }
  void SetUp() override {
    target_ = app_.dir.path() / "bin" / "quelt";
    testing::write_file(target_, *old_exe_);
    ::chmod(target_.c_str(), 0750);
    app_.app->set_launch({"--automation", "a b", "\"q\""}, true);
  }

  UpdaterSetup settings() {
    UpdaterSetup s;
    s.endpoints = {server_.url("/releases/latest.json")};
    s.pubkey = keys_->public_key;
    s.current_version = "0.1.68";
    s.target = target_;
    return s;
  }
  // Serves `package` as the offered v0.2.0, signed with `signature`.
  void offer(const std::string& package, const std::string& signature) {
    server_.on("/releases/latest.json",
               Script{200, {}, {{R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":")" +
                                 server_.url("/pkg") + R"(","signature":")" + signature + R"("}}})"}}});
    server_.on("/pkg", Script{200, {}, {{package}}});
  }
  void offer(const std::string& package) { offer(package, keys_->sign(package)); }

  Launcher launcher() {
    return Launcher{[this](const std::filesystem::path& program, const std::vector<std::string>& args) -> MaybeError {
                      std::lock_guard lock(launches_.mutex);
                      if (launches_.start_error) return launches_.start_error;
                      std::vector<std::string> call{program.string()};
                      call.insert(call.end(), args.begin(), args.end());
                      launches_.started.push_back(call);
                      return std::nullopt;
                    },
                    [this](int code) {
                      std::lock_guard lock(launches_.mutex);
                      launches_.exits.push_back(code);
                    }};
  }
  // The rejection text, or "" when the call handed over without answering.
  std::string install(const UpdaterSetup& s) {
    testing::Answer answer;
    install_update_with(*app_.app, s, launcher(), answer.respond());
    return answer.count() ? answer.wait().error : "";
  }
  std::string install() { return install(settings()); }

  static test::MinisignKeys* keys_;
  static test::MinisignKeys* other_;
  static std::string* old_exe_;
  static std::string* new_exe_;
  testing::TestApp app_;
  HttpServer server_;
  std::filesystem::path target_;
  Launches launches_;
};
test::MinisignKeys* Install::keys_ = nullptr;
test::MinisignKeys* Install::other_ = nullptr;
std::string* Install::old_exe_ = nullptr;
std::string* Install::new_exe_ = nullptr;

TEST_F(Install, EveryRejectionLeavesTheTargetAndStartsNothing) {
  std::string changed = *new_exe_;
  const std::string good_signature = keys_->sign(changed);
  changed[100] ^= 1;
  const struct {
    const char* name;
    std::function<void()> serve;
    std::string error;
    bool package_requested;
  } cases[] = {
      {"nothing new", [&] { server_.on("/releases/latest.json", Script{204}); }, "没有可用更新", false},
      {"a downgrade",
       [&] {
         server_.on("/releases/latest.json",
                    Script{200, {}, {{R"({"version":"0.1.0","url":")" + server_.url("/pkg") + R"(","signature":"s"})"}}});
       },
       "没有可用更新", false},
      {"malformed manifest", [&] { server_.on("/releases/latest.json", Script{200, {}, {{R"({"version":1})"}}}); },
       "检查更新失败: invalid type: integer `1`, expected a string for `version`", false},
      {"package 404",
       [&] {
         offer(*new_exe_);
         server_.on("/pkg", Script{404});
       },
       "下载安装失败: Download request failed with status: 404 Not Found", true},
      {"a changed byte", [&] { offer(changed, good_signature); }, "下载安装失败: The signature verification failed",
       true},
      {"another key", [&] { offer(*new_exe_, other_->sign(*new_exe_)); },
       "下载安装失败: The signature was created with a different key than the one provided", true},
      {"signed random bytes", [&] { offer(random_bytes(4096)); }, "下载安装失败: invalid updater binary format", true},
      {"a Windows executable", [&] { offer("MZ" + random_bytes(500)); }, "下载安装失败: invalid updater binary format",
       true},
      {"a ZIP without our executable", [&] { offer(zip_of({{"a.exe", "MZ..."}, {"b.txt", "hello"}})); },
       "下载安装失败: binary for the current target not found in the archive", true},
      {"a ZIP entry named ../x", [&] { offer(zip_of({{"../x", "escape"}, {"/tmp/abs-x", "escape"}})); },
       "下载安装失败: binary for the current target not found in the archive", true},
  };
  for (const auto& c : cases) {
    server_.on("/pkg", Script{404});
    c.serve();
    const size_t before = server_.received("/pkg").size();
    EXPECT_EQ(install(), c.error) << c.name;
    EXPECT_EQ(server_.received("/pkg").size() - before, c.package_requested ? 1u : 0u) << c.name;
    EXPECT_EQ(testing::read_file(target_), *old_exe_) << c.name;
  }
  EXPECT_TRUE(launches_.started.empty());
  EXPECT_TRUE(launches_.exits.empty());
  EXPECT_FALSE(std::filesystem::exists(target_.parent_path().parent_path() / "x"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/abs-x"));
  // No temporary file is left beside the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target_.parent_path()), {}), 1);
}

TEST_F(Install, AGoodPackageReplacesTheTargetThenStartsItAndExits) {
  auto store = app_.app->stores().open("prefs.json");
  ASSERT_TRUE(store.ok());
  (*store)->set("k", 1);
  for (bool legacy : {false, true}) {
    offer(*new_exe_, keys_->sign(*new_exe_, legacy));
    // As if the process had ended after the first hand-over.
    app_.app->hand_over().done = false;
    app_.app->resume();
    EXPECT_EQ(install(), "");
  }
  EXPECT_EQ(testing::read_file(target_), *new_exe_);
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(testing::read_file(app_.data_dir() / "prefs.json"), "{\n  \"k\": 1\n}");
  ASSERT_EQ(launches_.started.size(), 2u);
  EXPECT_EQ(launches_.started[0], (std::vector<std::string>{target_.string(), "--automation", "a b", "\"q\""}));
  EXPECT_EQ(launches_.exits, (std::vector<int>{0, 0}));
}

// The new version starts only once the page has handed over and the stores are written, and from then on this
// process writes nothing: a save made while the new version starts (a worker's jar) lands only if that start
// fails and this process goes on.
TEST_F(Install, NothingIsWrittenWhileTheNewVersionStartsUnlessItFailsToStart) {
  for (const bool starts : {true, false}) {
    SCOPED_TRACE(starts ? "the new version starts" : "the new version fails to start");
    testing::TestApp app;
    std::mutex mutex;
    std::vector<std::string> steps;
    const auto step = [&](std::string what) {
      std::lock_guard lock(mutex);
      steps.push_back(std::move(what));
    };
    auto settings_store = *app.app->stores().open("settings.json");
    app.app->set_end_steps({.end_page = [&] { step("page handed over"); },
                            .write_stores = [&] {
                              settings_store->set("last", "before the start");
                              app.app->stores().save_all();
                              step("stores written");
                            }});
    offer(*new_exe_);
    std::thread late;
    testing::Answer answer;
    Launcher launcher{[&](const std::filesystem::path&, const std::vector<std::string>&) -> MaybeError {
                        step("started");
                        late = std::thread([&] {
                          settings_store->set("last", "while the new version started");
                          settings_store->save();
                        });
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        EXPECT_EQ(testing::read_file(app.settings()), "{\n  \"last\": \"before the start\"\n}");
                        if (starts) return std::nullopt;
                        return "the new version ended at start with status 2";
                      },
                      [&](int code) { step("exit " + std::to_string(code)); }};
    install_update_with(*app.app, settings(), launcher, answer.respond());
    if (starts) {
      EXPECT_EQ(answer.count(), 0u);
      EXPECT_EQ(steps, (std::vector<std::string>{"page handed over", "stores written", "started", "exit 0"}));
      app.app->resume();  // the process would have ended; only the test's thread is let go
      late.join();
    } else {
      EXPECT_EQ(answer.wait().error, "下载安装失败: the new version ended at start with status 2");
      late.join();
      EXPECT_EQ(steps, (std::vector<std::string>{"page handed over", "stores written", "started"}));
      EXPECT_EQ(testing::read_file(app.settings()), "{\n  \"last\": \"while the new version started\"\n}");
    }
    testing::write_file(target_, *old_exe_);
  }
}

TEST_F(Install, TheExecutableIsTakenFromAZip) {
  offer(zip_of({{"README", "text"}, {"../../quelt", *new_exe_}, {"other", *old_exe_}}));
  EXPECT_EQ(install(), "");
  EXPECT_EQ(testing::read_file(target_), *new_exe_);
  EXPECT_EQ(launches_.exits, std::vector<int>{0});
}

TEST_F(Install, AFailedStartPutsThePreviousVersionBackAndKeepsRunning) {
  launches_.start_error = "the new version ended at start on signal 11 (Segmentation fault)";
  offer(*new_exe_);
  EXPECT_EQ(install(), "下载安装失败: the new version ended at start on signal 11 (Segmentation fault)");
  EXPECT_TRUE(launches_.exits.empty());
  // A file that cannot start would fail every later start, and with it every later update.
  EXPECT_EQ(testing::read_file(target_), *old_exe_);
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(target_.parent_path()), {}), 1);
  EXPECT_FALSE(app_.app->hand_over().done);
}

// Whether a save of `store` lands within a few seconds; one held longer is let go by resuming, so the test ends.
bool save_lands(App& app, Store& store) {
  std::promise<void> saved;
  auto landed = saved.get_future();
  std::thread saver([&] {
    store.save();
    saved.set_value();
  });
  const bool in_time = landed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!in_time) app.resume();
  saver.join();
  return in_time;
}

// A hand-over that throws once the end has begun has not exited: like a failed start, it puts the previous
// executable back, lets this process write again and answers the page.
TEST_F(Install, AHandOverThatThrowsHandsTheProcessBack) {
  const auto previous = previous_executable_of(target_);
  const struct {
    const char* name;
    std::function<void()> start;  // throws
    std::function<void()> write_stores;
    std::string error;
    bool previous_back;
  } cases[] = {
      {"the launcher throws", [] { throw std::runtime_error("spawn: Cannot allocate memory"); }, nullptr,
       "下载安装失败: spawn: Cannot allocate memory", true},
      {"the launcher throws and the previous file is gone",
       [&] {
         std::filesystem::remove(previous);
         throw std::runtime_error("spawn: Cannot allocate memory");
       },
       nullptr,
       "下载安装失败: spawn: Cannot allocate memory; the previous version could not be restored: No such file or "
       "directory",
       false},
      {"writing the stores at the end throws", [] {}, [] { throw std::runtime_error("disk gone"); },
       "下载安装失败: disk gone", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestApp app;
    auto store = *app.app->stores().open("settings.json");
    if (c.write_stores) app.app->set_end_steps({.end_page = nullptr, .write_stores = c.write_stores});
    offer(*new_exe_);
    bool exited = false;
    Launcher launcher{[&](const std::filesystem::path&, const std::vector<std::string>&) -> MaybeError {
                        c.start();
                        return std::nullopt;
                      },
                      [&](int) { exited = true; }};
    testing::Answer answer;
    run_command_task("install_update", answer.respond(),
                     [&](const Respond& r) { install_update_with(*app.app, settings(), launcher, r); });
    EXPECT_EQ(answer.wait().error, c.error);
    EXPECT_FALSE(exited);
    EXPECT_FALSE(app.app->hand_over().done);
    EXPECT_FALSE(app.app->ending()) << "requests would leave their jar to an end that is over";
    store->set("after", c.name);
    EXPECT_TRUE(save_lands(*app.app, *store)) << "writes are still held";
    EXPECT_NE(testing::read_file(app.settings()).find(c.name), std::string::npos);
    EXPECT_TRUE(testing::read_file(target_) == (c.previous_back ? *old_exe_ : *new_exe_))
        << (c.previous_back ? "the previous executable is not back" : "the target changed");
    EXPECT_FALSE(std::filesystem::exists(previous));
    testing::write_file(target_, *old_exe_);
  }
}

// A shared library of this machine, as the system loaded it for this test.
std::string loaded_library() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&archive_read_new), &info) == 0 || info.dli_fname == nullptr) return "";
  const std::string path = info.dli_fname;
  return path.find(".so") == std::string::npos ? "" : testing::read_file(path);
}

TEST_F(Install, ASharedLibraryIsNeverInstalledAsTheApp) {
  const std::string library = loaded_library();
  if (library.empty()) GTEST_SKIP() << "libarchive is not a shared library here";
  ASSERT_FALSE(is_native_program(library));
  offer(library);
  EXPECT_EQ(install(), "下载安装失败: invalid updater binary format");
  offer(zip_of({{"libquelt.so", library}}));
  EXPECT_EQ(install(), "下载安装失败: binary for the current target not found in the archive");
  EXPECT_EQ(testing::read_file(target_), *old_exe_);
  // Beside a program, the library is passed over even when it comes first.
  offer(zip_of({{"lib/quelt", library}, {"bin/tool", *new_exe_}}));
  EXPECT_EQ(install(), "");
  EXPECT_EQ(testing::read_file(target_), *new_exe_);
  EXPECT_EQ(launches_.started.size(), 1u);
}

TEST_F(Install, AZipEntryNamedLikeTheRunningExecutableIsPreferred) {
  offer(zip_of({{"helper", *old_exe_}, {"dist/quelt", *new_exe_}}));
  EXPECT_EQ(install(), "");
  EXPECT_EQ(testing::read_file(target_), *new_exe_);
}

#if __SIZEOF_POINTER__ == 8
constexpr size_t elf_header_size = sizeof(Elf64_Ehdr);
#else
constexpr size_t elf_header_size = sizeof(Elf32_Ehdr);
#endif

// The smallest ELF header of this machine with the given type and program headers; `table_at` moves the table.
// A PT_DYNAMIC segment holds the given dynamic entries (tag, value), written after the table and ended by
// DT_NULL; `entry` replaces the entry point this test program has.
struct Dynamic {
  std::vector<std::pair<int64_t, uint64_t>> entries;
  size_t cut = 0;  // bytes left out at the end of the file
};
std::string elf_with(uint16_t type, const std::vector<uint32_t>& segments, size_t table_at = 0,
                     const Dynamic& dynamic = {}, std::optional<uint64_t> entry = std::nullopt) {
#if __SIZEOF_POINTER__ == 8
  Elf64_Ehdr h{};
  Elf64_Phdr ph{};
  using Dyn = Elf64_Dyn;
#else
  Elf32_Ehdr h{};
  Elf32_Phdr ph{};
  using Dyn = Elf32_Dyn;
#endif
  static const std::string self = testing::read_file("/proc/self/exe");  // read once: it is large
  std::memcpy(&h, self.data(), sizeof h);
  h.e_type = type;
  h.e_phentsize = sizeof ph;
  h.e_phnum = static_cast<uint16_t>(segments.size());
  h.e_phoff = table_at ? table_at : sizeof h;
  if (entry) h.e_entry = static_cast<decltype(h.e_entry)>(*entry);
  std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
  std::string dyn;
  for (auto [tag, value] : dynamic.entries) {
    Dyn d{};
    d.d_tag = static_cast<decltype(d.d_tag)>(tag);
    d.d_un.d_val = static_cast<decltype(d.d_un.d_val)>(value);
    dyn.append(reinterpret_cast<const char*>(&d), sizeof d);
  }
  dyn.append(sizeof(Dyn), '\0');  // DT_NULL
  for (uint32_t kind : segments) {
    ph = {};
    ph.p_type = kind;
    if (kind == PT_DYNAMIC) {
      ph.p_offset = sizeof h + segments.size() * sizeof ph;
      ph.p_filesz = dyn.size();
    }
    bytes.append(reinterpret_cast<const char*>(&ph), sizeof ph);
  }
  bytes += dyn;
  return bytes.substr(0, bytes.size() - dynamic.cut);
}

TEST(IsNativeProgram, TellsProgramsFromLibrariesAndDamagedHeaders) {
  const Dynamic relocations{{{DT_RELA, 0x1000}, {DT_FLAGS_1, DF_1_PIE}}};
  const Dynamic soname{{{DT_RELA, 0x1000}, {DT_SONAME, 1}}};
  const struct {
    const char* name;
    std::string bytes;
    bool program;
  } cases[] = {
      {"this test program", testing::read_file("/proc/self/exe"), true},
      {"an executable", elf_with(ET_EXEC, {}), true},
      {"position-independent with an interpreter", elf_with(ET_DYN, {PT_LOAD, PT_INTERP}), true},
      {"a static position-independent program", elf_with(ET_DYN, {PT_LOAD, PT_DYNAMIC}, 0, relocations), true},
      {"a shared library: a soname", elf_with(ET_DYN, {PT_LOAD, PT_DYNAMIC}, 0, soname), false},
      {"a shared library without a soname: no entry point",
       elf_with(ET_DYN, {PT_LOAD, PT_DYNAMIC}, 0, relocations, 0), false},
      {"a dynamic section cut short", elf_with(ET_DYN, {PT_LOAD, PT_DYNAMIC}, 0, {relocations.entries, 4}), false},
      {"a relocatable object", elf_with(ET_REL, {}), false},
      {"a program header table past the end", elf_with(ET_DYN, {PT_INTERP}, 1u << 20), false},
      {"a table cut short", elf_with(ET_DYN, {PT_LOAD, PT_INTERP}).substr(0, elf_header_size + 8), false},
      {"not an ELF", "MZ" + std::string(200, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_native_program(c.bytes), c.program) << c.name;
}

TEST(SpawnProgram, CountsAProgramAsStartedOnlyWhenItKeepsRunningOrEndsCleanly) {
  using std::chrono::milliseconds;
  // The watch ends as soon as the program does, so programs that end get a long one: a loaded machine may take
  // its time to run them. Only the one that keeps running waits the whole, short, settle time.
  const struct {
    const char* name;
    std::filesystem::path program;
    std::vector<std::string> arguments;
    milliseconds settle;
    std::optional<std::string> error;
  } cases[] = {
      {"ends cleanly", "/bin/true", {}, milliseconds(60000), std::nullopt},
      {"keeps running", "/bin/sleep", {"2"}, milliseconds(300), std::nullopt},
      {"fails at start", "/bin/false", {}, milliseconds(60000), "the new version ended at start with status 1"},
      {"crashes at start", "/bin/sh", {"-c", "kill -SEGV $$"}, milliseconds(60000),
       "the new version ended at start on signal 11 (Segmentation fault)"},
      {"cannot be started", "/nonexistent/quelt", {}, milliseconds(60000), "No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(spawn_program(c.program, c.arguments, c.settle), c.error) << c.name;
}

TEST(SpawnProgram, TheNewVersionStartsWithNoSignalHeldBackWhateverTheInstallingThreadHolds) {
  // The host holds its stop signals back in every thread but one; the new version must be able to take them.
  std::thread([] {
    sigset_t stop;
    sigemptyset(&stop);
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, number);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    EXPECT_EQ(spawn_program("/bin/grep", {"-Eq", "^SigBlk:[[:space:]]*0+$", "/proc/self/status"},
                            std::chrono::milliseconds(60000)),
              std::nullopt);
  }).join();
}

// A launcher that ignores SIGCHLD passes that on; the system then reaps the program's end itself and a wait finds
// no child: that is no proof of a start.
TEST(SpawnProgram, AProgramThatEndsUnseenIsNotCountedAsStarted) {
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGCHLD, &ignore, &before), 0);
  const auto fails = spawn_program("/bin/false", {}, std::chrono::milliseconds(60000));
  const auto runs = spawn_program("/bin/sleep", {"2"}, std::chrono::milliseconds(300));
  sigaction(SIGCHLD, &before, nullptr);
  EXPECT_NE(fails, std::nullopt);
  EXPECT_EQ(runs, std::nullopt);
}

TEST(SpawnProgram, TheNewVersionGetsOnlyTheStandardStreams) {
  // Descriptors of this process that a started program would inherit unless it is given only its standard ones.
  int pipe_ends[2], socket_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socket_ends), 0);
  // Ends with the number of the first other descriptor it holds (a name gone once listed was the listing's own).
  const std::string check =
      "for f in /proc/$$/fd/*; do [ -e \"$f\" ] || continue; n=${f##*/}; case $n in 0|1|2) ;; *) exit $n;; esac; done";
  EXPECT_EQ(spawn_program("/bin/sh", {"-c", check}, std::chrono::milliseconds(60000)), std::nullopt);
  for (const int fd : {pipe_ends[0], pipe_ends[1], socket_ends[0], socket_ends[1]}) ::close(fd);
}

}  // namespace
}  // namespace quelt
