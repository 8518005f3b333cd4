/*
 * Checks the settings reader against git itself. One table test runs FindSetting over small texts
 * and compares each answer with what `git config --file` prints; the other builds a repository and
 * a home folder for each row, asks SettingPlainlyUnset and has git confirm the answers that are
 * true. Both run git through GitReads, which folds the exit code and the output into one string.
 * The reader takes HOME and git's own variables from the process, so the fixture clears these
 * before a test and restores them after it, and the rows set what they need in between.
 */
#include "trace/git/config_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <functional>

#include "base/files.h"
#include "base/process.h"
#include "trace/git/repo_fixture_test.h"

// The fixture has to find variables by prefix, which getenv cannot do, so it walks this array.
extern char** environ;

namespace qb::trace::git {
namespace {

namespace fs = std::filesystem;

using testing::WriteText;

// What git itself reads of core.hooksPath: "absent", "error" or the value.
std::string GitReads(std::vector<std::string> args, const fs::path& cwd) {
  args.insert(args.begin(), "git");
  auto r = base::RunProcess({.argv = args, .cwd = cwd.string()});
  EXPECT_TRUE(r);
  // `git config --get` exits with 1 for a key that is not set and with a higher code for a text it
  // cannot parse, which is what separates "absent" from "error" in the comparisons below.
  if (!r || r->exit_code > 1) return "error";
  if (r->exit_code == 1) return "absent";
  std::string out = r->stdout_text;
  // git ends the printed value with one line break. One is removed and no more, so an empty value
  // comes back as "" and stays distinct from "absent".
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// Folds the reader's answer into one string a table row can hold: "doubt" for no answer, "(no
// value)" for a key without "=", and "" for an empty value. Includes follow in the order found, so
// an include of `other` before `hooksPath = /x` gives "/x +include:other".
std::string SettingSays(const std::optional<SettingInText>& s) {
  if (!s) return "doubt";
  std::string out = !s->found ? "absent" : s->value ? *s->value : "(no value)";
  for (const std::string& inc : s->includes) out += " +include:" + inc;
  return out;
}

// Gives each test a temporary folder and an environment without the settings of the person who
// runs it. A test may set any GIT_ variable, HOME or XDG_CONFIG_HOME, as TearDown drops them all
// before it restores the saved ones.
class ConfigFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-git-config");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
    tmp_ = fs::canonical(dir_->path());
    // The process's own settings variables are put back after each test.
    for (char** e = environ; *e; ++e) {
      std::string v(*e);
      if (v.starts_with("GIT_") || v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME="))
        saved_.push_back(v);
    }
    // A second loop, because unsetenv moves the entries of environ: unsetting during the walk
    // above would skip the entry that slides into the freed place.
    for (const std::string& v : saved_) unsetenv(v.substr(0, v.find('=')).c_str());
    // HOME must be set and not empty, or SettingPlainlyUnset answers false for that reason alone.
    setenv("HOME", (tmp_ / "home").c_str(), 1);
    // With no user's settings file git has no identity to commit with, so it comes from the
    // environment. TearDown removes these again by their GIT_ prefix.
    for (const char* v : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) setenv(v, "T", 1);
    for (const char* v : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) setenv(v, "t@example.com", 1);
  }
  void TearDown() override {
    // The loop has no step of its own: after unsetenv the next entry stands where `e` points, so
    // `e` moves on past kept entries only.
    for (char** e = environ; *e;) {
      std::string v(*e);
      if (v.starts_with("GIT_") || v.starts_with("HOME=") || v.starts_with("XDG_CONFIG_HOME=")) {
        unsetenv(v.substr(0, v.find('=')).c_str());
      } else {
        ++e;
      }
    }
    for (const std::string& v : saved_) {
      // Splits at the first "=", since a value may hold more of them: "GIT_X=a=b" goes back as
      // GIT_X with the value "a=b".
      size_t eq = v.find('=');
      setenv(v.substr(0, eq).c_str(), v.substr(eq + 1).c_str(), 1);
    }
  }

  std::optional<base::TempDir> dir_;
  fs::path tmp_;
  // Whole "NAME=value" entries, as copies, since the strings environ points to may not outlive the
  // changes made to it.
  std::vector<std::string> saved_;
};

TEST_F(ConfigFilesTest, SettingTextReadsAsGitReadsIt) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // "doubt", "absent", "(no value)" or the value
  } cases[] = {
      {"no text", "", "absent"},
      {"the usual form", "[core]\n\tbare = false\n\thooksPath = /x\n", "/x"},
      {"names in any case, no last line break", "[Core]\n\tHOOKSPATH=/x", "/x"},
      {"the last line wins, an empty value too", "[core]\nhooksPath = /a\nhooksPath =\n", ""},
      {"a subsection, old and new forms",
       "[core \"sub\"]\nhooksPath = /x\n[core.other]\nhooksPath = /y\n", "absent"},
      {"the distribution's system file",
       "[credential \"https://source.example.com\"]\n\thelper = gcloud.sh\n[filter \"lfs\"]\n"
       "\tclean = git-lfs clean -- %f\n\trequired = true\n",
       "absent"},
      {"a key after the header, a comment after the value", "[core] hooksPath = /x ; note\n", "/x"},
      {"quotes keep spaces and comment marks", "[core]\nhooksPath = \"/a # b\"  c # d\n",
       "/a # b  c"},
      {"escapes", "[core]\nhooksPath = /a\\\\b\\\"c\\td\n", "/a\\b\"c\td"},
      {"a value continued on the next line", "[core]\nhooksPath = /a\\\n/b\n", "/a/b"},
      {"a header hidden in a continued value", "[alias]\n\tx = !echo \\\n[core] hooksPath = /x\n",
       "absent"},
      {"a byte order mark", "\xEF\xBB\xBF[core]\nhooksPath = /x\n", "/x"},
      {"CRLF line ends", "[core]\r\nhooksPath = /x\r\n", "/x"},
      {"comments", "[core]\n# hooksPath = /x\n; hooksPath = /y\n", "absent"},
      {"another section's key of that name", "[core]\nhooksPath = /x\n[user]\nhooksPath = /y\n",
       "/x"},
      {"similar names", "[core]\nhooks-path = /x\nhooksPathx = /y\n", "absent"},
      {"a key without a value", "[core]\n\thooksPath\n", "(no value)"},
      {"an include", "[include]\n\tpath = other\n[core]\nhooksPath = /x\n", "/x +include:other"},
      {"a conditional include", "[includeIf \"gitdir:/w/\"]\n\tpath = ~/work.inc\n",
       "absent +include:~/work.inc"},
      {"an include without a path", "[include]\n\tpath\n", "doubt"},
      {"an unknown escape", "[core]\nhooksPath = a\\q\n", "doubt"},
      {"an open header", "[core\nhooksPath = /x\n", "doubt"},
      {"an open subsection", "[core \"x]\nhooksPath = /x\n", "doubt"},
      {"an open quote", "[core]\nhooksPath = \"/x\n", "doubt"},
      {"a key before any section", "hooksPath = /x\n", "doubt"},
      {"a key that is no name", "[core]\n1key = x\n", "doubt"},
      {"a key followed by neither a value nor a line end", "[core]\nhooksPath /x\n", "doubt"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Section and key are passed in lower case: FindSetting lowers the names it reads but compares
    // them with these arguments as given, so "hooksPath" would match no line.
    auto got = FindSetting(c.text, "core", "hookspath");
    EXPECT_EQ(SettingSays(got), c.want);
    // Where the reader answers, git answers the same; where git refuses the
    // text, the reader does not answer.
    fs::path file = tmp_ / ("config" + std::to_string(n++));
    WriteText(file, c.text);
    std::string git =
        GitReads({"config", "--file", file.string(), "--get", "core.hookspath"}, tmp_);
    // The rule runs one way: where git refuses, the reader must doubt, but the reader may doubt
    // where git answers. An include without a path is such a case, as git does not follow includes
    // when it is given a single file.
    if (git == "error") {
      EXPECT_EQ(SettingSays(got), "doubt");
    } else if (got) {
      // git prints an empty line for a key without a value, so that form is compared as "" here,
      // although the table tells it apart as "(no value)". Includes are left out because git's
      // output does not name them.
      EXPECT_EQ(got->found ? got->value.value_or("") : "absent", git);
    }
  }
}

// Each row changes files or variables and states the expected answer. False does not mean that the
// key is set: rows such as the empty XDG_CONFIG_HOME or the unreadable file expect it only because
// the reader cannot tell.
TEST_F(ConfigFilesTest, UnsetOnlyWhereNoFileOfGitOrLibgit2SetsIt) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& repo, const fs::path& home)> setup;
    bool unset;
    // Asks from a linked work tree, whose own git folder lies below the common one.
    bool linked = false;
  } cases[] = {
      {"no file sets it", [](const fs::path&, const fs::path&) {}, true},
      {"files that set other keys",
       [](const fs::path& repo, const fs::path& home) {
         WriteText(home / ".gitconfig", "[core \"x\"]\n\thooksPath = /g\n[user]\n\tname = U\n");
         // Appending keeps the settings that `git init` wrote, so the reader also has to get
         // through those.
         std::ofstream(repo / ".git/config", std::ios::app) << "[alias]\n\tst = status\n";
       },
       true},
      {"an empty value",
       [](const fs::path& repo, const fs::path&) {
         std::ofstream(repo / ".git/config", std::ios::app) << "[core]\n\thooksPath =\n";
       },
       true},
      {"the user's file",
       [](const fs::path&, const fs::path& home) {
         WriteText(home / ".gitconfig", "[core]\n\thooksPath = /g\n");
       },
       false},
      {"the user's file in the XDG folder",
       [](const fs::path&, const fs::path& home) {
         WriteText(home / ".config/git/config", "[core]\n\thooksPath = /x\n");
       },
       false},
      {"the folder XDG_CONFIG_HOME names",
       [this](const fs::path&, const fs::path&) {
         WriteText(tmp_ / "xdg/git/config", "[core]\n\thooksPath = /moved\n");
         setenv("XDG_CONFIG_HOME", (tmp_ / "xdg").c_str(), 1);
       },
       false},
      {"the file GIT_CONFIG_GLOBAL names",
       [this](const fs::path&, const fs::path&) {
         WriteText(tmp_ / "global", "[core]\n\thooksPath = /named\n");
         setenv("GIT_CONFIG_GLOBAL", (tmp_ / "global").c_str(), 1);
       },
       false},
      {"the user's file in HOME, which libgit2 reads beside GIT_CONFIG_GLOBAL",
       [](const fs::path&, const fs::path& home) {
         WriteText(home / ".gitconfig", "[core]\n\thooksPath = /g\n");
         // git itself would find nothing here. The answer is still false because FilesOfEither
         // adds HOME's .gitconfig whatever the variables name.
         setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
         setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
       },
       false},
      {"an empty GIT_CONFIG_GLOBAL and no system file",
       [](const fs::path&, const fs::path&) {
         setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
         setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
       },
       true},
      {"the repository's file",
       [](const fs::path& repo, const fs::path&) {
         std::ofstream(repo / ".git/config", std::ios::app) << "[core]\n\thooksPath = .hooks\n";
       },
       false},
      {"a linked work tree's main repository file",
       [](const fs::path& repo, const fs::path&) {
         std::ofstream(repo / ".git/config", std::ios::app) << "[core]\n\thooksPath = /l\n";
       },
       false, true},
      {"a linked work tree of a plain repository", [](const fs::path&, const fs::path&) {}, true,
       true},
      {"a key without a value",
       [](const fs::path& repo, const fs::path&) {
         std::ofstream(repo / ".git/config", std::ios::app) << "[core]\n\thooksPath\n";
       },
       false},
      {"an included file that sets other keys",
       [](const fs::path& repo, const fs::path& home) {
         WriteText(home / "more", "[user]\n\tname = U\n");
         std::ofstream(repo / ".git/config", std::ios::app)
             << "[include]\n\tpath = " << (home / "more").string() << "\n";
       },
       true},
      {"a file included from the user's file that sets it",
       [](const fs::path&, const fs::path& home) {
         // A relative path starts at the folder of the file that names it, and "~/" at HOME. The
         // chain is .gitconfig at depth 0, conf/more at 1 and deeper at 2, where the key is set.
         WriteText(home / ".gitconfig", "[include]\n\tpath = conf/more\n");
         WriteText(home / "conf/more", "[include]\n\tpath = ~/deeper\n");
         WriteText(home / "deeper", "[core]\n\thooksPath = /deep\n");
       },
       false},
      {"a conditional include that would set it elsewhere",
       [](const fs::path&, const fs::path& home) {
         WriteText(home / ".gitconfig", "[includeIf \"gitdir:/nowhere/\"]\n\tpath = ~/work\n");
         WriteText(home / "work", "[core]\n\thooksPath = /work\n");
       },
       false},
      {"an include of a missing file",
       [](const fs::path&, const fs::path& home) {
         WriteText(home / ".gitconfig", "[include]\n\tpath = ~/gone\n");
       },
       true},
      {"includes that include each other",
       [](const fs::path&, const fs::path& home) {
         // Each reading queues the file again one level deeper, from depth 0 to 10, where the
         // depth limit ends the loop with false. The queue holds about a dozen entries by then,
         // well under its limit of 64.
         WriteText(home / ".gitconfig", "[include]\n\tpath = ~/.gitconfig\n");
       },
       false},
      {"an include of another user's home",
       [](const fs::path&, const fs::path& home) {
         WriteText(home / ".gitconfig", "[include]\n\tpath = ~root/x\n");
       },
       false},
      {"a work tree's own settings",
       [](const fs::path& repo, const fs::path&) { WriteText(repo / ".git/config.worktree", ""); },
       false},
      {"the key in the environment",
       [](const fs::path&, const fs::path&) {
         setenv("GIT_CONFIG_COUNT", "1", 1);
         // The entry is lowered before the search, so "git_config_key_0=core.hookspath" contains
         // the name asked for. In the next row "core.editor" contains neither that name nor
         // "include", and the files decide.
         setenv("GIT_CONFIG_KEY_0", "core.hooksPath", 1);
         setenv("GIT_CONFIG_VALUE_0", "/e", 1);
       },
       false},
      {"another key in the environment",
       [](const fs::path&, const fs::path&) {
         setenv("GIT_CONFIG_COUNT", "1", 1);
         setenv("GIT_CONFIG_KEY_0", "core.editor", 1);
         setenv("GIT_CONFIG_VALUE_0", "vi", 1);
       },
       true},
      {"an empty XDG_CONFIG_HOME",
       [](const fs::path&, const fs::path&) { setenv("XDG_CONFIG_HOME", "", 1); }, false},
      {"a user's file that cannot be read",
       [](const fs::path&, const fs::path& home) { fs::create_directories(home / ".gitconfig"); },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own home and repository, so no settings file of one row reaches the next.
    // `n` goes up on the second of the two lines to give both the same number.
    fs::path home = tmp_ / ("home" + std::to_string(n));
    fs::path repo = tmp_ / ("repo" + std::to_string(n++));
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    fs::create_directories(repo);
    ASSERT_NE(GitReads({"init", "-q", "-b", "main"}, repo), "error");
    fs::path cwd = repo, git_dir = repo / ".git";
    if (c.linked) {
      // `git worktree add` needs a commit to check out; an empty one is enough.
      ASSERT_NE(GitReads({"commit", "-q", "--allow-empty", "-m", "one"}, repo), "error");
      ASSERT_NE(GitReads({"worktree", "add", "-q", repo.string() + "-wt"}, repo), "error");
      cwd = repo.string() + "-wt";
      // git names the administrative folder after the last part of the work tree's path: for repo9
      // that is .git/worktrees/repo9-wt.
      git_dir = repo / ".git/worktrees" / (repo.filename().string() + "-wt");
    }
    // Runs after `git init`, as rows append to the repository's config, and after HOME is set, as
    // rows may change variables.
    c.setup(repo, home);
    const bool unset = SettingPlainlyUnset(git_dir, repo / ".git", "core", "hookspath");
    EXPECT_EQ(unset, c.unset);
    // git agrees with every unset answer.
    if (unset) {
      std::string git = GitReads({"config", "--get", "core.hooksPath"}, cwd);
      // An empty value passes as well: the reader counts `hooksPath =` as unset, and git prints an
      // empty line for it.
      EXPECT_TRUE(git == "absent" || git.empty()) << git;
    }
    // setenv lasts for the whole process, so what a row set would otherwise decide the rows after
    // it. HOME is not in the list because each row sets it anew.
    for (const char* v : {"XDG_CONFIG_HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM",
                          "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"})
      unsetenv(v);
  }
}

}  // namespace
}  // namespace qb::trace::git
