// HEAD's log read from its loose object against `git log` itself.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <functional>

#include "trace/git/client.h"
#include "trace/git/parse.h"
#include "trace/git/repo_files.h"
#include "trace/git/repo_fixture_test.h"

namespace qb::trace::git {
namespace {

using testing::WriteText;

struct LogCase {
  std::string name;
  std::function<fs::path(const fs::path&)> make;  // gives the work tree to read
  bool loose;                                     // the object answers, not git
  std::vector<std::pair<std::string, std::string>> env = {};
};

class HeadLogTest : public testing::GitFixture {
 protected:
  // git's own answer, byte for byte.
  std::string GitLog(const fs::path& root) {
    base::ProcessOptions po{.argv = {"git", "log", "-1", "--format=%H%n%P%n%B", "HEAD"},
                            .cwd = root.string()};
    auto r = base::RunProcess(po);
    EXPECT_TRUE(r && r->exit_code == 0);
    return r ? r->stdout_text : "";
  }
  // A commit object git would not write itself, made HEAD.
  void CommitObject(const fs::path& r, const std::string& headers, const std::string& message) {
    std::string tree = Git(r, {"rev-parse", "HEAD^{tree}"});
    std::string body = "tree " + tree + "\nparent " + Git(r, {"rev-parse", "HEAD"}) + "\n" +
                       headers + "author A <a@e> 1700000000 +0000\n" +
                       "committer C <c@e> 1700000000 +0000\n\n" + message;
    std::string id = Git(r, {"hash-object", "-t", "commit", "-w", "--stdin"}, body);
    Git(r, {"update-ref", "HEAD", id});
  }
};

TEST_F(HeadLogTest, LooseCommitAgreesWithGitLogOrIsLeftToIt) {
  const LogCase kCases[] = {
      {"a root commit",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         return r;
       },
       true},
      {"a message of several lines, spaces and UTF-8",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         Commit(r, {{"a", "2\n"}}, "  caf\xc3\xa9 \xe2\x9c\x93\n\nbody  \n\tline\n\n");
         return r;
       },
       true},
      {"a merge",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         Git(r, {"checkout", "-q", "-b", "side"});
         Commit(r, {{"b", "1\n"}}, "side");
         Git(r, {"checkout", "-q", "main"});
         Commit(r, {{"c", "1\n"}}, "main");
         Git(r, {"merge", "-q", "--no-ff", "-m", "merge side", "side"});
         return r;
       },
       true},
      {"an empty message",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         Git(r, {"commit", "-q", "--allow-empty", "--allow-empty-message", "-m", ""});
         return r;
       },
       true},
      {"a commit hook's index variable",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         return r;
       },
       true,
       {{"GIT_INDEX_FILE", ".git/index"}}},
      {"a linked worktree",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         fs::path wt = r.parent_path() / (r.filename().string() + "-wt");
         Git(r, {"worktree", "add", "-q", "-b", "other", wt.string()});
         Commit(wt, {{"b", "1\n"}}, "in the worktree");
         return wt;
       },
       true},
      {"a detached HEAD",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         Commit(r, {{"a", "2\n"}}, "two");
         Git(r, {"checkout", "-q", "--detach", "HEAD~1"});
         return r;
       },
       true},
      {"a packed commit",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         Git(r, {"gc", "-q"});
         return r;
       },
       false},
      {"a signed commit",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         CommitObject(r, "gpgsig -----BEGIN PGP SIGNATURE-----\n x\n -----END PGP SIGNATURE-----\n",
                      "signed\n");
         return r;
       },
       false},
      {"an encoding header",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         CommitObject(r, "encoding ISO-8859-1\n", "caf\xe9\n");
         return r;
       },
       false},
      {"a parent line below the author",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         CommitObject(r, "x-note 1\nparent " + std::string(40, 'a') + "\n", "odd\n");
         return r;
       },
       false},
      {"an output encoding in the repository's settings",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "caf\xc3\xa9");
         Git(r, {"config", "i18n.logOutputEncoding", "ISO-8859-1"});
         return r;
       },
       false},
      {"an output encoding in the user's settings",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "caf\xc3\xa9");
         WriteText(global_config(), "[i18n]\n\tlogOutputEncoding = ISO-8859-1\n");
         return r;
       },
       false},
      {"an output encoding passed by the environment",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "caf\xc3\xa9");
         return r;
       },
       false,
       {{"GIT_CONFIG_PARAMETERS", "'i18n.logoutputencoding'='ISO-8859-1'"}}},
      {"a shallow history",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         Commit(r, {{"a", "2\n"}}, "two");
         WriteText(r / ".git/shallow", Git(r, {"rev-parse", "HEAD"}) + "\n");
         return r;
       },
       false},
      {"grafts",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         Commit(r, {{"a", "2\n"}}, "two");
         WriteText(r / ".git/info/grafts", Git(r, {"rev-parse", "HEAD"}) + "\n");
         return r;
       },
       false},
      {"a repository named by the environment",
       [&](const fs::path& r) {
         Commit(r, {{"a", "1\n"}}, "one");
         return r;
       },
       false,
       {{"GIT_DIR", "/nonexistent"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::path root = c.make(Init("l" + std::to_string(&c - kCases)));
    std::string git = GitLog(root);
    std::optional<std::string> loose;
    {
      for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
      loose = ReadHeadCommitLog(root.string());
      for (const auto& [k, v] : c.env) unsetenv(k.c_str());
    }
    ASSERT_EQ(loose.has_value(), c.loose);
    if (loose) {
      EXPECT_EQ(*loose, git);
    }
    // The client gives what git gave either way, and no paths for a root
    // commit or a merge.
    ExecClient client;
    auto info = client.CommitHeadInfo(root.string());
    auto with_paths = client.CommitHeadWithPaths(root.string());
    auto want = ParseHeadRecord(git);
    ASSERT_TRUE(info && with_paths && want);
    EXPECT_EQ(info->sha, want->sha);
    EXPECT_EQ(info->parents, want->parents);
    EXPECT_EQ(info->message, want->message);
    EXPECT_EQ(with_paths->info.sha, want->sha);
    EXPECT_EQ(with_paths->info.message, want->message);
    if (want->parents.size() != 1) {
      EXPECT_TRUE(with_paths->paths.empty());
    }
  }
  fs::path unborn = Init("unborn");
  EXPECT_FALSE(ReadHeadCommitLog(unborn.string()));
}

TEST(LooseCommitReaders, CommitLogText) {
  const std::string id(40, 'c'), tree = "tree " + std::string(40, '1') + "\n",
                                 p1 = "parent " + std::string(40, '2') + "\n",
                                 p2 = "parent " + std::string(40, '3') + "\n",
                                 who = "author A <a@e> 1 +0000\ncommitter C <c@e> 1 +0000\n";
  auto object = [](const std::string& body) {
    return "commit " + std::to_string(body.size()) + std::string(1, '\0') + body;
  };
  struct Case {
    std::string name;
    std::string object;
    std::optional<std::string> want;
  } kCases[] = {
      {"root", object(tree + who + "\nmsg\n"), id + "\n\nmsg\n\n"},
      {"two parents", object(tree + p1 + p2 + who + "\nm"),
       id + "\n" + std::string(40, '2') + " " + std::string(40, '3') + "\nm\n"},
      {"no other headers", object(tree + p1 + "\nm"), id + "\n" + std::string(40, '2') + "\nm\n"},
      {"an empty message", object(tree + who + "\n"), id + "\n\n\n"},
      {"no empty line", object(tree + who), std::nullopt},
      {"a size that is not the body's", "commit 3" + std::string(1, '\0') + tree, std::nullopt},
      {"a size with a leading zero", "commit 0" + object(tree + who + "\nm").substr(7),
       std::nullopt},
      {"no header", tree + who + "\nm", std::nullopt},
      {"a blob", "blob 1" + std::string(1, '\0') + "x", std::nullopt},
      {"a NUL in the message", object(tree + who + "\na" + std::string(1, '\0') + "b"),
       std::nullopt},
      {"no tree", object(p1 + who + "\nm"), std::nullopt},
      {"a tree id in capitals", object("tree " + std::string(40, 'A') + "\n" + who + "\nm"),
       std::nullopt},
      {"a short parent id", object(tree + "parent 123\n" + who + "\nm"), std::nullopt},
      {"a parent twice", object(tree + p1 + p1 + who + "\nm"), std::nullopt},
      {"a parent further down", object(tree + who + p1 + "\nm"), std::nullopt},
      {"an encoding", object(tree + who + "encoding ISO-8859-1\n\nm"), std::nullopt},
      {"a signature", object(tree + who + "gpgsig x\n y\n\nm"), std::nullopt},
      {"a SHA-256 signature", object(tree + who + "gpgsig-sha256 x\n\nm"), std::nullopt},
      {"a merged tag", object(tree + p1 + p2 + who + "mergetag object x\n\nm"), std::nullopt},
      {"another header", object(tree + who + "x-note y\n z\n\nm\n"), id + "\n\nm\n\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommitLogText(id, c.object), c.want);
  }
  EXPECT_FALSE(CommitLogText("HEAD", object(tree + who + "\nm")));
}

TEST(LooseCommitReaders, InflateLooseObject) {
  const std::string text = "commit 5" + std::string(1, '\0') + "hello" + std::string(9000, 'x');
  std::string packed(compressBound(uLong(text.size())), '\0');
  uLongf n = uLongf(packed.size());
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &n,
                     reinterpret_cast<const Bytef*>(text.data()), uLong(text.size())),
            Z_OK);
  packed.resize(n);
  struct Case {
    std::string name;
    std::string file;
    size_t limit;
    std::optional<std::string> want;
  } kCases[] = {
      {"whole", packed, 1 << 20, text},
      {"exactly at the limit", packed, text.size(), text},
      {"past the limit", packed, text.size() - 1, std::nullopt},
      {"cut short", packed.substr(0, packed.size() - 3), 1 << 20, std::nullopt},
      {"bytes after the stream", packed + "x", 1 << 20, std::nullopt},
      {"not zlib", "commit 5", 1 << 20, std::nullopt},
      {"empty", "", 1 << 20, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InflateLooseObject(c.file, c.limit), c.want);
  }
}

}  // namespace
}  // namespace qb::trace::git
