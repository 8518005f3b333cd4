// What the hook tests share: a private HOME and cache folder, repositories
// made with the real git under a fixed identity, the working folder moved
// into a checkout for the length of a test, a logger whose lines the test
// reads, and an adapter whose answers and capabilities the test sets.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "trace/agent/provider.h"
#include "trace/state/store.h"

namespace qb::tracecmd::hooks::testing {

namespace fs = std::filesystem;

// Missing parent folders are made first, and content the file already had is replaced. The stream
// is a temporary, so it is flushed and closed before the function returns, and a process started
// next reads the whole text.
inline void WriteText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be read gives the text "<missing>", so a comparison fails with a readable
// value. An empty file gives an empty string, which keeps the two cases apart.
inline std::string ReadText(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

// Log lines as the hook logger writes them ("DBG msg k=v").
class LogLines {
 public:
  // The callback holds its own shared pointer to the lines, not `this`, so the logger may outlive
  // or be moved apart from the LogLines that made it.
  base::Logger Logger() {
    auto lines = lines_;
    return base::Logger(
        [lines](base::Level, std::string_view l) {
          std::lock_guard lock(lines->mu);
          lines->text.emplace_back(l);
        },
        false, base::Level::kDebug);
  }
  // The fragment is looked for within one line at a time, so text that spans two log lines is not
  // found.
  bool Has(std::string_view fragment) const {
    std::lock_guard lock(lines_->mu);
    for (const auto& l : lines_->text)
      if (l.find(fragment) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::lock_guard lock(lines_->mu);
    // fmt::join only refers to the vector, so the formatting has to end before the lock is
    // released.
    return fmt::format("{}", fmt::join(lines_->text, "\n"));
  }

 private:
  // The lock and the lines live in one shared block, so copies of a LogLines and the loggers it
  // handed out work on the same text.
  struct Shared {
    mutable std::mutex mu;
    std::vector<std::string> text;
  };
  std::shared_ptr<Shared> lines_ = std::make_shared<Shared>();
};

// An adapter whose input, capabilities and answers the test sets; it keeps
// before-content in the store as the real adapters do.
class FakeProvider : public trace::agent::Provider,
                     public trace::agent::SessionStartInstructionDeduplicator {
 public:
  // The answer of ReadHookInput. It is not used up by a read, so repeated reads give the same
  // input; while it is empty, a read fails as undecodable input does.
  std::optional<trace::agent::HookInput> next;
  bool banner = true, instruction = true, reminder = true, dedup = false;
  // While this is set, AnnounceToUser fails with it and leaves user_messages unchanged, so a test
  // can tell a refused message from a delivered one.
  std::optional<base::Error> announce_to_user_error;
  std::vector<trace::agent::SessionStartMessage> starts;
  std::vector<std::string> reminders, user_messages;
  std::vector<trace::agent::SessionLocation> copies;
  // Set before ReadHookInput decides on its answer, so a failed read counts too and false means
  // that the input was not asked for.
  bool read_called = false;

  base::Status AnnouncePromptSubmit(const std::string& text) override {
    reminders.push_back(text);
    return base::Ok();
  }
  base::Status AnnounceSessionStart(const trace::agent::SessionStartMessage& msg) override {
    starts.push_back(msg);
    return base::Ok();
  }
  base::Status AnnounceToUser(const std::string& text) override {
    if (announce_to_user_error) return base::Fail(*announce_to_user_error);
    user_messages.push_back(text);
    return base::Ok();
  }
  // A file that cannot be read, such as one the tool is about to create, is no error: no snapshot
  // is saved. The key joins session, path and tool use, so two calls on one file keep separate
  // snapshots, and CleanupAfterEdit and ResolveBeforeContent must build the same key.
  base::Status CaptureFileSnapshot(trace::state::Store& store,
                                   const trace::agent::HookInput& in) override {
    auto text = base::ReadFile(in.file_path);
    if (!text) return base::Ok();
    return store.SaveFileSnapshot({in.session_id, in.file_path, in.tool_use_id}, *text);
  }
  void CleanupAfterEdit(trace::state::Store& store, const trace::agent::HookInput& in) override {
    store.DeleteFileSnapshot({in.session_id, in.file_path, in.tool_use_id});
  }
  base::Status CopySessionData(trace::state::Store&,
                               const trace::agent::SessionLocation& loc) override {
    copies.push_back(loc);
    return base::Ok();
  }
  base::Result<bool> HooksInstalled(const fs::path&) override { return false; }
  base::Status InstallHooks(const fs::path&) override { return base::Ok(); }
  base::Status InstallHooksForTraceRun(const fs::path&) override { return base::Ok(); }
  bool IsCommandTool(const std::string& tool) override { return tool == "Bash"; }
  bool IsFileWritingTool(const std::string& tool) override {
    return tool == "Write" || tool == "Edit";
  }
  std::string Name() override { return "fake"; }
  base::Result<materials::ai::session::Evidence> ParseSession(
      const trace::agent::ParseOpts&) override {
    return base::Fail("not parsed here");
  }
  base::Result<trace::agent::HookInput> ReadHookInput(std::istream&) override {
    read_called = true;
    if (!next) return base::Fail("decode hook input: not a JSON object");
    return *next;
  }
  // The answer comes from the snapshot alone; the last argument is ignored. When no snapshot
  // loads, the result is empty rather than an empty text, which would mean a file without content.
  std::optional<std::string> ResolveBeforeContent(trace::state::Store& store,
                                                  const trace::agent::HookInput& in,
                                                  const std::string&) override {
    auto text = store.LoadFileSnapshot({in.session_id, in.file_path, in.tool_use_id});
    if (!text) return std::nullopt;
    return *text;
  }
  fs::path SettingsFile(const fs::path& root) override { return root / ".fake.json"; }
  bool SupportsPromptReminder() override { return reminder; }
  bool SupportsSessionStartBanner() override { return banner; }
  bool SupportsSessionStartInstruction() override { return instruction; }
  base::Status UninstallHooks(const fs::path&) override { return base::Ok(); }
  bool DeduplicatesSessionStartInstruction() override { return dedup; }
};

// Environment and working folder belong to the whole process, and the processes a test starts take
// the environment over. Tests therefore change variables through SetEnv and UnsetEnv, which note
// the earlier value for TearDown, and must not run side by side in one process.
class HookFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("qb-tracecmd-test");
    ASSERT_TRUE(dir) << dir.error().Message();
    temp_.emplace(std::move(*dir));
    // Links in the temporary path are resolved here, so paths built from root_ compare equal to
    // those a child process reports for its working folder.
    root_ = fs::canonical(temp_->path());
    std::error_code ec;
    old_cwd_ = fs::current_path(ec);
    global_config_ = root_ / "gitconfig";
    // An empty global file, with the system file switched off below, keeps the machine's own git
    // settings, such as a hooks path or commit signing, out of the tests.
    WriteText(global_config_, "");
    fs::create_directories(root_ / "home");
    SetEnv("HOME", (root_ / "home").string());
    SetEnv("XDG_CACHE_HOME", (root_ / "cache").string());
    // What hooks remember outside a store stays in the test's folder.
    fs::create_directories(root_ / "run");
    SetEnv("XDG_RUNTIME_DIR", (root_ / "run").string());
    SetEnv("GIT_CONFIG_GLOBAL", global_config_.string());
    SetEnv("GIT_CONFIG_NOSYSTEM", "1");
    SetEnv("GIT_AUTHOR_NAME", "A U Thor");
    SetEnv("GIT_AUTHOR_EMAIL", "author@example.com");
    SetEnv("GIT_COMMITTER_NAME", "C O Mitter");
    SetEnv("GIT_COMMITTER_EMAIL", "committer@example.com");
    // A test run started from a git hook inherits variables that would point git at the outer
    // repository, and set dates would fix commit times. The last name is the tag put into shell
    // commands, which would mark the test's own commits.
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_AUTHOR_DATE",
                          "GIT_COMMITTER_DATE", "QUILLBEAM_TRACE_SHELL_CALL"})
      UnsetEnv(v);
  }
  void TearDown() override {
    std::error_code ec;
    // Leaving the test's folder comes first, while it still exists. The error code keeps a failed
    // return from throwing and cutting off the restoring of the environment below.
    fs::current_path(old_cwd_, ec);
    for (auto& [name, value] : saved_env_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

  void SetEnv(const std::string& name, const std::string& value) {
    Save(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void UnsetEnv(const std::string& name) {
    Save(name);
    unsetenv(name.c_str());
  }

  // The code stays -1 when a process gave no result, so a test that expects 0 fails as well.
  struct Ran {
    int code = -1;
    std::string out, err;
  };
  // An exit code other than zero is handed back for the test to judge; only a run without a result
  // fails here.
  Ran RunIn(const fs::path& dir, std::vector<std::string> argv,
            std::optional<std::string> input = std::nullopt) {
    base::ProcessOptions po{.argv = argv, .stdin_text = input, .cwd = dir.string()};
    auto r = base::RunProcess(po);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    return {r->exit_code, r->stdout_text, r->stderr_text};
  }
  // Trailing line ends are cut, so a hash or a message can be compared as it is: "abc\n\n" becomes
  // "abc". A git command that exits with anything but 0 fails the test, yet its output is still
  // returned.
  std::string Git(const fs::path& dir, std::vector<std::string> args,
                  std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), "git");
    Ran r = RunIn(dir, args, input);
    EXPECT_EQ(r.code, 0) << fmt::format("{}: {}", fmt::join(args, " "), r.err);
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  fs::path InitRepo(const std::string& name) {
    fs::path r = root_ / name;
    fs::create_directories(r);
    Git(r, {"init", "-q", "-b", "main"});
    return r;
  }
  // Hooks installed in the repository run here as in any commit, so the message may gain a
  // trailer. The return value is the full hash of the new HEAD.
  std::string CommitAll(const fs::path& repo, const std::string& message) {
    Git(repo, {"add", "-A"});
    Git(repo, {"commit", "-q", "--allow-empty", "-m", message});
    return Git(repo, {"rev-parse", "HEAD"});
  }
  void Chdir(const fs::path& dir) { fs::current_path(dir); }
  // The built `quillbeam` first on PATH, as the managed hooks find it.
  void PutDriverFirstOnPath() {
    const char* bin = getenv("QB_BINARY_DIR");
    ASSERT_TRUE(bin);
    fs::path driver = fs::path(bin) / "quillbeam";
    ASSERT_TRUE(fs::exists(driver)) << driver;
    fs::create_directories(root_ / "bin");
    // The folder holds nothing but this link. A test can therefore set PATH to it alone and run
    // the driver where no git is found.
    fs::create_symlink(driver, root_ / "bin/quillbeam");
    const char* path = getenv("PATH");
    SetEnv("PATH", (root_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  trace::state::Store StoreOf(const fs::path& repo) {
    return trace::state::NewRepoStore(repo / ".git", repo);
  }

  const fs::path& root() const { return root_; }

 private:
  void Save(const std::string& name) {
    // Only the first value is kept. A variable set three times in a test goes back to what it was
    // before the first change, not to the second value.
    if (saved_env_.count(name)) return;
    const char* v = getenv(name.c_str());
    saved_env_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::optional<base::TempDir> temp_;
  fs::path root_, old_cwd_, global_config_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

inline trace::agent::HookInput Input(std::string session_id, std::string tool = "",
                                     std::string file = "", std::string command = "") {
  trace::agent::HookInput in;
  in.session_id = std::move(session_id);
  in.tool_name = std::move(tool);
  in.file_path = std::move(file);
  in.command = std::move(command);
  return in;
}

// Makes a file or folder of the store one that cannot be written, as a
// read-only or full file system would, until Restore or the end of the
// scope: read-only for a user; immutable for root, whom modes do not stop.
// `skipped` says why it could not (a file system without file flags).
class Unwritable {
 public:
  explicit Unwritable(const fs::path& path) : path_(path) {
    if (::geteuid() != 0) {
      // The mode becomes read and execute for the owner. On a folder this stops new, renamed and
      // deleted entries, while the execute bit still lets its files be reached.
      fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_exec);
      return;
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
      skipped = "the file system keeps no file flags";
      return;
    }
    // The flags read before are kept and one is added, since the second call replaces the whole
    // set.
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) skipped = "no right to make a file immutable";
  }
  ~Unwritable() {
    // Restoring needs the open descriptor, so it comes before the close. An immutable file cannot
    // be deleted even by root, so this scope has to end before the test's folder is removed.
    Restore();
    if (fd_ >= 0) ::close(fd_);
  }
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;
  // May be called more than once: the flag is cleared only where it is still set. For a user the
  // mode becomes 0700, whatever it was before. The path has to exist still, since fs::permissions
  // throws on a missing one.
  void Restore() {
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (::geteuid() != 0) fs::permissions(path_, fs::perms::owner_all);
  }
  std::string skipped;

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace qb::tracecmd::hooks::testing
