#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "trace/state/fixture_test.h"
#include "trace/state/store.h"

namespace qb::trace::state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WriteText;

const base::TimePoint kNow{std::chrono::seconds(1'800'000'000)};

void Touch(const fs::path& p, base::TimePoint t) {
  struct timespec ts[2];
  auto ns = t.time_since_epoch().count();
  ts[0].tv_sec = ts[1].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class GCTest : public testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    repo_ = MakeRepo("repo");
    store_.emplace(NewRepoStore(repo_ / ".git", repo_));
    store_->SetClock([] { return kNow; });
    ASSERT_TRUE(store_->InitTraceDir());
  }
  // A session with a record started `age` ago, its ledger and record last
  // touched `touched` ago.
  void Session(const std::string& id, std::chrono::hours age, std::chrono::hours touched,
               bool active = false) {
    std::string started = age.count() < 0 ? "not a time" : FormatTimestamp(kNow - age);
    ASSERT_TRUE(
        store_->SaveSessionRecord({.session_id = id, .active = active, .started_at = started}));
    ASSERT_TRUE(store_->RecordLineRanges(id, "f", {{1, 1, ""}}));
    Touch(store_->LedgerPath(id), kNow - touched);
    Touch(Trace() / "sessions" / (SanitizeID(id) + ".json"), kNow - touched);
  }
  bool Alive(const std::string& id) const { return store_->SessionRecordExists(id); }
  fs::path Trace() const { return store_->TraceDir(); }
  fs::path repo_;
  std::optional<Store> store_;
};

constexpr std::chrono::hours kDays(int n) { return std::chrono::hours(24 * n); }

TEST_F(GCTest, Matrix) {
  Session("old", kDays(31), kDays(1));               // stale: start time wins
  Session("young", kDays(29), kDays(29));            // fresh
  Session("old-pushed", kDays(40), kDays(40));       // named by a tracked record only
  Session("old-unpushed", kDays(40), kDays(40));     // protected
  Session("old-joined", kDays(40), kDays(40));       // protected through joined
  Session("old-active", kDays(40), kDays(2), true);  // still written to
  Session("old-active-today", kDays(60), std::chrono::hours(3), true);  // a long-running assistant
  Session("old-active-idle", kDays(40), kDays(31), true);               // abandoned
  Session("no-start", std::chrono::hours(-1), kDays(31));               // aged by its files
  Session("no-start-fresh", std::chrono::hours(-1), kDays(3));
  ASSERT_TRUE(store_->RecordLineRanges("orphan", "f", {{1, 1, ""}}));
  Touch(store_->LedgerPath("orphan"), kNow - kDays(31));

  ASSERT_TRUE(store_->SaveCommitRecord({.sha = "c1",
                                        .message = "m",
                                        .session_ids = {"old-pushed"},
                                        .timestamp = "t",
                                        .tracked = true}));
  ASSERT_TRUE(store_->SaveCommitRecord(
      {.sha = "c2", .message = "m", .session_ids = {"old-unpushed"}, .timestamp = "t"}));
  ASSERT_TRUE(store_->SaveCommitRecord(
      {.sha = "c3", .message = "m", .timestamp = "t", .joined = {{"old-joined", {{"f", {"x"}}}}}}));
  ASSERT_TRUE(store_->SaveCommitRecord(
      {.sha = "gone", .message = "m", .session_ids = {"young"}, .timestamp = "t"}));
  WriteText(Trace() / "commits" / "broken.json", "{\"sha\": ");
  WriteText(Trace() / "commits" / "c9.json", R"({"sha": 5})");
  fs::create_directories(Trace() / "commits" / "dir.json");
  WriteText(root() / "outside.json", R"({"sha":"c1","message":"","timestamp":""})");
  fs::create_symlink(root() / "outside.json", Trace() / "commits" / "link.json");
  WriteText(Trace() / "spec-redactions" / SanitizeID("old") / std::string(64, 'a'), "r");
  WriteText(Trace() / "spec-redactions" / "young" / std::string(64, 'b'), "r");
  WriteText(Trace() / "spec-redactions" / "plain-file", "mine");
  WriteText(Trace() / "skills" / "old" / std::string(32, 'c') / "SKILL.md", "s");
  WriteText(Trace() / "skills" / "young" / "scan.json", "{}");

  std::map<std::string, bool> reachable = {{"c1", true}, {"c2", true},   {"c3", true},
                                           {"c9", true}, {"link", true}, {"gone", false}};
  ASSERT_TRUE(store_->GCOrphans(reachable));

  struct Want {
    const char* id;
    bool alive;
  };
  const Want kWant[] = {{"old", false},
                        {"young", true},
                        {"old-pushed", false},
                        {"old-unpushed", true},
                        {"old-joined", true},
                        {"old-active", true},
                        {"old-active-today", true},
                        {"old-active-idle", false},
                        {"no-start", false},
                        {"no-start-fresh", true}};
  for (const auto& w : kWant) {
    EXPECT_EQ(Alive(w.id), w.alive) << w.id;
    EXPECT_EQ(fs::exists(store_->LedgerPath(w.id)), w.alive) << w.id;
  }
  EXPECT_FALSE(fs::exists(store_->LedgerPath("orphan")));
  for (const char* c : {"c1", "c2", "c3"})
    EXPECT_TRUE(fs::exists(Trace() / "commits" / (std::string(c) + ".json"))) << c;
  for (const char* c : {"gone", "broken", "c9", "link"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(Trace() / "commits" / (std::string(c) + ".json"))))
        << c;
  EXPECT_TRUE(fs::is_directory(Trace() / "commits" / "dir.json"));
  EXPECT_TRUE(fs::exists(root() / "outside.json"));
  EXPECT_FALSE(fs::exists(Trace() / "spec-redactions" / SanitizeID("old")));
  EXPECT_TRUE(fs::exists(Trace() / "spec-redactions" / "young"));
  EXPECT_TRUE(fs::exists(Trace() / "spec-redactions" / "plain-file"));
  EXPECT_FALSE(fs::exists(Trace() / "skills" / "old"));
  EXPECT_TRUE(fs::exists(Trace() / "skills" / "young"));
}

TEST_F(GCTest, EmptyReachableSetChangesNothing) {
  Session("old", kDays(40), kDays(40));
  ASSERT_TRUE(store_->SaveCommitRecord({.sha = "c1", .message = "m", .timestamp = "t"}));
  ASSERT_TRUE(store_->GCOrphans({}));
  EXPECT_TRUE(Alive("old"));
  EXPECT_TRUE(fs::exists(Trace() / "commits" / "c1.json"));
}

}  // namespace
}  // namespace qb::trace::state
