// `trace init` as a person runs it: the built executable in repositories
// made with the real git, foreign hooks and a user's own assistant settings.
#include <gtest/gtest.h>

#include "fakecp/admin_fake.h"
#include "harness/platform.h"
#include "trace/githooks/hooks.h"
#include "trace/githooks/search_path.h"
#include "tracecmd/init/setup_fixture_test.h"

namespace qb::tracecmd::init {
namespace {

namespace fs = std::filesystem;
using hooks::testing::ReadText;
using hooks::testing::WriteText;

// Adds nothing to the shared fixture but a suite name. Many tests compare Tree before and after a
// run to show that a refused or abandoned init left the repository as it was.
class TraceInitE2ETest : public testing::SetupFixture {};

TEST_F(TraceInitE2ETest, LocalModeConflictsNameTheFirstFlag) {
  fs::path repo = InitRepo("repo");
  auto before = Tree(repo);
  struct Case {
    std::vector<std::string> args;
    std::string flag;
  };
  // The second case gives --org before --contract, yet contract is the one named, because the
  // command walks its own list in the order contract, workflow, org, project.
  const std::vector<Case> cases = {
      {{"--org", "acme"}, "org"},
      {{"--org", "acme", "--contract", "c"}, "contract"},
      {{"--project", "p", "--workflow", "w"}, "workflow"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"trace", "init", "--local"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Quillbeam(repo, args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("you cannot use --" + c.flag +
                         " with --local: local mode does not connect to a control plane and does "
                         "not create a workflow"),
              std::string::npos)
        << r.err;
  }
  // Compared once after all the cases, since each of them must leave the repository alone.
  EXPECT_EQ(Tree(repo), before);
}

TEST_F(TraceInitE2ETest, LocalModeSavesStorageAndRequirementKeepsCommentsAndPrintsTheSummary) {
  fs::path repo = InitRepo("repo");
  // Both comments, one on its own line and one after a value, must survive: the new keys are
  // appended and the rest of the text is kept as it was.
  WriteText(repo / ".quillbeam.yml", "# the team's settings\nprojectName: app  # keep\n");
  // A hook the user already had. Init has to work alongside it, and uninstall has to bring it back
  // byte for byte.
  const std::string foreign = "#!/bin/sh\necho foreign pre-push\n";
  WriteText(repo / ".git/hooks/pre-push", foreign);
  fs::permissions(repo / ".git/hooks/pre-push", fs::perms(0755));
  Ran r = Quillbeam(repo, {"trace", "init", "--local", "--require-trace"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadText(repo / ".quillbeam.yml"),
            "# the team's settings\nprojectName: app  # keep\ntraceStorage: LOCAL\n"
            "traceRequired: true\n");
  // The whole output is compared, so a change of wording or spacing in the summary or the next
  // steps has to be made here too. No assistant flag was given, which is why claude-code is the
  // one listed.
  EXPECT_EQ(r.out,
            "\n"
            "Congratulations, your repository is initialized in local mode\n"
            "\n"
            "  storage       local (no control plane)\n"
            "  sessions      written to .git/quillbeam-trace/local-sessions on each push\n"
            "  harnesses     claude-code\n"
            "\n"
            "What's next\n"
            "\n"
            "  1. Commit these files. Every clone then uses local mode:\n"
            "       git add .quillbeam.yml .claude/settings.json\n"
            "  2. Start claude-code and write some code\n"
            "  3. Commit and push. The pre-push hook writes the session evidence to disk\n"
            "\n"
            "Learn more: https://docs.quillbeam.dev/ai-sessions\n");
  EXPECT_TRUE(trace::hooks::IsInstalled(repo / ".git", false));
  EXPECT_TRUE(fs::exists(repo / ".git/quillbeam-trace/initialized"));
  EXPECT_NE(ReadText(repo / ".claude/settings.json").find("quillbeam trace hook claude"),
            std::string::npos);

  // From a sub-folder the paths to add are the sub-folder's.
  fs::create_directories(repo / "src/deep");
  // A second init over a finished one must succeed too. The folder is two levels down, so each
  // path starts with ../../. Cursor is given first but printed second: the order shown does not
  // follow the command line.
  Ran again = Quillbeam(repo / "src/deep", {"trace", "init", "--local", "--cursor", "--claude"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_NE(again.out.find("       git add ../../.quillbeam.yml ../../.claude/settings.json "
                           "../../.cursor/hooks.json\n"),
            std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("  2. Start claude-code or cursor and write some code\n"),
            std::string::npos);

  // Uninstall asked with a whole word does nothing; -y takes it all back.
  Ran no = Quillbeam(repo, {"trace", "uninstall"}, "yes\n");
  EXPECT_EQ(no.code, 0) << no.err;
  EXPECT_EQ(no.out,
            "This will remove trace git hooks and configuration. Are you sure?\n"
            "Please confirm to continue y/N\n");
  EXPECT_TRUE(trace::hooks::IsInstalled(repo / ".git", false));
  Ran yes = Quillbeam(repo, {"trace", "uninstall", "-y"});
  ASSERT_EQ(yes.code, 0) << yes.err;
  // Init ran twice before this. Had the second run mistaken the managed hook for the user's own,
  // the wrong text would come back here.
  EXPECT_EQ(ReadText(repo / ".git/hooks/pre-push"), foreign);
  // There was no commit-msg hook before init, so undoing it means removing the file.
  EXPECT_FALSE(fs::exists(repo / ".git/hooks/commit-msg"));
  EXPECT_FALSE(fs::exists(repo / ".git/quillbeam-trace"));
  // The assistants' files keep no trace hook.
  EXPECT_EQ(ReadText(repo / ".claude/settings.json").find("quillbeam trace hook"),
            std::string::npos);
  EXPECT_EQ(ReadText(repo / ".cursor/hooks.json").find("quillbeam trace hook"), std::string::npos);
  EXPECT_NE(yes.err.find("trace uninstalled"), std::string::npos) << yes.err;
}

TEST_F(TraceInitE2ETest, TracePathOutsideTheRepositoryIsRefusedBeforeAnythingIsWritten) {
  fs::path repo = InitRepo("repo");
  fs::create_directories(root() / "elsewhere");
  // The link lies in the work tree but leads out of it, so a check on the path text alone would
  // accept out-link/t.
  fs::create_symlink(root() / "elsewhere", repo / "out-link");
  auto before = Tree(repo);
  // "." and ".git" are refused because the folder must lie strictly inside the work tree or the
  // git directory, not be one of them. a/../../x goes down one level and up two, and so ends
  // beside the repository.
  for (const std::string& value :
       {std::string("../x"), (root() / "elsewhere").string(), std::string("out-link/t"),
        std::string("."), std::string(".git"), std::string("a/../../x")}) {
    SCOPED_TRACE(value);
    Ran r = Quillbeam(repo, {"trace", "init", "--local", "--trace-path", value});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("--trace-path \"" + value +
                         "\" is outside the repository: use a folder inside the work tree or the "
                         "git directory"),
              std::string::npos)
        << r.err;
    // Checked inside the loop, so a value that did write something is named by the trace.
    EXPECT_EQ(Tree(repo), before);
  }
  // Looks at the link's target directly, as a folder created through out-link would appear here.
  EXPECT_TRUE(fs::is_empty(root() / "elsewhere"));

  Ran ok = Quillbeam(repo, {"trace", "init", "--local", "--trace-path", ".trace"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ReadText(repo / ".quillbeam.yml").find("tracePath: .trace\n"), std::string::npos);
  // The pattern * also matches the .gitignore itself, so git reports nothing at all in the folder.
  // The status call below confirms it, with every untracked file asked for.
  EXPECT_EQ(ReadText(repo / ".trace/.gitignore"), "*\n");
  EXPECT_TRUE(fs::exists(repo / ".trace/initialized"));
  EXPECT_NE(ok.out.find("written to .trace/local-sessions on each push"), std::string::npos);
  EXPECT_EQ(Git(repo, {"status", "--porcelain", "--untracked-files=all", ".trace"}), "");
}

TEST_F(TraceInitE2ETest, TheOnlyAssistantFailingPutsItsFilesBack) {
  fs::path repo = InitRepo("repo");
  // Text that is not valid JSON makes the Claude Code install fail, and with no assistant flag
  // that is the only assistant tried.
  WriteText(repo / ".claude/settings.json", "{ broken json");
  WriteText(repo / ".quillbeam.yml", "projectName: app\n");
  auto before = Tree(repo);
  Ran r = Quillbeam(repo, {"trace", "init", "--local"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("no harness hooks could be installed, so no sessions would be recorded"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("could not install harness hooks"), std::string::npos) << r.err;
  // The settings file was already there, so this also shows that init gave up before adding its
  // own keys to it.
  EXPECT_EQ(Tree(repo), before);

  // With a second assistant, the broken one is passed over and put back.
  Ran two = Quillbeam(repo, {"trace", "init", "--local", "--claude", "--cursor"});
  // One working assistant is enough for exit code 0; the summary then lists cursor alone.
  ASSERT_EQ(two.code, 0) << two.err;
  EXPECT_EQ(ReadText(repo / ".claude/settings.json"), "{ broken json");
  EXPECT_NE(two.out.find("  harnesses     cursor\n"), std::string::npos) << two.out;
}

TEST_F(TraceInitE2ETest, AFailedMarkerWriteRemovesTheNewSettingsFile) {
  fs::path repo = InitRepo("repo");
  // A folder where the marker file goes.
  fs::create_directories(repo / ".git/quillbeam-trace/initialized");
  Ran r = Quillbeam(repo, {"trace", "init", "--local"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("mark trace initialized: "), std::string::npos) << r.err;
  // Neither file existed before, so putting them back means deleting them, and the .claude folder
  // made for the run goes as well.
  EXPECT_FALSE(fs::exists(repo / ".quillbeam.yml"));
  EXPECT_FALSE(fs::exists(repo / ".claude"));
}

TEST_F(TraceInitE2ETest, BadSettingsFiles) {
  fs::path repo = InitRepo("repo");
  WriteText(repo / ".quillbeam.yml", "traceStorage: ELSEWHERE\n");
  // The stored value is rejected before any identity is resolved, so this case needs no login and
  // no fake platform.
  Ran cp = Quillbeam(repo, {"trace", "init", "--project", "p"});
  EXPECT_EQ(cp.code, 1);
  EXPECT_NE(cp.err.find("existing .quillbeam.yml: unknown traceStorage \"ELSEWHERE\""),
            std::string::npos)
      << cp.err;
  // The same file is accepted in local mode, because the unknown value is about to be replaced by
  // LOCAL.
  Ran local = Quillbeam(repo, {"trace", "init", "--local"});
  ASSERT_EQ(local.code, 0) << local.err;
  EXPECT_EQ(ReadText(repo / ".quillbeam.yml"), "traceStorage: LOCAL\n");

  fs::path broken = InitRepo("broken");
  WriteText(broken / ".quillbeam.yml", "projectName: [unclosed\n");
  // Text that does not parse is different from an unknown value: local mode refuses it as well,
  // leaves the file as it was and installs no git hooks.
  Ran b = Quillbeam(broken, {"trace", "init", "--local"});
  EXPECT_EQ(b.code, 1);
  EXPECT_EQ(ReadText(broken / ".quillbeam.yml"), "projectName: [unclosed\n");
  EXPECT_FALSE(trace::hooks::IsInstalled(broken / ".git", false));

  // The folder that holds the test repositories is not a repository itself.
  Ran outside = Quillbeam(root(), {"trace", "init", "--local"});
  EXPECT_EQ(outside.code, 1);
  EXPECT_NE(outside.err.find("not a git repository (or any parent up to root)"), std::string::npos);
}

// On a terminal without an assistant flag the question is asked; leaving it
// changes nothing and ends successfully.
TEST_F(TraceInitE2ETest, LeavingTheAssistantQuestionChangesNothing) {
  fs::path repo = InitRepo("repo");
  auto before = Tree(repo);
  SetEnv("QUILLBEAM_ACCESSIBLE", "1");
  SetEnv("TERM", "xterm");
  // The input is Ctrl-D, which a terminal turns into end of input: the user leaves without
  // answering.
  Ran r = OnTerminal(repo, {"trace", "init", "--local"}, "\x04");
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Harnesses to trace in this repository"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("aborted, nothing was changed"), std::string::npos) << r.out;
  EXPECT_EQ(Tree(repo), before);

  SetEnv("QUILLBEAM_NO_PROMPT", "FALSE");  // counts as set: no question
  // No input is supplied, so the run has to finish on the default assistant without waiting for an
  // answer.
  Ran quiet = OnTerminal(repo, {"trace", "init", "--local"}, "");
  EXPECT_EQ(quiet.code, 0) << quiet.out;
  EXPECT_EQ(quiet.out.find("Harnesses to trace"), std::string::npos) << quiet.out;
}

// A new user of the control plane on a terminal in accessible mode: their
// only organisation is taken, they pick "+ Create a new project…" by its
// number and type a name, which becomes the project the workflow lands in.
TEST_F(TraceInitE2ETest, NewProjectOnATerminalAgainstTheControlPlane) {
  auto p = harness::FakePlatform::Start({.admin = fakecp::AdminOptions{}});
  ASSERT_TRUE(p) << p.error().Message();
  {
    // The lock lasts for this block only, because the fake platform needs the same model while the
    // command runs.
    std::lock_guard l(p->model->mu);
    fakecp::FakeOrg* org = p->model->OrgByName("demo-org");
    ASSERT_TRUE(org);
    grpc::Status failure;
    // Creating a workflow in "api" gives the organization one existing project. The list then has
    // api as entry 1 and the create entry as 2, which is why the typed answer below starts with 2.
    ASSERT_TRUE(p->model->FindOrCreateWorkflow(org->item.id(), "build", "api", "", "", &failure));
  }
  SetEnv("QUILLBEAM_CONTROL_PLANE_API", p->cp->Address());
  SetEnv("QUILLBEAM_ARTIFACT_CAS_API", p->cas->Address());
  SetEnv("QUILLBEAM_API_INSECURE", "true");
  // A person who logged in: their token is in their settings, not in the
  // environment (which would make it a pipeline's).
  fs::create_directories(root() / "cfg/quillbeam");
  WriteText(root() / "cfg/quillbeam/config.toml",
            "[auth]\ntoken = \"" + fakecp::MintUserToken("u-1") + "\"\n");
  SetEnv("QUILLBEAM_ACCESSIBLE", "1");
  SetEnv("TERM", "xterm");
  fs::path repo = InitRepo("repo");

  // The first line picks the create entry and the second is the name. "My Team App" is lower-cased
  // and its spaces become dashes, giving my-team-app. --claude skips the assistant question, so no
  // third answer is needed.
  Ran r = OnTerminal(repo, {"trace", "init", "--claude"}, "2\nMy Team App\n");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("Select or create a Quillbeam project"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2. + Create a new project\u2026"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Name for the new project"), std::string::npos) << r.out;
  EXPECT_NE(ReadText(repo / ".quillbeam.yml").find("my-team-app"), std::string::npos)
      << ReadText(repo / ".quillbeam.yml");
  std::lock_guard l(p->model->mu);
  fakecp::FakeOrg* org = p->model->OrgByName("demo-org");
  ASSERT_TRUE(org);
  // No --workflow was given, so the default name is expected, under the new project and not under
  // api.
  EXPECT_TRUE(p->model->Workflow(org->item.id(), "ai-coding-session", "my-team-app")) << r.out;
}

TEST_F(TraceInitE2ETest, CoreHooksPathFolders) {
  struct Case {
    std::string name, hooks_path;
    bool husky;
    std::string want_err;  // empty: initialised
  } cases[] = {
      {"husky", ".husky/_", true, ""},
      {"tracked", ".githooks", false, "git tracks the files in it"},
      {"company", "", false, "it lies outside the repository"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path repo = InitRepo(c.name);
    std::string hooks_path =
        c.hooks_path.empty() ? (root() / "company-hooks").string() : c.hooks_path;
    fs::path dir = c.hooks_path.empty() ? fs::path(hooks_path) : repo / hooks_path;
    if (c.husky) {
      // Ignoring everything keeps the folder's files untracked, which sets it apart from the
      // tracked case.
      WriteText(dir / ".gitignore", "*\n");
    } else if (!c.hooks_path.empty()) {
      WriteText(dir / "pre-push", "#!/bin/sh\nexit 0\n");
      // Without the commit the hook would be merely present in the folder; the refusal depends on
      // git tracking it.
      CommitAll(repo, "hooks");
    }
    Git(repo, {"config", "core.hooksPath", hooks_path});
    Ran r = Quillbeam(repo, {"trace", "init", "--local"});
    if (c.want_err.empty()) {
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_NE(r.out.find("Congratulations"), std::string::npos) << r.out;
      EXPECT_TRUE(trace::hooks::IsInstalled(repo / ".git", false));
      // The hooks must land in the folder git really runs them from, and not in .git/hooks, where
      // git would pass them by.
      EXPECT_TRUE(fs::exists(dir / "pre-push"));
      EXPECT_FALSE(fs::exists(repo / ".git/hooks/pre-push"));
      continue;
    }
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out.find("Congratulations"), std::string::npos) << r.out;
    EXPECT_NE(
        r.err.find("git runs this repository's hooks from " + dir.string() +
                   " (core.hooksPath), where quillbeam does not install its hooks: " + c.want_err),
        std::string::npos)
        << r.err;
    // The refusal also gives a shell line for the hook, so users can add the call to their own
    // hooks by hand. The path lookup in it comes from FindQuillbeam, so this expectation follows
    // any change made there.
    EXPECT_NE(r.err.find("commit-msg: " + trace::hooks::FindQuillbeam() +
                         "; if [ -n \"$qb\" ]; then \"$qb\" trace hook git commit-msg \"$@\"; fi"),
              std::string::npos)
        << r.err;
    // A refused folder must not lead to hooks being put in the default one instead.
    EXPECT_FALSE(fs::exists(repo / ".git/hooks/commit-msg"));
  }
}

TEST_F(TraceInitE2ETest, GitDirAndWorkTreeFromTheEnvironment) {
  fs::path git_dir = root() / "dots.git";
  fs::path work = root() / "work";
  fs::create_directories(work);
  Git(root(), {"init", "-q", "--bare", git_dir.string()});
  // The work folder has no .git of its own, so init and the later git calls find the repository
  // through these two variables alone.
  SetEnv("GIT_DIR", git_dir.string());
  SetEnv("GIT_WORK_TREE", work.string());
  Ran r = Quillbeam(work, {"trace", "init", "--local"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(trace::hooks::IsInstalled(git_dir, false));
  EXPECT_TRUE(fs::exists(work / ".quillbeam.yml"));
  EXPECT_TRUE(fs::exists(git_dir / "quillbeam-trace/initialized"));
  // git runs the hooks with GIT_DIR set: a commit there gets its record.
  WriteText(work / "a.txt", "a\n");
  Git(work, {"add", "a.txt"});
  Git(work, {"commit", "-q", "-m", "a"});
  // Reads the store directly: the one commit made above must have left exactly one record, which
  // shows that the installed hooks ran.
  auto records = trace::state::NewRepoStore(git_dir, work).LoadAllCommitRecords();
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 1u);
  // GIT_DIR naming nothing is no repository.
  SetEnv("GIT_DIR", (root() / "missing.git").string());
  Ran missing = Quillbeam(work, {"trace", "init", "--local"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("not a git repository"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace qb::tracecmd::init
