#include "trace/state/fsio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "trace/state/fixture_test.h"

namespace qb::trace::state {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::ReadText;
using testing::WriteText;

class WholeFileWriteTest : public testing::TempFolder {
 protected:
  // The names in `dir` beside the target: none of the writer's temporaries
  // may stay behind on any way out.
  std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The exchanging writer leaves what the renaming one leaves, whatever
// stands at the target's name.
TEST_F(WholeFileWriteTest, ExchangeEndsAsTheRename) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& target)> before;
    bool ok;
    std::string content;  // of the target afterwards ("" when not a file)
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, true, "new"},
      {"file", [](const fs::path& t) { WriteText(t, "old content, longer"); }, true, "new"},
      {"empty file", [](const fs::path& t) { WriteText(t, ""); }, true, "new"},
      {"link to a file",
       [](const fs::path& t) {
         WriteText(t.parent_path() / "elsewhere", "kept");
         fs::create_symlink("elsewhere", t);
       },
       true, "new"},
      {"empty folder", [](const fs::path& t) { fs::create_directory(t); }, false, ""},
      {"folder with a file", [](const fs::path& t) { WriteText(t / "inside", "kept"); }, false, ""},
  };
  using Writer = base::Status (*)(const fs::path&, std::string_view);
  const std::vector<std::pair<std::string, Writer>> writers = {{"rename", &WriteAtomic},
                                                               {"exchange", &WriteAtomicUnflushed}};
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> names;
    for (const auto& [writer_name, write] : writers) {
      SCOPED_TRACE(c.name + ", " + writer_name);
      fs::path dir = root() / (c.name + " " + writer_name);
      fs::create_directories(dir);
      fs::path target = dir / "t.json";
      c.before(target);
      base::Status s = write(target, "new");
      EXPECT_EQ(bool(s), c.ok) << (s ? "" : s.error().Message());
      if (c.ok) {
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(ReadText(target), c.content);
        EXPECT_EQ(ModeOf(target), 0600);
      } else {
        EXPECT_TRUE(fs::is_directory(target));
      }
      if (fs::exists(dir / "elsewhere")) {
        EXPECT_EQ(ReadText(dir / "elsewhere"), "kept");
      }
      if (fs::exists(target / "inside")) {
        EXPECT_EQ(ReadText(target / "inside"), "kept");
      }
      names.push_back(Names(dir));
    }
    EXPECT_EQ(names[0], names[1]) << c.name;
  }
}

class WorkTreeFoldersTest : public testing::TempFolder {};

TEST_F(WorkTreeFoldersTest, LinksOutOfTheWorkTreeAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& repo)> setup;
    std::string target;   // below the repository
    std::string refused;  // the link named, below the repository; empty: allowed
  } cases[] = {
      {"plain folders", [](const fs::path& r) { fs::create_directories(r / ".claude"); },
       ".claude/settings.json", ""},
      {"missing folders", [](const fs::path&) {}, ".opencode/plugins/x.ts", ""},
      {"link inside",
       [](const fs::path& r) {
         fs::create_directories(r / "shared");
         fs::create_symlink("shared", r / ".claude");
       },
       ".claude/settings.json", ""},
      {"link to the root itself", [](const fs::path& r) { fs::create_symlink(".", r / ".claude"); },
       ".claude/settings.json", ""},
      {"the file itself a link",
       [](const fs::path& r) {
         fs::create_directories(r / ".claude");
         fs::create_symlink("/etc/passwd", r / ".claude/settings.json");
       },
       ".claude/settings.json", ""},
      {"link out",
       [](const fs::path& r) {
         fs::create_directories(r.parent_path() / "victim");
         fs::create_symlink("../victim", r / ".claude");
       },
       ".claude/settings.json", ".claude"},
      {"absolute link out", [](const fs::path& r) { fs::create_symlink("/tmp", r / ".codex"); },
       ".codex/hooks.json", ".codex"},
      {"dangling link", [](const fs::path& r) { fs::create_symlink("../nowhere", r / ".claude"); },
       ".claude/settings.json", ".claude"},
      {"deeper link out",
       [](const fs::path& r) {
         fs::create_directories(r / ".opencode");
         fs::create_symlink("/", r / ".opencode/plugins");
       },
       ".opencode/plugins/quillbeam-trace.ts", ".opencode/plugins"},
      {"inside, then out",
       [](const fs::path& r) {
         fs::create_directories(r / "a");
         fs::create_symlink("a", r / ".github");
         fs::create_symlink("../..", r / "a/hooks");
       },
       ".github/hooks/quillbeam-trace.json", ".github/hooks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path repo = MakeRepo(c.name);
    c.setup(repo);
    auto st = CheckFoldersInWorkTree(repo, repo / c.target);
    if (c.refused.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), (repo / c.refused).string() +
                                        " is a link that leads out of the work tree " +
                                        repo.string());
  }
  EXPECT_FALSE(CheckFoldersInWorkTree(root() / "repo", root() / "elsewhere/x"));
}

class MakeDirsTest : public testing::TempFolder {};

// Folders already in place and folders still to make end alike; a link or
// a file among `sub`'s elements is refused whether or not the rest exists,
// while a link in `base` is followed.
TEST_F(MakeDirsTest, LinksAndFilesBelowTheBaseAreRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& base)> setup;
    std::string refused;  // the element named in the error; empty: made
  } cases[] = {
      {"all in place", [](const fs::path& b) { fs::create_directories(b / "a/b/c"); }, ""},
      {"the last one missing", [](const fs::path& b) { fs::create_directories(b / "a/b"); }, ""},
      {"none there", [](const fs::path&) {}, ""},
      {"a link in the middle",
       [](const fs::path& b) {
         fs::create_directories(b / "real/c");
         fs::create_directories(b / "a");
         fs::create_symlink("../real", b / "a/b");
       },
       "a/b"},
      {"the last one a link",
       [](const fs::path& b) {
         fs::create_directories(b / "a/b");
         fs::create_directories(b / "real");
         fs::create_symlink("../../real", b / "a/b/c");
       },
       "a/b/c"},
      {"a file in the middle",
       [](const fs::path& b) {
         fs::create_directories(b / "a");
         WriteText(b / "a/b", "x");
       },
       "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path base = root() / c.name / "base";
    fs::create_directories(base);
    c.setup(base);
    // The base itself reached through a link is followed.
    fs::path via = root() / c.name / "via";
    fs::create_directory_symlink("base", via);
    for (const fs::path& b : {base, via}) {
      base::Status made = MakeDirs(b, "a/b/c", 0755);
      if (c.refused.empty()) {
        EXPECT_TRUE(made) << made.error().Message();
        EXPECT_TRUE(fs::is_directory(base / "a/b/c"));
        EXPECT_FALSE(fs::is_symlink(base / "a/b/c"));
      } else {
        ASSERT_FALSE(made);
        EXPECT_NE(made.error().Message().find((b / c.refused).string()), std::string::npos)
            << made.error().Message();
      }
    }
  }
}

}  // namespace
}  // namespace qb::trace::state
