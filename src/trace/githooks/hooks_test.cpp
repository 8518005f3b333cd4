#include "trace/githooks/hooks.h"
#include "trace/githooks/search_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "base/process.h"

namespace qb::trace::hooks {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : "<missing>";
}
void Write(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}
int Mode(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

const char kStub[] = R"(#!/bin/sh
{
  printf 'args:'
  for a in "$@"; do printf ' [%s]' "$a"; done
  printf '\n'
  case "$4" in pre-push|post-rewrite) printf 'stdin:'; cat ;; esac
} >> "$QB_STUB_LOG"
exit 0
)";

// A foreign hook that records its name, arguments and input.
std::string Foreign(std::string_view name, int rc = 0) {
  return "#!/bin/sh\n{ echo \"" + std::string(name) +
         " $#\"; cat; } >> \"$QB_FOREIGN_LOG\"\nexit " + std::to_string(rc) + "\n";
}

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-githooks");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    tmp_ = fs::canonical(dir_->path());
    Write(tmp_ / "bin/quillbeam", kStub, fs::perms(0755));
    with_stub_ = {"PATH=" + (tmp_ / "bin").string() + ":/usr/bin:/bin", "HOME=" + tmp_.string(),
                  "GIT_CONFIG_NOSYSTEM=1", "QB_STUB_LOG=" + (tmp_ / "stub.log").string(),
                  "QB_FOREIGN_LOG=" + (tmp_ / "foreign.log").string()};
    without_stub_ = with_stub_;
    without_stub_[0] = "PATH=/usr/bin:/bin";
  }

  fs::path MakeRepo(const fs::path& where) {
    fs::create_directories(where);
    Git(where, {"init", "-q", "-b", "main"});
    Git(where, {"config", "user.name", "T"});
    Git(where, {"config", "user.email", "t@example.com"});
    Git(where, {"config", "commit.gpgsign", "false"});
    return where;
  }

  base::ProcessResult Git(const fs::path& cwd, std::vector<std::string> args, bool stub = true) {
    args.insert(args.begin(), "git");
    auto r = base::RunProcess(
        {.argv = args, .env = stub ? with_stub_ : without_stub_, .cwd = cwd.string()});
    EXPECT_TRUE(r);
    return r ? *r : base::ProcessResult{.exit_code = -1};
  }

  void CommitFile(const fs::path& repo, const std::string& name, bool stub = true) {
    Write(repo / name, name + "\n");
    Git(repo, {"add", name}, stub);
    auto r = Git(repo, {"commit", "-q", "-m", "add " + name}, stub);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  }

  std::optional<base::TempDir> dir_;
  fs::path tmp_;
  std::vector<std::string> with_stub_, without_stub_;
};

TEST(HookContent, ExactScripts) {
  const std::string find = "qb=$(" + std::string(kAbsolutePathOnly) + " command -v quillbeam)\n";
  const std::string head = "#!/bin/sh\n# quillbeam-trace-managed\n" + find;
  EXPECT_EQ(
      HookContent("commit-msg", true, false, ""),
      head + "if [ -n \"$qb\" ]; then\n\t\"$qb\" trace hook git commit-msg \"$@\"\nfi\nexit 0\n");
  EXPECT_EQ(HookContent("pre-push", true, true, ""),
            head +
                "if [ -n \"$qb\" ]; then\n\t\"$qb\" trace hook git pre-push \"$@\" || exit "
                "$?\nfi\nexit 0\n");
  EXPECT_EQ(HookContent("post-commit", false, false, "/r/.git/hooks/post-commit.quillbeam-backup"),
            head +
                "if [ -n \"$qb\" ]; then\n\t\"$qb\" trace hook git post-commit\nfi\n"
                "[ -x \"/r/.git/hooks/post-commit.quillbeam-backup\" ] && exec "
                "\"/r/.git/hooks/post-commit.quillbeam-backup\" \"$@\"\nexit 0\n");
  // Paths the shell would expand inside double quotes are single-quoted.
  EXPECT_EQ(HookContent("commit-msg", true, false, "/a'$b/x"),
            head +
                "if [ -n \"$qb\" ]; then\n\t\"$qb\" trace hook git commit-msg \"$@\"\nfi\n"
                "[ -x '/a'\\''$b/x' ] && exec '/a'\\''$b/x' \"$@\"\nexit 0\n");
  // Hooks fed on standard input read it once and give it to both.
  EXPECT_EQ(
      HookContent("pre-push", true, true, "/b"),
      "#!/bin/sh\n# quillbeam-trace-managed\nin=$(cat)\n" + find +
          "if [ -n \"$qb\" ]; then\n\t{ [ -z \"$in\" ] || printf '%s\\n' \"$in\"; } | \"$qb\" "
          "trace hook git pre-push \"$@\" || exit $?\nfi\nif [ -x \"/b\" ]; then\n\t"
          "{ [ -z \"$in\" ] || printf '%s\\n' \"$in\"; } | \"/b\" \"$@\"\n\texit $?\nfi\nexit 0\n");
}

TEST_F(HooksTest, InstallCheckUninstall) {
  fs::path repo = MakeRepo(tmp_ / "repo");
  fs::path git_dir = repo / ".git";
  fs::remove_all(git_dir / "hooks");
  auto dir = Install(git_dir, /*without_pre_push=*/true);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, git_dir / "hooks");
  EXPECT_EQ(Mode(*dir), 0755);
  EXPECT_TRUE(IsInstalled(git_dir, true));
  EXPECT_FALSE(IsInstalled(git_dir, false));
  ASSERT_TRUE(Install(git_dir, false));
  EXPECT_TRUE(IsInstalled(git_dir, false));
  for (const auto& h : HookTable()) {
    EXPECT_EQ(Read(*dir / h.name), HookContent(h.name, h.pass_args, h.blocking, ""));
    EXPECT_EQ(Mode(*dir / h.name), 0755);
  }
  // One byte changed by hand: no longer installed, and rewritten.
  std::string text = Read(*dir / "post-commit");
  text.back() = ' ';
  Write(*dir / "post-commit", text, fs::perms(0755));
  EXPECT_FALSE(IsInstalled(git_dir, false));
  ASSERT_TRUE(Install(git_dir, false));
  EXPECT_TRUE(IsInstalled(git_dir, false));

  ASSERT_TRUE(Uninstall(git_dir));
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_TRUE(fs::is_empty(*dir));
}

TEST_F(HooksTest, RealGitRunsTheClientAndTheBackups) {
  fs::path repo = MakeRepo(tmp_ / "repo");
  fs::path bare = tmp_ / "remote.git";
  Git(tmp_, {"init", "-q", "--bare", bare.string()});
  Git(repo, {"remote", "add", "origin", bare.string()});
  fs::path hooks_dir = repo / ".git/hooks";
  Write(hooks_dir / "pre-push", Foreign("pre-push"), fs::perms(0755));
  Write(hooks_dir / "post-rewrite", Foreign("post-rewrite"), fs::perms(0755));
  Write(hooks_dir / "commit-msg", Foreign("commit-msg"), fs::perms(0755));
  std::string foreign_push = Read(hooks_dir / "pre-push");

  ASSERT_TRUE(Install(repo / ".git", false));
  EXPECT_EQ(Read(hooks_dir / "pre-push.quillbeam-backup"), foreign_push);
  EXPECT_EQ(Read(hooks_dir / "post-commit"), HookContent("post-commit", false, false, ""));
  EXPECT_NE(Read(hooks_dir / "pre-push").find((hooks_dir / "pre-push.quillbeam-backup").string()),
            std::string::npos);

  CommitFile(repo, "a.txt");
  std::string stub = Read(tmp_ / "stub.log");
  EXPECT_NE(stub.find("args: [trace] [hook] [git] [commit-msg] [.git/COMMIT_EDITMSG]"),
            std::string::npos)
      << stub;
  EXPECT_NE(stub.find("args: [trace] [hook] [git] [post-commit]\n"), std::string::npos) << stub;

  std::string before = Git(repo, {"rev-parse", "HEAD"}).stdout_text;
  auto amend = Git(repo, {"commit", "-q", "--amend", "-m", "amended"});
  ASSERT_EQ(amend.exit_code, 0) << amend.stderr_text;
  std::string after = Git(repo, {"rev-parse", "HEAD"}).stdout_text;
  before.pop_back();
  after.pop_back();
  stub = Read(tmp_ / "stub.log");
  EXPECT_NE(stub.find("[post-rewrite]\nstdin:" + before + " " + after), std::string::npos) << stub;

  auto push = Git(repo, {"push", "-q", "origin", "main"});
  ASSERT_EQ(push.exit_code, 0) << push.stderr_text;
  stub = Read(tmp_ / "stub.log");
  std::string ref_line = "refs/heads/main " + after + " refs/heads/main ";
  // git's remote name and address reach the client.
  EXPECT_NE(stub.find("[pre-push] [origin] [" + (tmp_ / "remote.git").string()), std::string::npos)
      << stub;
  EXPECT_NE(stub.find("]\nstdin:" + ref_line), std::string::npos) << stub;
  std::string foreign = Read(tmp_ / "foreign.log");
  EXPECT_NE(foreign.find("commit-msg 1\n"), std::string::npos) << foreign;
  EXPECT_NE(foreign.find("post-rewrite 1\n" + before + " " + after), std::string::npos) << foreign;
  EXPECT_NE(foreign.find("pre-push 2\n" + ref_line), std::string::npos) << foreign;

  // A failing backup stops the push.
  Write(hooks_dir / "pre-push.quillbeam-backup", Foreign("pre-push", 3), fs::perms(0755));
  CommitFile(repo, "b.txt");
  auto refused = Git(repo, {"push", "-q", "origin", "main"});
  EXPECT_NE(refused.exit_code, 0);

  ASSERT_TRUE(Uninstall(repo / ".git"));
  EXPECT_EQ(Read(hooks_dir / "post-rewrite"), Foreign("post-rewrite"));
  EXPECT_EQ(Read(hooks_dir / "commit-msg"), Foreign("commit-msg"));
  EXPECT_FALSE(fs::exists(hooks_dir / "pre-push.quillbeam-backup"));
  EXPECT_FALSE(fs::exists(hooks_dir / "post-commit"));
}

TEST_F(HooksTest, WithoutTheClientGitStillWorks) {
  fs::path repo = MakeRepo(tmp_ / "repo");
  fs::path bare = tmp_ / "remote.git";
  Git(tmp_, {"init", "-q", "--bare", bare.string()});
  Git(repo, {"remote", "add", "origin", bare.string()});
  ASSERT_TRUE(Install(repo / ".git", false));
  CommitFile(repo, "a.txt", /*stub=*/false);
  auto amend = Git(repo, {"commit", "-q", "--amend", "-m", "x"}, false);
  EXPECT_EQ(amend.exit_code, 0) << amend.stderr_text;
  auto push = Git(repo, {"push", "-q", "origin", "main"}, false);
  EXPECT_EQ(push.exit_code, 0) << push.stderr_text;
  EXPECT_FALSE(fs::exists(tmp_ / "stub.log"));
}

TEST_F(HooksTest, ClientInTheWorkTreeNeverRuns) {
  // A cloned repository's own "quillbeam", reached through an empty or a
  // relative PATH entry, is never the hook; the installed one still is.
  fs::path repo = MakeRepo(tmp_ / "repo");
  Write(repo / "quillbeam", "#!/bin/sh\ntouch \"$QB_FOREIGN_LOG.planted\"\nexit 0\n",
        fs::perms(0755));
  Write(repo / "bin/quillbeam", "#!/bin/sh\ntouch \"$QB_FOREIGN_LOG.planted\"\nexit 0\n",
        fs::perms(0755));
  ASSERT_TRUE(Install(repo / ".git", false));
  const std::string planted = (tmp_ / "foreign.log.planted").string();
  struct Case {
    std::string path;
    bool client_runs;
  } cases[] = {
      {"/usr/bin:/bin:", false},    {":/usr/bin:/bin", false},
      {"/usr/bin::/bin", false},    {".:/usr/bin:/bin", false},
      {"bin:/usr/bin:/bin", false}, {"/usr/bin:/bin:.:" + (tmp_ / "bin").string(), true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    with_stub_[0] = "PATH=" + c.path;
    fs::remove(tmp_ / "stub.log");
    CommitFile(repo, "f" + std::to_string(n++) + ".txt");
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_EQ(fs::exists(tmp_ / "stub.log"), c.client_runs);
  }
}

TEST_F(HooksTest, HostileFolderNameChainsWithoutRunningIt) {
  fs::path parent = tmp_ / "br\"a$(touch P)`touch Q`n'ch\\x";
  fs::path repo = MakeRepo(parent / "repo");
  fs::path bare = tmp_ / "remote.git";
  Git(tmp_, {"init", "-q", "--bare", bare.string()});
  Git(repo, {"remote", "add", "origin", bare.string()});
  Write(repo / ".git/hooks/pre-push", Foreign("pre-push"), fs::perms(0755));
  Write(repo / ".git/hooks/post-commit", Foreign("post-commit"), fs::perms(0755));
  ASSERT_TRUE(Install(repo / ".git", false));
  CommitFile(repo, "a.txt");
  auto push = Git(repo, {"push", "-q", "origin", "main"});
  ASSERT_EQ(push.exit_code, 0) << push.stderr_text;
  std::string foreign = Read(tmp_ / "foreign.log");
  EXPECT_NE(foreign.find("post-commit 0\n"), std::string::npos) << foreign;
  EXPECT_NE(foreign.find("pre-push 2\nrefs/heads/main "), std::string::npos) << foreign;
  for (const fs::path& d : {repo, parent, tmp_, repo / ".git", repo / ".git/hooks"}) {
    EXPECT_FALSE(fs::exists(d / "P")) << d;
    EXPECT_FALSE(fs::exists(d / "Q")) << d;
  }
}

TEST_F(HooksTest, ExistingBackupRefusesForeignHook) {
  fs::path repo = MakeRepo(tmp_ / "repo");
  fs::path hooks_dir = repo / ".git/hooks";
  Write(hooks_dir / "post-commit", "#!/bin/sh\necho mine\n", fs::perms(0755));
  Write(hooks_dir / "post-commit.quillbeam-backup", "#!/bin/sh\necho old\n", fs::perms(0755));
  auto r = Install(repo / ".git", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "install post-commit hook: backup " +
                                     (hooks_dir / "post-commit.quillbeam-backup").string() +
                                     " already exists; restore or remove it before installing");
  EXPECT_EQ(Read(hooks_dir / "post-commit"), "#!/bin/sh\necho mine\n");
  EXPECT_EQ(Read(hooks_dir / "post-commit.quillbeam-backup"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(Read(hooks_dir / "commit-msg"), HookContent("commit-msg", true, false, ""));
  EXPECT_FALSE(fs::exists(hooks_dir / "post-rewrite"));
  EXPECT_FALSE(fs::exists(hooks_dir / "pre-push"));

  // A lone backup is chained by the new script.
  fs::remove(hooks_dir / "post-commit");
  ASSERT_TRUE(Install(repo / ".git", false));
  EXPECT_EQ(Read(hooks_dir / "post-commit"),
            HookContent("post-commit", false, false,
                        (hooks_dir / "post-commit.quillbeam-backup").string()));
}

TEST_F(HooksTest, LinkedWorktreeAndCommonDir) {
  fs::path repo = MakeRepo(tmp_ / "repo");
  CommitFile(repo, "a.txt");
  auto add = Git(repo, {"worktree", "add", "-q", (tmp_ / "wt").string()});
  ASSERT_EQ(add.exit_code, 0) << add.stderr_text;
  fs::path wt_git = repo / ".git/worktrees/wt";
  ASSERT_TRUE(fs::exists(wt_git / "commondir"));
  auto dir = Install(wt_git, false);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, repo / ".git/hooks");
  EXPECT_TRUE(IsInstalled(repo / ".git", false));

  fs::path fake = tmp_ / "fake-git";
  Write(fake / "commondir", "  \n");
  auto empty = Install(fake, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "commondir file is empty: " + (fake / "commondir").string());
  Write(fake / "commondir", "../nowhere\n");
  auto missing = ResolveHooksDir(fake);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("commondir path does not exist: "));
}

TEST_F(HooksTest, WarnsWhenHooksPathIsSet) {
  fs::path repo = MakeRepo(tmp_ / "repo");
  Git(repo, {"config", "core.hooksPath", "/elsewhere/hooks"});
  std::vector<std::string> lines;
  base::Logger log([&](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                   base::Level::kInfo);
  ::setenv("HOME", tmp_.c_str(), 1);
  ASSERT_TRUE(Install(repo / ".git", false, log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("core.hooksPath is set to \"/elsewhere/hooks\": git runs the hooks "
                          "there, not the trace hooks in " +
                          (repo / ".git/hooks").string()),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace qb::trace::hooks
