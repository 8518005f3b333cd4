// What the store's tests share: a private folder, file helpers, and a git
// directory made without git.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "trace/state/store.h"

namespace qb::trace::state::testing {

namespace fs = std::filesystem;

inline void WriteText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string ReadText(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

inline int ModeOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("qb-trace-test");
    ASSERT_TRUE(dir) << dir.error().Message();
    temp_.emplace(std::move(*dir));
    root_ = fs::canonical(temp_->path());
  }
  // A work tree with a ".git" folder, which is all the discovery needs.
  fs::path MakeRepo(const std::string& name) {
    fs::path r = root_ / name;
    fs::create_directories(r / ".git");
    return r;
  }
  const fs::path& root() const { return root_; }

 private:
  std::optional<base::TempDir> temp_;
  fs::path root_;
};

// A repository with its store.
class StoreFixture : public TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    repo_ = MakeRepo("repo");
    store_.emplace(NewRepoStore(repo_ / ".git", repo_));
  }
  fs::path repo_;
  std::optional<Store> store_;
};

}  // namespace qb::trace::state::testing
