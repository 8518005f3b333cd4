/*
 * Checks the shell reading in two ways: a table of lines with the folders expected from them, and
 * a run of the marked rows through a real bash whose cd and pushd log where they arrive. Both draw
 * on Cases(), so a new row joins the table test at once and the bash test when its flag is set.
 * Smaller tests cover an unknown start folder, the lexer's output and repository names.
 */
#include "tracecmd/hooks/shell_dirs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/process.h"

namespace qb::tracecmd::hooks {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string line;
  std::vector<std::string> want;
  bool bash = false;  // the row's cd/pushd/subshell reading is checked against bash
};

// Rows over the start folder /w/repo with HOME=/home/u.
const std::vector<Case>& Cases() {
  // Rows with variables, clones or the made-up home folder stay unmarked. A marked row may enter
  // only folders that AgreesWithBash creates, since a cd that fails in bash logs nothing and
  // breaks the && chain after it.
  static const std::vector<Case> k = {
      {"cd ../other && git status", {"/w/other"}, true},
      {"(cd sub && make) && cd ../other", {"/w/repo/sub", "/w/other"}, true},
      {"cd sub; cd deeper", {"/w/repo/sub", "/w/repo/sub/deeper"}, true},
      {"pushd sub && pushd ../side", {"/w/repo/sub", "/w/repo/side"}, true},
      {"cd sub && (cd ../side) && cd deeper",
       {"/w/repo/sub", "/w/repo/side", "/w/repo/sub/deeper"},
       true},
      {"cd sub && cd ../sub", {"/w/repo/sub"}, true},
      {"cd $DIR && git -C rel log", {}},
      {"cd \"$DIR\" && git -C /abs log", {"/abs"}},
      {"cd `pwd`", {}},
      {"git -C /abs clone https://h/o/name.git target", {"/abs", "/abs/target"}},
      {"git -C a -C b status", {"/w/repo/a/b"}},
      {"git -c core.x=y -C a status", {"/w/repo/a"}},
      {"git -C", {}},
      {"git clone --depth 1 https://h/o/proj.git", {"/w/repo/proj"}},
      {"git clone --depth=1 https://h/o/proj.git", {"/w/repo/proj"}},
      {"git clone git@h:name", {"/w/repo/name"}},
      {"git clone /src/thing/.git", {"/w/repo/thing"}},
      {"git clone https://h/o/x.git \"$T\"", {}},
      {"git clone -- -weird", {"/w/repo/-weird"}},
      {"gh repo clone owner/name -- --depth 1", {"/w/repo/name"}},
      {"gh repo clone owner/name there", {"/w/repo/there"}},
      {"gh repo clone -u up owner/name", {"/w/repo/name"}},
      {"FOO=1 BAR=2 cd sub", {"/w/repo/sub"}},
      {"cd - && git -C rel status", {}},
      {"cd -P && git -C rel status", {}},
      {"cd", {"/home/u"}},
      {"cd ~/code", {"/home/u/code"}},
      {"cd ~other/code", {"/w/repo/~other/code"}},
      {"echo hi > sub; cd side", {"/w/repo/side"}},
      {"make 2>&1 | tee log; cd side", {"/w/repo/side"}},
      {"cat <<EOF > x\ncd nowhere", {"/w/repo/nowhere"}},
      {"cd sub # cd ignored", {"/w/repo/sub"}},
      {"cd a#b", {"/w/repo/a#b"}},
      {"cd \"with space\"", {"/w/repo/with space"}},
      {"cd with\\ space", {"/w/repo/with space"}},
      {"cd \"a$b\"", {}},
      {"cd 'a$b'", {"/w/repo/a$b"}},
      {"cd \"a\\$b\"", {"/w/repo/a$b"}},
      {"cd sub\\\n/x", {"/w/repo/sub/x"}},
      {"cd 'unclosed", {"/w/repo/unclosed"}},
      {"cd /abs/./x/../y", {"/abs/y"}},
      {"cd $(git rev-parse --show-toplevel)", {}},
      {"cd sub && git -C ../side status && git -C ../side log", {"/w/repo/sub", "/w/repo/side"}},
      {")) cd sub", {"/w/repo/sub"}},
      {"cd \xff", {"/w/repo/\xef\xbf\xbd"}},
  };
  return k;
}

TEST(CommandCheckoutDirsTest, Table) {
  const char* home = getenv("HOME");
  // The setting is process-wide, so it is put back after the loop. An unset HOME comes back as an
  // empty one, which HomeDir reads in the same way.
  std::string saved = home ? home : "";
  setenv("HOME", "/home/u", 1);
  for (const Case& c : Cases()) EXPECT_EQ(CommandCheckoutDirs(c.line, "/w/repo"), c.want) << c.line;
  setenv("HOME", saved.c_str(), 1);
}

TEST(CommandCheckoutDirsTest, UnknownFolderAfterDynamicCd) {
  // An empty start means an unknown folder: ".." resolves to nothing, while an absolute cd makes
  // the following relative one resolvable.
  EXPECT_EQ(CommandCheckoutDirs("cd ..", ""), std::vector<std::string>{});
  EXPECT_EQ(CommandCheckoutDirs("cd /x && cd y", ""), (std::vector<std::string>{"/x", "/x/y"}));
}

TEST(SplitShellCommandsTest, WordsMarkersAndRedirections) {
  auto cmds = SplitShellCommands("a \"$x\" '' 2>&1 >out|b (c)");
  // The five are a, b, "(", c and ")". The first keeps three words: the quoted variable is
  // dynamic, the empty quotes still count, and both redirections vanish with their descriptor and
  // targets.
  ASSERT_EQ(cmds.size(), 5u);
  ASSERT_EQ(cmds[0].words.size(), 3u);
  EXPECT_EQ(cmds[0].words[1], (ShellWord{"$x", true}));
  EXPECT_EQ(cmds[0].words[2], (ShellWord{"", false}));
  EXPECT_EQ(cmds[1].words[0].text, "b");
  EXPECT_EQ(cmds[2].subshell, '(');
  EXPECT_EQ(cmds[3].words[0].text, "c");
  EXPECT_EQ(cmds[4].subshell, ')');
}

TEST(RepositoryDirNameTest, Names) {
  EXPECT_EQ(RepositoryDirName("https://h/o/name.git"), "name");
  EXPECT_EQ(RepositoryDirName("https://h/o/name/"), "name");
  EXPECT_EQ(RepositoryDirName("host:name"), "name");
  EXPECT_EQ(RepositoryDirName("/p/dir/.git"), "dir");
  EXPECT_EQ(RepositoryDirName(".."), "");
}

// The rows marked for bash, run by bash in a sandbox tree whose cd and
// pushd report every folder they enter.
TEST(CommandCheckoutDirsTest, AgreesWithBash) {
  auto dir = base::TempDir::Create("qb-shell-dirs");
  ASSERT_TRUE(dir);
  // Links in the temporary path are resolved first, because the paths bash prints are compared as
  // strings with those built from start.
  fs::path top = fs::canonical(dir->path());
  fs::path start = top / "w/repo";
  for (const char* d : {"w/repo/sub/deeper", "w/repo/side", "w/other"})
    fs::create_directories(top / d);
  fs::path log = top / "entered";
  for (const Case& c : Cases()) {
    if (!c.bash) continue;
    // Each row starts with no log. A row in which bash enters nothing leaves none, and that reads
    // as an empty list below.
    fs::remove(log);
    // The functions shadow the builtins and log only after a successful move; pushd's own listing
    // is silenced. git and make become no-ops that succeed, so && chains go on. Doubled braces are
    // literal braces to fmt, {0} is the log and {1} the row's line.
    std::string script = fmt::format(
        "cd() {{ builtin cd \"$@\" && pwd >> '{0}'; }}; "
        "pushd() {{ builtin pushd \"$@\" > /dev/null && pwd >> '{0}'; }}; "
        "git() {{ :; }}; make() {{ :; }}\n{1}\n",
        log.string(), c.line);
    auto r = base::RunProcess({.argv = {"bash", "-c", script}, .cwd = start.string()});
    ASSERT_TRUE(r) << r.error().Message();
    std::vector<std::string> entered;
    std::set<std::string> seen;
    auto text = base::ReadFile(log);
    std::string all = text ? *text : "";
    size_t p = 0;
    while (p < all.size()) {
      size_t nl = all.find('\n', p);
      std::string line = all.substr(p, nl - p);
      // Repeats are dropped as CommandCheckoutDirs drops them: "cd sub && cd ../sub" enters sub
      // twice but lists it once.
      if (seen.insert(line).second) entered.push_back(line);
      p = nl == std::string::npos ? all.size() : nl + 1;
    }
    std::vector<std::string> want;
    // Computed again from the sandbox's start folder, since the paths in the row itself lie under
    // /w/repo.
    for (const auto& w : CommandCheckoutDirs(c.line, start.string())) want.push_back(w);
    EXPECT_EQ(want, entered) << c.line;
  }
}

}  // namespace
}  // namespace qb::tracecmd::hooks
