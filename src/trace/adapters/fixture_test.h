// What the adapter tests share: a private folder with a git-style trace
// store, file helpers, and a HOME / CODEX_HOME set for the test's length.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/files.h"
#include "materials/ai/raw_message.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::testing {

namespace fs = std::filesystem;

inline void WriteText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string ReadText(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

// A raw stream of records given as JSON values, or as JSON texts, held as
// the parsers hold them.
inline std::vector<materials::ai::session::RawMessage> Records(
    const std::vector<nlohmann::json>& values) {
  std::vector<materials::ai::session::RawMessage> out;
  for (const auto& v : values) out.emplace_back(base::Json(v));
  return out;
}
inline std::vector<materials::ai::session::RawMessage> RecordsOf(
    const std::vector<std::string>& texts) {
  std::vector<materials::ai::session::RawMessage> out;
  for (const auto& t : texts) out.emplace_back(base::Json::parse(t));
  return out;
}

inline int ModeOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 07777);
}

// Sets an environment variable and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class AdapterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::TempDir::Create("qb-adapter-test");
    ASSERT_TRUE(dir) << dir.error().Message();
    temp_.emplace(std::move(*dir));
    root_ = fs::canonical(temp_->path());
    fs::create_directories(root_ / "repo" / ".git");
    fs::create_directories(root_ / "home");
    home_.emplace("HOME", (root_ / "home").string());
    store_.emplace(root_ / "repo" / ".git", true);
  }
  void TearDown() override {
    store_.reset();
    home_.reset();
  }
  const fs::path& root() const { return root_; }
  fs::path repo() const { return root_ / "repo"; }
  fs::path home() const { return root_ / "home"; }
  state::Store& store() { return *store_; }

 private:
  std::optional<base::TempDir> temp_;
  fs::path root_;
  std::optional<ScopedEnv> home_;
  std::optional<state::Store> store_;
};

}  // namespace qb::trace::adapters::testing
