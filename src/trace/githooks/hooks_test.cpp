/*
 * Runs the hook scripts under real git in throwaway repositories and checks the result through
 * logs. The fixture puts a stub named quillbeam on PATH that appends its arguments to stub.log,
 * while hooks belonging to the user or to a hook manager append to foreign.log. A typical test
 * prepares a repository, calls Install, commits and pushes, reads both logs, then calls Uninstall
 * and compares the hooks folder with what was there before. The environment lists built in SetUp
 * decide whether git's hooks can reach the stub, so a test changes PATH there and not in its own
 * process.
 */
#include "trace/githooks/hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "base/files.h"
#include "base/process.h"
#include "trace/githooks/search_path.h"

namespace qb::trace::hooks {
namespace {

namespace fs = std::filesystem;

// A file that can't be read yields the text "<missing>" instead of stopping the test, so a failed
// comparison prints something readable. A search for an absent entry also succeeds on that text,
// so such a check alone doesn't show that the log was written.
std::string Read(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : "<missing>";
}
// Replaces the whole file and creates its parent folders. The temporary stream is closed at the
// end of its statement, before the mode is set, so a script is complete on disk by the time git
// may run it. Hooks need 0755 passed in, because git skips a hook that isn't executable.
void Write(const fs::path& p, std::string_view text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, mode);
}
// Uses lstat, so a symbolic link reports its own mode and not its target's. A failing lstat gives
// -1, which equals no real mode.
int Mode(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The hook name is the fourth argument, as the call is "quillbeam trace hook git pre-push ...".
// Each argument gets its own brackets, so one containing spaces still shows as one. Input is
// copied just for the two hooks that git feeds through stdin; reading it for others could wait on
// whatever input they inherited.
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
  // The log gets the number of arguments, not their text: a pre-push hook, which git calls with
  // the remote's name and address, logs "pre-push 2" and then the ref lines from its input. A
  // nonzero rc lets a test play a hook that refuses the operation.
  return "#!/bin/sh\n{ echo \"" + std::string(name) +
         " $#\"; cat; } >> \"$QB_FOREIGN_LOG\"\nexit " + std::to_string(rc) + "\n";
}

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-githooks");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    // Resolving links here lets paths built from tmp_ match resolved paths as text, even where the
    // system's temporary folder is itself reached through a link.
    tmp_ = fs::canonical(dir_->path());
    Write(tmp_ / "bin/quillbeam", kStub, fs::perms(0755));
    // PATH has to stay the first element, since the line for without_stub_ below and
    // ExpectClientRuns both replace index 0. HOME inside the temporary folder and
    // GIT_CONFIG_NOSYSTEM keep the settings of the machine's user and system from changing what
    // git does.
    with_stub_ = {"PATH=" + (tmp_ / "bin").string() + ":/usr/bin:/bin", "HOME=" + tmp_.string(),
                  "GIT_CONFIG_NOSYSTEM=1", "QB_STUB_LOG=" + (tmp_ / "stub.log").string(),
                  "QB_FOREIGN_LOG=" + (tmp_ / "foreign.log").string()};
    without_stub_ = with_stub_;
    without_stub_[0] = "PATH=/usr/bin:/bin";
  }

  // The branch name is fixed because the tests push "main" whatever git's default is. The identity
  // is set in the repository because the test HOME has none and git refuses to commit without one.
  fs::path MakeRepo(const fs::path& where) {
    fs::create_directories(where);
    Git(where, {"init", "-q", "-b", "main"});
    Git(where, {"config", "user.name", "T"});
    Git(where, {"config", "user.email", "t@example.com"});
    Git(where, {"config", "commit.gpgsign", "false"});
    return where;
  }

  // A nonzero exit of git is returned and not reported here, since some tests expect git to fail;
  // a caller that depends on success checks exit_code. Failure to start the process is reported,
  // and gives exit code -1.
  base::ProcessResult Git(const fs::path& cwd, std::vector<std::string> args, bool stub = true) {
    args.insert(args.begin(), "git");
    auto r = base::RunProcess(
        {.argv = args, .env = stub ? with_stub_ : without_stub_, .cwd = cwd.string()});
    EXPECT_TRUE(r);
    return r ? *r : base::ProcessResult{.exit_code = -1};
  }

  // The file's content is its own name, so a name already committed in the same repository would
  // leave nothing to commit and fail. Each call sets off commit-msg and post-commit if they are
  // installed.
  void CommitFile(const fs::path& repo, const std::string& name, bool stub = true) {
    Write(repo / name, name + "\n");
    Git(repo, {"add", name}, stub);
    auto r = Git(repo, {"commit", "-q", "-m", "add " + name}, stub);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  }

  // Empty until SetUp has created the folder, and held as a member so that its owner lives as long
  // as the test that uses tmp_.
  std::optional<base::TempDir> dir_;
  fs::path tmp_;
  // A cloned repository's own "quillbeam", at its top and in bin/, where
  // an empty or relative PATH entry would find it.
  void PlantClients(const fs::path& repo) {
    // Whichever copy runs leaves the file foreign.log.planted behind, which is the evidence
    // ExpectClientRuns looks for. The copy at the top is what "." or an empty entry finds, the
    // other is what the entry "bin" finds, because git runs these hooks from the top of the work
    // tree.
    for (const char* planted : {"quillbeam", "bin/quillbeam"})
      Write(repo / planted, "#!/bin/sh\ntouch \"$QB_FOREIGN_LOG.planted\"\nexit 0\n",
            fs::perms(0755));
  }
  // path is the bare value, without "PATH="; client_runs is true when one of its absolute entries
  // holds the stub.
  struct PathCase {
    std::string path;
    bool client_runs;
  };
  // Commits once with each PATH: the planted client never runs, the stub
  // on an absolute entry runs when the case says so.
  void ExpectClientRuns(const fs::path& repo, const std::vector<PathCase>& cases) {
    // This file isn't removed between cases, so a single run of a planted client fails its own
    // case and those after it. The first case that fails is the one to look at.
    const std::string planted = (tmp_ / "foreign.log.planted").string();
    int n = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      // The change outlasts the call: later git commands of the same test keep the PATH of the
      // last case. stub.log is removed before each commit, so its presence afterwards speaks for
      // this case alone.
      with_stub_[0] = "PATH=" + c.path;
      fs::remove(tmp_ / "stub.log");
      CommitFile(repo, "f" + std::to_string(n++) + ".txt");
      EXPECT_FALSE(fs::exists(planted));
      EXPECT_EQ(fs::exists(tmp_ / "stub.log"), c.client_runs);
    }
  }

  // Environments for child processes, as NAME=value strings. They differ in the first element,
  // where without_stub_ lacks the folder holding the stub.
  std::vector<std::string> with_stub_, without_stub_;
};

TEST(HookContent, ScriptsAreShellWithTheMarker) {
  for (const auto& h : HookTable()) {
    std::string text = HookContent(h.name, h.pass_args, h.blocking);
    EXPECT_TRUE(text.starts_with("#!/bin/sh\n# quillbeam-trace-managed\n")) << h.name;
    // No folder of this machine is written into the script: a moved
    // repository keeps working.
    EXPECT_EQ(text.find("/tmp"), std::string::npos);
    // With -n the shell parses the script without running any of it, so a quoting mistake shows up
    // here without git or a repository.
    auto r = base::RunProcess({.argv = {"sh", "-n", "-c", text}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << h.name << ": " << r->stderr_text;
  }
}

TEST_F(HooksTest, InstallCheckUninstall) {
  fs::path repo = MakeRepo(tmp_ / "repo");
  fs::path git_dir = repo / ".git";
  // git init may fill this folder from its template. Removing it makes Install create the folder
  // itself, which the mode check relies on, and lets the final check expect it to be empty.
  fs::remove_all(git_dir / "hooks");
  auto dir = Install(git_dir, /*without_pre_push=*/true);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, git_dir / "hooks");
  EXPECT_EQ(Mode(*dir), 0755);
  // The second argument has to match what was installed: without pre-push the set counts as
  // complete when pre-push is left out, and as incomplete when it is wanted. The next Install then
  // adds what is missing to the existing set.
  EXPECT_TRUE(IsInstalled(git_dir, true));
  EXPECT_FALSE(IsInstalled(git_dir, false));
  ASSERT_TRUE(Install(git_dir, false));
  EXPECT_TRUE(IsInstalled(git_dir, false));
  for (const auto& h : HookTable()) {
    EXPECT_EQ(Read(*dir / h.name), HookContent(h.name, h.pass_args, h.blocking));
    EXPECT_EQ(Mode(*dir / h.name), 0755);
  }
  // One byte changed by hand: no longer installed, and rewritten.
  std::string text = Read(*dir / "post-commit");
  // Swapping the last byte keeps the length, the mode and the marker at the top, so IsInstalled
  // can notice the change only by comparing the content.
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
  // These three names already have a hook when the trace arrives, while post-commit has none. That
  // covers both ways out at the end: a backup moved back to its name, and a script that is simply
  // removed.
  Write(hooks_dir / "pre-push", Foreign("pre-push"), fs::perms(0755));
  Write(hooks_dir / "post-rewrite", Foreign("post-rewrite"), fs::perms(0755));
  Write(hooks_dir / "commit-msg", Foreign("commit-msg"), fs::perms(0755));
  std::string foreign_push = Read(hooks_dir / "pre-push");

  ASSERT_TRUE(Install(repo / ".git", false));
  EXPECT_EQ(Read(hooks_dir / "pre-push.quillbeam-backup"), foreign_push);
  EXPECT_EQ(Read(hooks_dir / "post-commit"), HookContent("post-commit", false, false));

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
  // rev-parse ends its output with a newline, which has to go before the two ids can be joined as
  // "old new", the form in which git feeds post-rewrite.
  before.pop_back();
  after.pop_back();
  stub = Read(tmp_ / "stub.log");
  EXPECT_NE(stub.find("[post-rewrite]\nstdin:" + before + " " + after), std::string::npos) << stub;

  auto push = Git(repo, {"push", "-q", "origin", "main"});
  ASSERT_EQ(push.exit_code, 0) << push.stderr_text;
  stub = Read(tmp_ / "stub.log");
  // git's pre-push input is "local-ref local-id remote-ref remote-id". The text stops after the
  // third field and its space, so the check doesn't depend on the id git reports for a branch the
  // remote doesn't have yet.
  std::string ref_line = "refs/heads/main " + after + " refs/heads/main ";
  // git's remote name and address reach the client.
  EXPECT_NE(stub.find("[pre-push] [origin] [" + (tmp_ / "remote.git").string()), std::string::npos)
      << stub;
  EXPECT_NE(stub.find("]\nstdin:" + ref_line), std::string::npos) << stub;
  // A hook's input can be read just once, so finding the same ref line in stub.log and in
  // foreign.log shows that the installed script passes the input on to both the client and the
  // backup.
  std::string foreign = Read(tmp_ / "foreign.log");
  EXPECT_NE(foreign.find("commit-msg 1\n"), std::string::npos) << foreign;
  EXPECT_NE(foreign.find("post-rewrite 1\n" + before + " " + after), std::string::npos) << foreign;
  EXPECT_NE(foreign.find("pre-push 2\n" + ref_line), std::string::npos) << foreign;

  // A failing backup stops the push.
  Write(hooks_dir / "pre-push.quillbeam-backup", Foreign("pre-push", 3), fs::perms(0755));
  CommitFile(repo, "b.txt");
  auto refused = Git(repo, {"push", "-q", "origin", "main"});
  EXPECT_NE(refused.exit_code, 0);

  // Backups return under their original names and the backup names disappear. post-commit had no
  // earlier hook, so nothing may remain there.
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
  // The hooks are installed but PATH has no stub. Commit, amend and push together reach all four
  // hooks, and each must exit with 0 when it finds no client, or git would report a failure for
  // commit-msg or pre-push.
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
  PlantClients(repo);
  ASSERT_TRUE(Install(repo / ".git", false));
  // The first three values hold an empty entry at the end, the start and the middle; the next two
  // hold relative ones. For ".:/usr/bin:/bin" the script drops "." and searches "/usr/bin:/bin",
  // which has no client. The last value adds the stub's absolute folder after ".", so the stub
  // runs although the planted copy comes first.
  ExpectClientRuns(repo, {
                             {"/usr/bin:/bin:", false},
                             {":/usr/bin:/bin", false},
                             {"/usr/bin::/bin", false},
                             {".:/usr/bin:/bin", false},
                             {"bin:/usr/bin:/bin", false},
                             {"/usr/bin:/bin:.:" + (tmp_ / "bin").string(), true},
                         });
}

// The lines printed for a hooks folder quillbeam does not write, pasted
// into its hooks, never run a quillbeam of the clone that a relative PATH
// entry reaches; the installed one on an absolute entry runs.
TEST_F(HooksTest, PrintedHookLinesTakeQuillbeamFromAbsoluteEntriesOnly) {
  fs::path repo = MakeRepo(tmp_ / "repo");
  PlantClients(repo);
  // A folder inside the work tree that git doesn't ignore is refused by Install, and the refusal
  // message carries the lines to paste. The test takes them from that message, so it runs the
  // exact text a user would copy.
  Git(repo, {"config", "core.hooksPath", ".githooks"});
  fs::create_directories(repo / ".githooks");
  auto refused = Install(repo / ".git", false);
  ASSERT_FALSE(refused);
  const std::string m = refused.error().Message();
  for (const HookDef& h : HookTable()) {
    const std::string key = "\n  " + std::string(h.name) + ": ";
    size_t at = m.find(key);
    ASSERT_NE(at, std::string::npos) << m;
    at += key.size();
    // Each line has the form "  post-commit: command", and at now points just past the colon and
    // space. If no newline follows, the length becomes very large and substr stops at the end of
    // the message.
    std::string line = m.substr(at, m.find('\n', at) - at);
    Write(repo / ".githooks" / std::string(h.name), "#!/bin/sh\n" + line + "\n", fs::perms(0755));
  }
  ExpectClientRuns(repo, {
                             {".:/usr/bin:/bin", false},
                             {"bin::/usr/bin:/bin", false},
                             {".:bin:/usr/bin:/bin:" + (tmp_ / "bin").string(), true},
                         });
  // The log holds just the commit of the last case, because ExpectClientRuns removes it before
  // each one. The case expected to run the client therefore has to stay last.
  std::string stub = Read(tmp_ / "stub.log");
  EXPECT_NE(stub.find("[trace] [hook] [git] [post-commit]"), std::string::npos) << stub;
}

TEST_F(HooksTest, HostileFolderNameChainsWithoutRunningIt) {
  // The name mixes a double quote, a command substitution, backticks, a single quote and a
  // backslash. If a script pasted the path into shell text unquoted, one of the touch commands
  // would run and leave a file P or Q.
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
  // touch writes into the current folder, so the search covers the places a hook or its script
  // might have been working in, and not just the repository's top.
  for (const fs::path& d : {repo, parent, tmp_, repo / ".git", repo / ".git/hooks"}) {
    EXPECT_FALSE(fs::exists(d / "P")) << d;
    EXPECT_FALSE(fs::exists(d / "Q")) << d;
  }
}

TEST_F(HooksTest, LinkedWorktreeAndCommonDir) {
  fs::path repo = MakeRepo(tmp_ / "repo");
  CommitFile(repo, "a.txt");
  auto add = Git(repo, {"worktree", "add", "-q", (tmp_ / "wt").string()});
  ASSERT_EQ(add.exit_code, 0) << add.stderr_text;
  // A linked worktree has its own git directory, whose commondir file leads to the main one. git
  // takes hooks from the shared directory, so installing through the worktree has to land in the
  // main repository's hooks folder and serve both.
  fs::path wt_git = repo / ".git/worktrees/wt";
  ASSERT_TRUE(fs::exists(wt_git / "commondir"));
  auto dir = Install(wt_git, false);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, repo / ".git/hooks");
  EXPECT_TRUE(IsInstalled(repo / ".git", false));

  fs::path fake = tmp_ / "fake-git";
  // Blank text counts as empty and must give an error, not be resolved to some folder. The second
  // text is relative to the folder holding the file, so "../nowhere" means tmp_/nowhere, which
  // doesn't exist.
  Write(fake / "commondir", "  \n");
  auto empty = Install(fake, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "commondir file is empty: " + (fake / "commondir").string());
  Write(fake / "commondir", "../nowhere\n");
  auto missing = ResolveHooksDir(fake);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("commondir path does not exist: "));
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa". Callers search for names in brackets or with a following word, so that a
// path containing a hook's name isn't counted.
size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Goes by content and not by file name, so a managed script that a manager renamed to "*.old" or
// "*.legacy" is found as well. Sorting is needed because directory_iterator gives no fixed order.
std::vector<std::string> ManagedScripts(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (Read(e.path()).find(kMarker) != std::string::npos) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// Hook managers as they behave: each renames a hook that is not its own
// (lefthook to "*.old", the pre-commit framework to "*.legacy", replacing
// what was there) and writes its own script; the pre-commit framework's
// script runs the renamed one first, refusing to when it is itself run by
// one (as its hook-impl does).
struct Manager {
  // Also written into the "written by" line of the script, by which ManagerInstall recognises its
  // own hook.
  const char* name;
  const char* suffix;
  // True if the manager's script runs the hook it renamed. Where it is false, a renamed hook stays
  // on disk but the manager no longer calls it.
  bool chains_renamed;
};
constexpr Manager kLefthook{"lefthook", ".old", false};
constexpr Manager kPreCommit{"pre-commit", ".legacy", true};

std::string ManagerScript(const Manager& m, std::string_view hook) {
  std::string h(hook);
  std::string out = "#!/usr/bin/env bash\n# written by " + std::string(m.name) + "\n";
  out += "HERE=\"$(cd \"$(dirname \"$0\")\" && pwd)\"\nrc=0\n";
  if (m.chains_renamed) {
    // The renamed hook runs first with the same arguments and input, and its failure is kept in rc
    // for the end. RUNNING_LEGACY is passed down to it, so if that hook leads back to a script
    // like this one, the inner run exits with 9. A chain that loops thus fails the commit or push
    // visibly instead of going on.
    out += "if [ -x \"$HERE/" + h + m.suffix +
           "\" ]; then\n  [ -z \"$RUNNING_LEGACY\" ] || { echo loop >&2; exit 9; }\n"
           "  RUNNING_LEGACY=1 \"$HERE/" +
           h + m.suffix + "\" \"$@\" || rc=$?\nfi\n";
  }
  out += "echo \"" + std::string(m.name) + " " + h + "\" >> \"$QB_FOREIGN_LOG\"\nexit $rc\n";
  return out;
}

void ManagerInstall(const Manager& m, const fs::path& dir, std::string_view hook) {
  fs::path path = dir / hook;
  // A hook of the manager's own is rewritten without a rename, so syncing twice doesn't push its
  // script into the renamed slot. The rename replaces an earlier file with that suffix.
  if (fs::exists(path) && Read(path).find(std::string("written by ") + m.name) == std::string::npos)
    fs::rename(path, dir / (std::string(hook) + m.suffix));
  Write(path, ManagerScript(m, hook), fs::perms(0755));
}

TEST_F(HooksTest, HookManagersAfterInstallRunTheClientOnceAndUninstallRestoresThem) {
  const std::string lfs = Foreign("pre-push");
  struct Case {
    Manager manager;
    bool foreign_before;  // a pre-push hook of the user's before the trace was installed
    bool manager_before;  // the manager was installed before the trace too
  } cases[] = {
      {kPreCommit, false, false}, {kPreCommit, true, false}, {kLefthook, false, false},
      {kLefthook, false, true},   {kLefthook, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.manager.name) + (c.foreign_before ? " with a foreign hook" : "") +
                 (c.manager_before ? " installed first" : ""));
    fs::path repo = MakeRepo(tmp_ / ("repo" + std::to_string(n++)));
    fs::path bare = repo.string() + ".git";
    Git(tmp_, {"init", "-q", "--bare", bare.string()});
    Git(repo, {"remote", "add", "origin", bare.string()});
    fs::path hooks_dir = repo / ".git/hooks";
    // The cases share one pair of logs, and the counts below must be exact, so both start afresh
    // for each repository.
    fs::remove(tmp_ / "stub.log");
    fs::remove(tmp_ / "foreign.log");
    // The order builds the starting state: the user's hook comes first so that a manager or the
    // trace finds it as foreign, and a manager installed early is in turn found by the trace's
    // first Install.
    if (c.foreign_before) Write(hooks_dir / "pre-push", lfs, fs::perms(0755));
    if (c.manager_before)
      for (const auto& h : HookTable()) ManagerInstall(c.manager, hooks_dir, h.name);
    ASSERT_TRUE(Install(repo / ".git", false));
    // The manager syncs its hooks again (lefthook after every change of its
    // settings), renaming the trace's.
    for (const auto& h : HookTable()) ManagerInstall(c.manager, hooks_dir, h.name);
    // Snapshot of the folder after the manager has displaced the trace's scripts and before the
    // repair. Uninstall is measured against it at the end.
    std::map<std::string, std::string> synced;
    for (const auto& e : fs::directory_iterator(hooks_dir)) synced[e.path().filename()] = Read(e);

    // The first assistant hook repairs: no refusal, and twice is once.
    auto repaired = Install(repo / ".git", false);
    ASSERT_TRUE(repaired) << repaired.error().Message();
    ASSERT_TRUE(Install(repo / ".git", false));
    EXPECT_TRUE(IsInstalled(repo / ".git", false));

    CommitFile(repo, "a.txt");
    auto push = Git(repo, {"push", "-q", "origin", "main"});
    ASSERT_EQ(push.exit_code, 0) << push.stderr_text;
    std::string stub = Read(tmp_ / "stub.log"), foreign = Read(tmp_ / "foreign.log");
    for (const auto& h : HookTable()) {
      // One plain commit and one push don't rewrite any commit, so git has no reason to call this
      // hook.
      if (h.name == "post-rewrite") continue;
      // Exactly one matters here: the trace's script can be reached both by git directly and
      // through the copy the manager renamed, and the client must not record the same event twice.
      EXPECT_EQ(Count(stub, "[" + std::string(h.name) + "]"), 1u) << h.name << "\n" << stub;
      EXPECT_EQ(Count(foreign, std::string(c.manager.name) + " " + std::string(h.name)), 1u)
          << h.name << "\n"
          << foreign;
    }
    // The user's own pre-push runs once where the manager runs what it
    // renamed, and as often as it did before the repair otherwise.
    if (c.foreign_before) {
      EXPECT_EQ(Count(foreign, "pre-push 2\n"), c.manager.chains_renamed ? 1u : 0u) << foreign;
    }

    ASSERT_TRUE(Uninstall(repo / ".git"));
    EXPECT_EQ(ManagedScripts(hooks_dir), std::vector<std::string>{});
    for (const auto& [name, text] : synced) {
      if (text.find(kMarker) != std::string::npos) continue;
      std::string at = name;
      // A foreign hook the trace had kept aside is back where the manager
      // had put the trace's script.
      if (name.ends_with(std::string(kBackupSuffix)))
        at = name.substr(0, name.size() - kBackupSuffix.size()) + c.manager.suffix;
      // In the case without this exception, a snapshot entry "pre-push.quillbeam-backup" is
      // expected back as "pre-push.legacy" or "pre-push.old". If the manager was there before the
      // trace, the backup holds the manager's own script, so no place is expected for it.
      if (!c.manager_before || !name.ends_with(std::string(kBackupSuffix))) {
        EXPECT_EQ(Read(hooks_dir / at), text) << at;
      }
    }
    if (c.foreign_before) {
      EXPECT_EQ(Read(hooks_dir / ("pre-push" + std::string(c.manager.suffix))), lfs);
    }
  }
}

TEST_F(HooksTest, ForeignHookBesideAnExistingBackupKeepsBoth) {
  fs::path repo = MakeRepo(tmp_ / "repo");
  fs::path hooks_dir = repo / ".git/hooks";
  const std::string old_hook = Foreign("post-commit-old"), new_hook = Foreign("post-commit-new");
  Write(hooks_dir / "post-commit", old_hook, fs::perms(0755));
  ASSERT_TRUE(Install(repo / ".git", false));
  // Replaced by hand (or by a tool that overwrites): the new hook is chained
  // and the old backup kept.
  Write(hooks_dir / "post-commit", new_hook, fs::perms(0755));
  auto r = Install(repo / ".git", false);
  ASSERT_TRUE(r) << r.error().Message();
  // The plain backup name belongs to the hook the script chains, so the newer hook takes it and
  // the older one moves on to a numbered name. The commit that follows confirms it: just the newer
  // hook appears in the log.
  EXPECT_EQ(Read(hooks_dir / "post-commit.quillbeam-backup"), new_hook);
  EXPECT_EQ(Read(hooks_dir / "post-commit.quillbeam-backup.1"), old_hook);
  CommitFile(repo, "a.txt");
  std::string foreign = Read(tmp_ / "foreign.log");
  EXPECT_EQ(foreign.find("post-commit-old"), std::string::npos) << foreign;
  EXPECT_NE(foreign.find("post-commit-new 0"), std::string::npos) << foreign;
  // The same foreign hook written again is the backup already.
  Write(hooks_dir / "post-commit", new_hook, fs::perms(0755));
  ASSERT_TRUE(Install(repo / ".git", false));
  EXPECT_FALSE(fs::exists(hooks_dir / "post-commit.quillbeam-backup.2"));
  // A backup that is itself a managed script is no foreign hook.
  Write(hooks_dir / "commit-msg.quillbeam-backup", HookContent("commit-msg", true, false),
        fs::perms(0755));
  ASSERT_TRUE(Install(repo / ".git", false));
  EXPECT_FALSE(fs::exists(hooks_dir / "commit-msg.quillbeam-backup"));
  // A lone backup (its hook deleted by hand) is chained by the new script.
  fs::remove(hooks_dir / "post-commit");
  ASSERT_TRUE(Install(repo / ".git", false));
  // The earlier commit already logged this hook. Without clearing the log, the check after the
  // second commit would pass even if the lone backup weren't chained.
  fs::remove(tmp_ / "foreign.log");
  CommitFile(repo, "b.txt");
  EXPECT_NE(Read(tmp_ / "foreign.log").find("post-commit-new 0"), std::string::npos);
  ASSERT_TRUE(Uninstall(repo / ".git"));
  EXPECT_EQ(Read(hooks_dir / "post-commit"), new_hook);
  EXPECT_EQ(ManagedScripts(hooks_dir), std::vector<std::string>{});
}

TEST_F(HooksTest, RealPreCommitFrameworkInstalledAfterTheTrace) {
  if (base::LookPath("pre-commit").empty()) GTEST_SKIP() << "pre-commit is not installed";
  fs::path repo = MakeRepo(tmp_ / "repo");
  fs::path bare = tmp_ / "remote.git";
  Git(tmp_, {"init", "-q", "--bare", bare.string()});
  Git(repo, {"remote", "add", "origin", bare.string()});
  // A configuration with no repositories gives the framework nothing to check, so what the logs
  // show comes from the hooks and not from checks of its own.
  Write(repo / ".pre-commit-config.yaml", "repos: []\n");
  Git(repo, {"add", ".pre-commit-config.yaml"}, false);
  ASSERT_EQ(Git(repo, {"commit", "-q", "-m", "config"}, false).exit_code, 0);
  fs::path hooks_dir = repo / ".git/hooks";
  const std::string lfs = Foreign("pre-push");
  Write(hooks_dir / "pre-push", lfs, fs::perms(0755));
  ASSERT_TRUE(Install(repo / ".git", false));
  auto pc = base::RunProcess(
      {.argv = {"pre-commit", "install", "-t", "commit-msg", "-t", "post-commit", "-t", "pre-push"},
       .env = with_stub_,
       .cwd = repo.string()});
  ASSERT_TRUE(pc);
  ASSERT_EQ(pc->exit_code, 0) << pc->stdout_text << pc->stderr_text;
  // Makes sure the framework really renamed the existing hook. At this point that file is the
  // trace's script; after the repair and Uninstall it has to hold the user's hook again, as the
  // last line checks.
  ASSERT_TRUE(fs::exists(hooks_dir / "pre-push.legacy"));
  const std::string framework_hook = Read(hooks_dir / "pre-push");

  ASSERT_TRUE(Install(repo / ".git", false));
  CommitFile(repo, "a.txt");
  auto push = Git(repo, {"push", "-q", "origin", "main"});
  ASSERT_EQ(push.exit_code, 0) << push.stderr_text;
  std::string stub = Read(tmp_ / "stub.log");
  EXPECT_EQ(Count(stub, "[commit-msg]"), 1u) << stub;
  EXPECT_EQ(Count(stub, "[post-commit]"), 1u) << stub;
  EXPECT_EQ(Count(stub, "[pre-push]"), 1u) << stub;
  EXPECT_EQ(Count(Read(tmp_ / "foreign.log"), "pre-push 2\n"), 1u) << Read(tmp_ / "foreign.log");

  ASSERT_TRUE(Uninstall(repo / ".git"));
  EXPECT_EQ(ManagedScripts(hooks_dir), std::vector<std::string>{});
  EXPECT_EQ(Read(hooks_dir / "pre-push"), framework_hook);
  EXPECT_EQ(Read(hooks_dir / "pre-push.legacy"), lfs);
}

TEST_F(HooksTest, RealLefthookFromTheNpmCache) {
  // Taken from npm's cache only: a test never reaches the registry.
  if (base::LookPath("npm").empty()) GTEST_SKIP() << "npm is not installed";
  // Runs with the real HOME, unlike the git commands here, because npm's cache lies below it by
  // default. The packages still go into the temporary folder through --prefix.
  auto got = base::RunProcess(
      {.argv = {"npm", "install", "--offline", "--no-audit", "--no-fund", "--prefix",
                (tmp_ / "npm").string(), "lefthook"},
       .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + std::string(getenv("HOME"))},
       .timeout = std::chrono::seconds(120)});
  fs::path bin = tmp_ / "npm/node_modules/.bin/lefthook";
  if (!got || got->exit_code != 0 || !fs::exists(bin))
    GTEST_SKIP() << "lefthook is not in npm's cache; its renaming is covered by the emulated "
                    "manager above";
  fs::path repo = MakeRepo(tmp_ / "repo");
  Write(repo / "lefthook.yml",
        "post-commit:\n  commands:\n    note:\n      run: echo lefthook-ran >> "
        "\"$QB_FOREIGN_LOG\"\n");
  ASSERT_TRUE(Install(repo / ".git", false));
  auto lh = base::RunProcess({.argv = {bin.string(), "install", "-f"},
                              .env = with_stub_,
                              .cwd = repo.string(),
                              .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(lh);
  ASSERT_EQ(lh->exit_code, 0) << lh->stdout_text << lh->stderr_text;
  ASSERT_TRUE(Install(repo / ".git", false));
  CommitFile(repo, "a.txt");
  EXPECT_EQ(Count(Read(tmp_ / "stub.log"), "[post-commit]"), 1u) << Read(tmp_ / "stub.log");
  ASSERT_TRUE(Uninstall(repo / ".git"));
  EXPECT_EQ(ManagedScripts(repo / ".git/hooks"), std::vector<std::string>{});
}

TEST_F(HooksTest, MovedRepositoryKeepsItsChainAndDispatchersSeeTheirName) {
  fs::path repo = MakeRepo(tmp_ / "before/repo");
  // Lies outside the folder that is renamed below, so the address stored for origin still works
  // after the move.
  fs::path bare = tmp_ / "remote.git";
  Git(tmp_, {"init", "-q", "--bare", bare.string()});
  Git(repo, {"remote", "add", "origin", bare.string()});
  fs::path hooks_dir = repo / ".git/hooks";
  Write(hooks_dir / "pre-push", Foreign("pre-push"), fs::perms(0755));
  // A dispatcher in the manner of husky's: it runs the script named after
  // its own file name, from the folder above its own.
  Write(hooks_dir / "post-commit",
        "#!/usr/bin/env sh\nn=$(basename \"$0\"); echo \"dispatch $n $(basename \"$(dirname "
        "\"$0\")\")\" >> \"$QB_FOREIGN_LOG\"\n",
        fs::perms(0755));
  ASSERT_TRUE(Install(repo / ".git", false));
  // Nothing is installed again after this, so the scripts must find their backups from where they
  // now lie. A stored absolute path would still point into "before".
  fs::rename(tmp_ / "before", tmp_ / "after");
  repo = tmp_ / "after/repo";
  CommitFile(repo, "a.txt");
  auto push = Git(repo, {"push", "-q", "origin", "main"});
  ASSERT_EQ(push.exit_code, 0) << push.stderr_text;
  std::string foreign = Read(tmp_ / "foreign.log");
  EXPECT_NE(foreign.find("pre-push 2\nrefs/heads/main "), std::string::npos) << foreign;
  // The hook is stored under the backup name, yet it must see "post-commit" as its own file name
  // and "hooks" as its folder. A dispatcher that chooses its work by file name would otherwise
  // look for a script called after the backup.
  EXPECT_NE(foreign.find("dispatch post-commit hooks\n"), std::string::npos) << foreign;
  EXPECT_EQ(Count(Read(tmp_ / "stub.log"), "[post-commit]"), 1u);
}

TEST_F(HooksTest, CoreHooksPathFolders) {
  struct Case {
    std::string name;
    std::string hooks_path;  // as configured
    std::string setup;       // "husky", "tracked", "untracked" or ""
    std::string refusal;     // part of the message when refused
  } cases[] = {
      {"husky's generated folder", ".husky/_", "husky", ""},
      {"inside the git directory", ".git/my-hooks", "", ""},
      {"a tracked folder", ".githooks", "tracked", "git tracks the files in it"},
      {"an untracked folder", ".githooks", "untracked", "git does not ignore it"},
      {"a folder of other repositories", "", "", "it lies outside the repository"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path repo = MakeRepo(tmp_ / ("repo" + std::to_string(n++)));
    // An empty entry in the table stands for an absolute folder beside the repositories, which
    // can't be written in the table since tmp_ differs with each run. Relative values are taken
    // from the repository's top, as git does for these hooks.
    std::string hooks_path =
        c.hooks_path.empty() ? (tmp_ / "company-hooks").string() : c.hooks_path;
    fs::path dir = fs::path(hooks_path).is_absolute() ? fs::path(hooks_path) : repo / hooks_path;
    if (c.setup == "husky") {
      // The pattern makes git ignore everything in the folder, this file included. That is what
      // lets Install write here, and why git status is still empty at the end.
      Write(dir / ".gitignore", "*\n");
      // The hook files source this one, so $0 remains the path of the hook git called and n
      // becomes, for instance, "post-commit".
      Write(dir / "h",
            "#!/usr/bin/env sh\nn=$(basename \"$0\")\necho \"husky $n\" >> \"$QB_FOREIGN_LOG\"\n",
            fs::perms(0755));
      for (const char* h : {"commit-msg", "post-commit", "pre-push"})
        Write(dir / h, "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n", fs::perms(0755));
    } else if (c.setup == "tracked" || c.setup == "untracked") {
      Write(dir / "post-commit", Foreign("post-commit"), fs::perms(0755));
      if (c.setup == "tracked") {
        Git(repo, {"add", "."}, false);
        Git(repo, {"commit", "-q", "-m", "hooks"}, false);
      }
    }
    // Set after the commit above, so that adding the tracked hook doesn't already run it.
    Git(repo, {"config", "core.hooksPath", hooks_path});
    fs::remove(tmp_ / "stub.log");
    fs::remove(tmp_ / "foreign.log");
    auto r = Install(repo / ".git", false);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(r);
      const std::string m = r.error().Message();
      EXPECT_NE(m.find(dir.string()), std::string::npos) << m;
      EXPECT_NE(m.find(c.refusal), std::string::npos) << m;
      EXPECT_NE(m.find("pre-push: in=$(cat); " + FindQuillbeam() +
                       "; if [ -n \"$qb\" ]; then printf '%s\\n' \"$in\" | \"$qb\" trace hook git "
                       "pre-push \"$@\" || exit $?; fi"),
                std::string::npos)
          << m;
      EXPECT_FALSE(IsInstalled(repo / ".git", false));
      // A refusal must not fall back to the default folder: git doesn't read it while
      // core.hooksPath is set, so scripts there would look installed without running.
      EXPECT_FALSE(fs::exists(repo / ".git/hooks/commit-msg"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // Both sides are normalised because the same folder may be spelled differently, for example
    // through a relative part.
    EXPECT_EQ(fs::weakly_canonical(*r), fs::weakly_canonical(dir));
    EXPECT_TRUE(IsInstalled(repo / ".git", false));
    CommitFile(repo, "a.txt");
    EXPECT_EQ(Count(Read(tmp_ / "stub.log"), "[post-commit]"), 1u) << Read(tmp_ / "stub.log");
    if (c.setup == "husky") {
      std::string foreign = Read(tmp_ / "foreign.log");
      EXPECT_NE(foreign.find("husky commit-msg\n"), std::string::npos) << foreign;
      EXPECT_NE(foreign.find("husky post-commit\n"), std::string::npos) << foreign;
      EXPECT_EQ(Git(repo, {"status", "--porcelain"}).stdout_text, "");
    }
    ASSERT_TRUE(Uninstall(repo / ".git"));
    EXPECT_EQ(ManagedScripts(dir), std::vector<std::string>{});
  }
}

// The folder follows core.hooksPath wherever git reads it from, also when
// only the user's settings files name it.
TEST_F(HooksTest, HooksFolderFollowsTheUsersSettingsFiles) {
  struct Case {
    std::string name;
    std::string user_file;  // below HOME
    std::string user_text;
    // Settings in the repository outrank the user's. An empty hooksPath there cancels the user's
    // folder, and the default hooks folder applies again.
    std::string repo_text;  // appended to the repository's settings
    bool moved;             // the folder is the one the user's file names
  } cases[] = {
      {"none set", ".gitconfig", "[user]\n\tname = U\n", "", false},
      {"the user's file", ".gitconfig", "[core]\n\thooksPath = @\n", "", true},
      {"the XDG file", ".config/git/config", "[core]\n\thooksPath = @\n", "", true},
      {"emptied by the repository", ".gitconfig", "[core]\n\thooksPath = @\n",
       "[core]\n\thooksPath =\n", false},
      {"a subsection of that name", ".gitconfig", "[core \"x\"]\n\thooksPath = @\n", "", false},
  };
  // LocateHooksFolder runs inside the test process, so it is this process's HOME that has to
  // change, not the lists used for git. The old values are copied into strings because a pointer
  // from getenv may not survive a later setenv.
  const char* saved_home = std::getenv("HOME");
  const std::string home_before = saved_home ? saved_home : "";
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string xdg_before = saved_xdg ? saved_xdg : "";
  // With this variable set, git's second user file would be looked for there and not below
  // HOME/.config, where the XDG case puts it.
  unsetenv("XDG_CONFIG_HOME");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = tmp_ / ("home" + std::to_string(n));
    const fs::path repo = MakeRepo(tmp_ / ("user-repo" + std::to_string(n++)));
    const fs::path shared = tmp_ / "shared-hooks";
    std::string text = c.user_text;
    // "@" marks where the shared folder's path goes, as it isn't known before the run. Texts
    // without it are left unchanged.
    if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, shared.string());
    Write(home / c.user_file, text);
    std::ofstream(repo / ".git/config", std::ios::app) << c.repo_text;
    setenv("HOME", home.c_str(), 1);
    auto folder = LocateHooksFolder(repo / ".git");
    ASSERT_TRUE(folder) << folder.error().Message();
    EXPECT_EQ(folder->dir, c.moved ? shared : repo / ".git/hooks");
    EXPECT_EQ(folder->from_hooks_path, c.moved);
    // A refused folder isn't an error of the lookup: the call succeeds, names the folder and gives
    // the reason in refusal. The shared folder lies outside the repository, so refusal is filled
    // exactly in the cases where the user's file decides.
    EXPECT_EQ(folder->refusal.empty(), !c.moved) << folder->refusal;
  }
  setenv("HOME", home_before.c_str(), 1);
  if (saved_xdg) setenv("XDG_CONFIG_HOME", xdg_before.c_str(), 1);
}

}  // namespace
}  // namespace qb::trace::hooks
