#include "trace/adapters/codex/rollout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/fixture_test.h"

namespace qb::trace::adapters::codex {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

std::string RolloutHeader(const std::string& id) {
  return R"({"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{"id":")" + id +
         R"(","cli_version":"0.9"}})"
         "\n";
}

class CodexCopy : public testing::AdapterFixture {
 protected:
  void SetUp() override {
    AdapterFixture::SetUp();
    codex_home_.emplace("CODEX_HOME", (root() / "codex").string());
  }
  void TearDown() override {
    codex_home_.reset();
    AdapterFixture::TearDown();
  }
  fs::path sessions() { return root() / "codex" / "sessions"; }
  fs::path copy(const std::string& id) {
    return state::RawSessionPath(store().RawSessionDir(), id);
  }
  base::Status Copy(const std::string& id, const std::string& path = "") {
    return codex_.CopySessionData(store(), {.session_id = id, .transcript_path = path});
  }
  bool TempLeft() {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(store().RawSessionDir(), ec)) {
      if (e.path().filename().string().starts_with(".codex-session-")) return true;
    }
    return false;
  }
  Adapter codex_;
  std::optional<testing::ScopedEnv> codex_home_;
};

TEST_F(CodexCopy, FindsTheRolloutAndCopiesItWhole) {
  std::string body = RolloutHeader("s1") + R"({"type":"event_msg","payload":{}})"
                                           "\n";
  WriteText(sessions() / "2026" / "01" / "rollout-2026-01-01-s1.jsonl", body);
  WriteText(sessions() / "2026" / "02" / "rollout-2026-02-01-s1.jsonl",
            RolloutHeader("s1") + "later\n");
  ASSERT_TRUE(Copy("s1"));
  EXPECT_EQ(ReadText(copy("s1")), body);
  EXPECT_EQ(testing::ModeOf(copy("s1")), 0600);
  EXPECT_FALSE(TempLeft());

  WriteText(root() / "codex" / "archived_sessions" / "x" / "rollout-s2.jsonl", RolloutHeader("s2"));
  ASSERT_TRUE(Copy("s2"));
  EXPECT_EQ(ReadText(copy("s2")), RolloutHeader("s2"));

  // A transcript path that no longer exists falls back to the search.
  ASSERT_TRUE(Copy("s1", (sessions() / "gone-s1.jsonl").string()));
  // No rollout at all copies nothing and succeeds.
  ASSERT_TRUE(Copy("nothing"));
  EXPECT_FALSE(fs::exists(copy("nothing")));
}

TEST_F(CodexCopy, RefusesWhatIsNotThisSessionsRollout) {
  fs::create_directories(sessions());
  WriteText(root() / "outside" / "rollout-s1.jsonl", RolloutHeader("s1"));
  fs::create_symlink(root() / "outside" / "rollout-s1.jsonl", sessions() / "link-s1.jsonl");
  WriteText(sessions() / "other-s3.jsonl", RolloutHeader("someone-else"));
  std::string huge = std::string(20 << 20, 'x') + "\n";
  WriteText(sessions() / "huge-s4.jsonl", huge);
  WriteText(sessions() / "empty-s5.jsonl", "");
  ASSERT_EQ(::mkfifo((sessions() / "fifo-s6.jsonl").c_str(), 0600), 0);
  struct Case {
    std::string id, path, error;
  } cases[] = {
      {"a/b", "", "copy Codex session: invalid session"},
      {"..", "", "copy Codex session: invalid session"},
      {"s1", "relative/rollout-s1.jsonl", "copy Codex session: transcript path must be absolute"},
      {"s1", (root() / "outside" / "rollout-s1.jsonl").string(),
       "copy Codex session: transcript outside Codex storage"},
      {"s1", (sessions() / "link-s1.jsonl").string(),
       "copy Codex session: transcript outside Codex storage"},
      {"s3", "", "copy Codex session: rollout session ID mismatch"},
      {"s4", "", "copy Codex session: missing rollout header"},
      {"s5", "", "copy Codex session: missing rollout header"},
      {"s6", (sessions() / "fifo-s6.jsonl").string(),
       "copy Codex session: transcript is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.path);
    auto r = Copy(c.id, c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_FALSE(TempLeft());
  }
}

TEST_F(CodexCopy, TheFirstCopySavesTheStorageRootForLaterCopies) {
  WriteText(sessions() / "rollout-s1.jsonl", RolloutHeader("s1"));
  // Without a session record nothing is saved.
  ASSERT_TRUE(Copy("s1"));
  ASSERT_TRUE(store().SaveSessionRecord({.session_id = "s1", .active = true, .started_at = "t"}));
  ASSERT_TRUE(Copy("s1"));
  auto rec = store().LoadSessionRecord("s1");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->codex_storage_root, fs::canonical(root() / "codex").string());
  codex_home_.reset();
  testing::ScopedEnv other("CODEX_HOME", (root() / "elsewhere").string());
  WriteText(sessions() / "rollout-s1.jsonl", RolloutHeader("s1") + "more\n");
  ASSERT_TRUE(Copy("s1"));
  EXPECT_EQ(ReadText(copy("s1")), RolloutHeader("s1") + "more\n");
}

TEST(CodexStorage, InsideStorage) {
  std::vector<fs::path> folders = {"/nonexistent-q/sessions", "/nonexistent-q/archived_sessions"};
  EXPECT_TRUE(InsideStorage("/nonexistent-q/sessions/a/b.jsonl", folders));
  EXPECT_TRUE(InsideStorage("/nonexistent-q/archived_sessions/b.jsonl", folders));
  EXPECT_FALSE(InsideStorage("/nonexistent-q/sessions", folders));
  EXPECT_FALSE(InsideStorage("/nonexistent-q/sessions/../x.jsonl", folders));
  EXPECT_FALSE(InsideStorage("/tmp/x.jsonl", folders));
}

}  // namespace
}  // namespace qb::trace::adapters::codex
