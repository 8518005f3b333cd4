// What the git tests share: private folders, repositories made with git
// under a fixed identity and clock, and the user's configuration kept out.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/process.h"

namespace qb::trace::git::testing {

namespace fs = std::filesystem;

inline void WriteText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class GitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("qb-trace-git-test");
    ASSERT_TRUE(dir) << dir.error().Message();
    temp_.emplace(std::move(*dir));
    root_ = fs::canonical(temp_->path());
    // Neither the machine's nor the user's git configuration may reach the
    // tests; the ones that need a user configuration write this file.
    global_config_ = root_ / "gitconfig";
    WriteText(global_config_, "");
    setenv("GIT_CONFIG_GLOBAL", global_config_.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_AUTHOR_NAME", "A U Thor", 1);
    setenv("GIT_AUTHOR_EMAIL", "author@example.com", 1);
    setenv("GIT_COMMITTER_NAME", "C O Mitter", 1);
    setenv("GIT_COMMITTER_EMAIL", "committer@example.com", 1);
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"}) unsetenv(v);
  }

  // Runs git in `dir`; fails the test on a non-zero exit.
  std::string Git(const fs::path& dir, std::vector<std::string> args,
                  std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), "git");
    base::ProcessOptions po{.argv = args, .stdin_text = input, .cwd = dir.string()};
    auto r = base::RunProcess(po);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return "";
    EXPECT_EQ(r->exit_code, 0) << fmt::format("git {}: {}", fmt::join(args, " "), r->stderr_text);
    std::string out = r->stdout_text;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  fs::path Init(const std::string& name, std::vector<std::string> extra = {}) {
    fs::path r = root_ / name;
    fs::create_directories(r);
    std::vector<std::string> args = {"init", "-q", "-b", "main"};
    args.insert(args.end(), extra.begin(), extra.end());
    Git(r, args);
    return r;
  }

  // Writes the files (empty content removes one), stages all and commits at
  // a clock that moves one minute per commit.
  std::string Commit(const fs::path& repo, const std::map<std::string, std::string>& files,
                     const std::string& message) {
    for (const auto& [path, text] : files) {
      if (text.empty())
        fs::remove(repo / path);
      else
        WriteText(repo / path, text);
    }
    Git(repo, {"add", "-A"});
    ++clock_;
    std::string when = fmt::format("@{} +0200", 1700000000 + clock_ * 60);
    setenv("GIT_AUTHOR_DATE", when.c_str(), 1);
    setenv("GIT_COMMITTER_DATE", when.c_str(), 1);
    Git(repo, {"commit", "-q", "--allow-empty", "-m", message});
    return Git(repo, {"rev-parse", "HEAD"});
  }

  const fs::path& root() const { return root_; }
  const fs::path& global_config() const { return global_config_; }

 private:
  std::optional<base::TempDir> temp_;
  fs::path root_;
  fs::path global_config_;
  int clock_ = 0;
};

}  // namespace qb::trace::git::testing
