/*
 * Runs the settings search, the YAML reading and the git-folder discovery against real files laid
 * out in temporary folders. A test builds a Sandbox, fills it with Write, calls the function under
 * test and compares the answer with paths under the sandbox's resolved root. The table tests make
 * a new sandbox for each case, so no case sees files left by another, and they print the case name
 * on failure. An empty .git folder is enough for the search tests; the merge test also runs the
 * installed git and skips that part without it.
 */
#include "frame/repository_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/process.h"

namespace qb::frame {
namespace {

namespace fs = std::filesystem;

// ASSERT_TRUE needs a function returning void, and it leaves only this helper: after a failed
// write the calling test goes on. Missing parent folders are created first, so a case can name a
// nested path such as "repo/a/.quillbeam.yaml" directly.
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(p, text).has_value()) << p;
}

// A temporary folder seen through its resolved path, so that comparisons
// hold where the system's temporary folder is a symbolic link.
struct Sandbox {
  // Must stay declared before root: members are initialised in declaration order, and root's
  // initialiser reads dir.path().
  base::TempDir dir = std::move(*base::TempDir::Create("qb-repo"));
  fs::path root = fs::canonical(dir.path());
};

TEST(RepositoryConfig, SearchStopsAtTheWorkTreeRoot) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // relative to the sandbox, "repo" is the work tree
    std::string start;
    std::string want;  // relative path of the file found; empty: not found
  } cases[] = {
      {"two folders below the root", {"repo/.quillbeam.yml"}, "repo/a/b", "repo/.quillbeam.yml"},
      {"file above the root is not found", {".quillbeam.yml"}, "repo/a", ""},
      {"nearest file wins",
       {"repo/.quillbeam.yml", "repo/a/.quillbeam.yaml"},
       "repo/a/b",
       "repo/a/.quillbeam.yaml"},
      {".yml preferred over .yaml",
       {"repo/.quillbeam.yaml", "repo/.quillbeam.yml"},
       "repo",
       "repo/.quillbeam.yml"},
      {".yaml alone", {"repo/.quillbeam.yaml"}, "repo/a", "repo/.quillbeam.yaml"},
      {"outside a work tree only the start folder", {"plain/.quillbeam.yml"}, "plain/sub", ""},
      {"outside a work tree the start folder itself",
       {"plain/.quillbeam.yml"},
       "plain",
       "plain/.quillbeam.yml"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    // Discovery checks only that the entry exists and is a folder, so it can stay empty.
    fs::create_directories(sb.root / "repo/.git");
    fs::create_directories(sb.root / "repo/a/b");
    fs::create_directories(sb.root / "plain/sub");
    for (const auto& f : c.files) Write(sb.root / f, "projectName: p\n");
    auto r = LoadQuillbeamYML(sb.root / c.start);
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      // The identity check separates "no settings" from a read or parse failure, which callers
      // must be able to tell apart.
      EXPECT_TRUE(base::Is(r.error(), ErrQuillbeamYMLNotFound())) << c.name;
      EXPECT_EQ(r.error().Message(), ".quillbeam.yml not found");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    // Equality holds because the search resolves its start folder and builds the result from that,
    // just as the sandbox resolves its root.
    EXPECT_EQ(r->path, sb.root / c.want) << c.name;
    EXPECT_EQ(r->config.project_name, "p") << c.name;
  }
}

TEST(RepositoryConfig, Contents) {
  struct Case {
    const char* name;
    std::string text;
    // Compared as a prefix, since the text after it comes from the YAML reading and varies with
    // the fault.
    std::string error;  // empty: parses
    // Fields a case does not name keep their defaults: empty texts and unset flags.
    QuillbeamYML want;
  } cases[] = {
      {"all keys",
       "projectName: proj\nprojectVersion: 1.2\norganization: acme\nworkflowName: wf\n"
       "traceStorage: LOCAL\ntracePath: .traces\ntraceRequired: true\nunknown: [1]\n",
       "",
       {.project_name = "proj",
        .project_version = "1.2",
        .organization = "acme",
        .workflow_name = "wf",
        .trace_storage = "LOCAL",
        .trace_path = ".traces",
        .trace_required = true}},
      {"empty file", "", "", {}},
      {"comments only", "# nothing here\n", "", {}},
      {"both trace keys kept apart",
       "traceRequired: false\nrequireTrace: true\n",
       "",
       {.trace_required = false, .require_trace = true}},
      {"null value leaves the field empty", "projectName:\n", "", {}},
      {"list where a text belongs", "projectName:\n  - a\n", "parse .quillbeam.yml: ", {}},
      {"not a mapping", "- a\n", "parse .quillbeam.yml: ", {}},
      {"broken YAML", "projectName: [a\n", "parse .quillbeam.yml: ", {}},
      {"bad boolean", "traceRequired: maybe\n", "parse .quillbeam.yml: ", {}},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    Write(sb.root / ".quillbeam.yml", c.text);
    auto r = LoadQuillbeamYML(sb.root);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().Message().starts_with(c.error))
          << c.name << ": " << r.error().Message();
      // The payload must survive the wrapping of the error, as it is how a caller learns which
      // file failed.
      auto* file = base::As<QuillbeamYMLFile>(r.error());
      ASSERT_NE(file, nullptr) << c.name;
      EXPECT_EQ(file->path, sb.root / ".quillbeam.yml");
      EXPECT_EQ(LoadProjectFromYML(sb.root), "");
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    const QuillbeamYML& got = r->config;
    EXPECT_EQ(got.project_name, c.want.project_name) << c.name;
    EXPECT_EQ(got.project_version, c.want.project_version) << c.name;
    EXPECT_EQ(got.organization, c.want.organization) << c.name;
    EXPECT_EQ(got.workflow_name, c.want.workflow_name) << c.name;
    EXPECT_EQ(got.trace_storage, c.want.trace_storage) << c.name;
    EXPECT_EQ(got.trace_path, c.want.trace_path) << c.name;
    // Both sides are optionals, so an absent key differs from one set to false.
    EXPECT_EQ(got.trace_required, c.want.trace_required) << c.name;
    EXPECT_EQ(got.require_trace, c.want.require_trace) << c.name;
    EXPECT_EQ(LoadProjectFromYML(sb.root), c.want.project_name);
  }
}

// The last text parsed is kept: a file rewritten between two reads, to the
// same size or to a broken text and back, is parsed anew each time.
TEST(RepositoryConfig, RewrittenFileIsParsedAnew) {
  // The steps share one sandbox, so the path stays the same and only the content changes. The
  // second step repeats the kept text. The third has the same 15 bytes in length but another
  // letter, so a comparison by path or size would wrongly give "a". The fourth fails and leaves
  // the kept text and result alone, so the fifth is answered from the "b" of the third.
  Sandbox sb;
  struct Step {
    const char* text;
    const char* project;  // nullptr: a parse failure
  } steps[] = {
      {"projectName: a\n", "a"},     {"projectName: a\n", "a"}, {"projectName: b\n", "b"},
      {"projectName: [\n", nullptr}, {"projectName: b\n", "b"},
  };
  for (const auto& s : steps) {
    Write(sb.root / ".quillbeam.yml", s.text);
    auto r = LoadQuillbeamYML(sb.root);
    if (!s.project) {
      EXPECT_FALSE(r.has_value()) << s.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << s.text << r.error().Message();
    EXPECT_EQ(r->config.project_name, s.project);
  }
}

TEST(RepositoryConfig, UnreadableFileIsAReadError) {
  Sandbox sb;
  // The entry exists, so the search must report it and not move on to .quillbeam.yaml or a parent
  // folder.
  fs::create_directories(sb.root / ".quillbeam.yml");  // a folder cannot be read as a file
  auto r = LoadQuillbeamYML(sb.root);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("read .quillbeam.yml: ")) << r.error().Message();
  EXPECT_FALSE(base::Is(r.error(), ErrQuillbeamYMLNotFound()));
}

TEST(GitDiscovery, FoldersAndFiles) {
  struct Case {
    const char* name;
    // In a file's content, "@" stands for the sandbox root, which is known only at run time.
    std::string dot_git;  // "dir", "file:<content>", "link:<target>"
    std::string start;
    std::string want_git_dir;  // relative to the sandbox
    std::string want_root;
    std::string error;  // prefix of the failure
  } cases[] = {
      {"git folder from a subfolder", "dir", "wt/a/b", "wt/.git", "wt", ""},
      {"linked work tree, relative gitdir", "file:gitdir: ../main/.git/worktrees/wt\n", "wt/a",
       "main/.git/worktrees/wt", "wt", ""},
      {"linked work tree, absolute gitdir", "file:gitdir: @/main/.git/worktrees/wt", "wt",
       "main/.git/worktrees/wt", "wt", ""},
      {"file without the prefix", "file:  something else \n", "wt", "", "",
       "resolve .git file: unexpected .git file content: something else"},
      {"gitdir that does not exist", "file:gitdir: ../nowhere", "wt", "", "",
       "resolve .git file: gitdir path does not exist: "},
      {"symbolic link is treated as a file", "link:../main/.git", "wt/a", "", "",
       "resolve .git file: read .git file: "},
      {"no git anywhere", "", "wt/a", "", "", "not a git repository (or any parent up to root)"},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    fs::create_directories(sb.root / "wt/a/b");
    // A gitdir target must exist to be accepted. From wt/.git, "../main/.git/worktrees/wt" is
    // joined to wt and cleaned to main/.git/worktrees/wt, this folder.
    fs::create_directories(sb.root / "main/.git/worktrees/wt");
    fs::path dot = sb.root / "wt/.git";
    if (c.dot_git == "dir") {
      fs::create_directories(dot);
    } else if (c.dot_git.starts_with("file:")) {
      std::string content = c.dot_git.substr(5);
      if (auto at = content.find('@'); at != std::string::npos)
        content.replace(at, 1, sb.root.string());
      Write(dot, content);
    } else if (c.dot_git.starts_with("link:")) {
      // A relative link target is resolved from the folder holding the link, so "../main/.git"
      // leads to an existing folder. Discovery does not follow the link when it checks the type,
      // so it tries to read it as a file and fails.
      fs::create_symlink(c.dot_git.substr(5), dot);
    }
    auto r = FindGitDirAndRootFrom(sb.root / c.start);
    if (!c.error.empty()) {
      if (c.dot_git.empty() && r.has_value()) continue;  // the sandbox itself sits in a work tree
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_TRUE(r.error().Message().starts_with(c.error))
          << c.name << ": " << r.error().Message();
      if (c.dot_git.empty()) {
        EXPECT_TRUE(base::Is(r.error(), ErrNotAGitRepository()));
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->git_dir, sb.root / c.want_git_dir) << c.name;
    EXPECT_EQ(r->root, sb.root / c.want_root) << c.name;
  }
}

// The root is the folder holding the .git file, not the repository it points to, so the search
// from wt/sub ends at wt and never looks in main.
TEST(GitDiscovery, LinkedWorkTreeFindsTheRepositorySettings) {
  Sandbox sb;
  fs::create_directories(sb.root / "main/.git/worktrees/wt");
  fs::create_directories(sb.root / "wt/sub");
  Write(sb.root / "wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
  Write(sb.root / "wt/.quillbeam.yml", "organization: acme\n");
  auto r = LoadQuillbeamYML(sb.root / "wt/sub");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->config.organization, "acme");
}

// The working folder belongs to the whole process, so it is put back before any assertion can
// leave the test. The expected root holds while GIT_DIR and GIT_WORK_TREE are unset; with GIT_DIR
// alone the root would be x, the working folder.
TEST(GitDiscovery, FromTheWorkingFolder) {
  Sandbox sb;
  fs::create_directories(sb.root / ".git");
  fs::create_directories(sb.root / "x");
  fs::path old = fs::current_path();
  fs::current_path(sb.root / "x");
  auto r = FindGitDirAndRoot();
  fs::current_path(old);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->root, sb.root);
}

// Runs git in dir with its own identity, signing and branch settings, so commits do not depend on
// the user's configuration and the first branch is called main, as the merge test expects. These
// options must come before the subcommand, hence args are appended last. If git cannot be run, the
// exit code is -1, which fails the callers' checks for 0.
base::ProcessResult Git(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git",
                                   "-C",
                                   dir.string(),
                                   "-c",
                                   "user.name=t",
                                   "-c",
                                   "user.email=t@example.com",
                                   "-c",
                                   "commit.gpgsign=false",
                                   "-c",
                                   "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = base::RunProcess({.argv = argv});
  EXPECT_TRUE(r.has_value());
  return r ? *r : base::ProcessResult{.exit_code = -1};
}

TEST(GitDiscovery, MergeInProgress) {
  // Without a usable git the entry alone decides.
  {
    Sandbox sb;
    fs::create_directories(sb.root / "plain");
    // With no MERGE_HEAD entry the answer is false before git is asked.
    EXPECT_FALSE(IsMergeInProgress(sb.root / "plain"));
    Write(sb.root / "plain/MERGE_HEAD", "0000\n");
    // The folder is no repository, so an installed git exits with neither 0 nor 1 and the entry
    // decides, as it does without git.
    EXPECT_TRUE(IsMergeInProgress(sb.root / "plain"));
  }
  if (base::LookPath("git").empty()) GTEST_SKIP() << "git not installed";
  Sandbox sb;
  fs::path repo = sb.root / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(Git(repo, {"init", "-q"}).exit_code, 0);
  Write(repo / "f", "base\n");
  ASSERT_EQ(Git(repo, {"add", "f"}).exit_code, 0);
  ASSERT_EQ(Git(repo, {"commit", "-q", "-m", "base"}).exit_code, 0);
  ASSERT_EQ(Git(repo, {"checkout", "-q", "-b", "side"}).exit_code, 0);
  // The branches add different files, g and h, on top of the same base, so they diverge yet merge
  // without a conflict.
  Write(repo / "g", "side\n");
  ASSERT_EQ(Git(repo, {"add", "g"}).exit_code, 0);
  ASSERT_EQ(Git(repo, {"commit", "-q", "-m", "side"}).exit_code, 0);
  ASSERT_EQ(Git(repo, {"checkout", "-q", "main"}).exit_code, 0);
  Write(repo / "h", "main\n");
  ASSERT_EQ(Git(repo, {"add", "h"}).exit_code, 0);
  ASSERT_EQ(Git(repo, {"commit", "-q", "-m", "main"}).exit_code, 0);

  auto git = FindGitDirAndRootFrom(repo);
  ASSERT_TRUE(git.has_value());
  EXPECT_FALSE(IsMergeInProgress(git->git_dir));
  // With --no-commit git stops before recording the merge and leaves MERGE_HEAD in place, the
  // state the next check needs.
  ASSERT_EQ(Git(repo, {"merge", "--no-commit", "--no-ff", "-q", "side"}).exit_code, 0);
  EXPECT_TRUE(IsMergeInProgress(git->git_dir));
  // Committing concludes the merge and removes MERGE_HEAD.
  ASSERT_EQ(Git(repo, {"commit", "-q", "-m", "merge"}).exit_code, 0);
  EXPECT_FALSE(IsMergeInProgress(git->git_dir));
}

}  // namespace
}  // namespace qb::frame
