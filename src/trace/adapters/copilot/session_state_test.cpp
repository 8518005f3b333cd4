#include "trace/adapters/copilot/session_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/fixture_test.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::copilot {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;
using testing::ScopedEnv;
using testing::WriteText;

const std::string kLog = R"({"type":"session.start","data":{"sessionId":"s1"}})"
                         "\n"
                         R"({"type":"user.message","data":{"content":"hi"}})"
                         "\n";

class CopilotCopy : public testing::AdapterFixture {
 protected:
  void SetUp() override {
    AdapterFixture::SetUp();
    env_.emplace("COPILOT_HOME", (root() / "c").string());
  }
  void TearDown() override {
    env_.reset();
    AdapterFixture::TearDown();
  }
  fs::path state_root() { return root() / "c" / "session-state"; }
  fs::path raw() { return state::RawSessionPath(store().RawSessionDir(), "s1"); }
  base::Status Copy(const std::string& id, const std::string& transcript = "") {
    return copilot_.CopySessionData(store(), {.session_id = id, .transcript_path = transcript});
  }
  Adapter copilot_;
  std::optional<ScopedEnv> env_;
};

TEST_F(CopilotCopy, HomesAndPaths) {
  EXPECT_EQ(SessionStateRoot(), (root() / "c" / "session-state").string());
  {
    ScopedEnv unset("COPILOT_HOME", "");
    EXPECT_EQ(SessionStateRoot(), (home() / ".copilot" / "session-state").string());
  }
  EXPECT_TRUE(Within("/a/b", "/a"));
  EXPECT_FALSE(Within("/a", "/a"));
  EXPECT_FALSE(Within("/a/../b", "/a"));
  EXPECT_FALSE(Within("/ab", "/a"));
}

TEST_F(CopilotCopy, CopiesAndSavesTheRootOnce) {
  ASSERT_TRUE(store().SaveSessionRecord({.session_id = "s1", .active = true}));
  ASSERT_TRUE(Copy("s1"));  // no log yet
  EXPECT_FALSE(fs::exists(raw()));
  WriteText(state_root() / "s1" / "events.jsonl", "");
  ASSERT_TRUE(Copy("s1"));  // empty log
  EXPECT_FALSE(fs::exists(raw()));
  WriteText(state_root() / "s1" / "events.jsonl", kLog);
  ASSERT_TRUE(Copy("s1"));
  EXPECT_EQ(ReadText(raw()), kLog);
  auto rec = store().LoadSessionRecord("s1");
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->copilot_storage_root, fs::canonical(state_root()).string());
  // A later process with another home still reads the saved root.
  ScopedEnv other("COPILOT_HOME", (root() / "elsewhere").string());
  WriteText(state_root() / "s1" / "events.jsonl", kLog + kLog);
  ASSERT_TRUE(Copy("s1"));
  EXPECT_EQ(ReadText(raw()), kLog + kLog);
  for (const auto& e : fs::directory_iterator(store().RawSessionDir()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".copilot-session-"));
}

TEST_F(CopilotCopy, WithoutRecordNoRootIsSaved) {
  WriteText(state_root() / "s1" / "events.jsonl", kLog);
  ASSERT_TRUE(Copy("s1"));
  EXPECT_EQ(ReadText(raw()), kLog);
  EXPECT_FALSE(store().SessionRecordExists("s1"));
}

TEST_F(CopilotCopy, Refusals) {
  WriteText(root() / "outside.jsonl", kLog);
  fs::create_directories(state_root() / "s1");
  fs::create_symlink(root() / "outside.jsonl", state_root() / "s1" / "events.jsonl");
  WriteText(state_root() / "s2" / "events.jsonl",
            R"({"type":"session.start","data":{"sessionId":"other"}})"
            "\n");
  WriteText(state_root() / "s3" / "events.jsonl", "not json\n");
  fs::create_directories(state_root() / "s4");
  ASSERT_EQ(::mkfifo((state_root() / "s4" / "events.jsonl").c_str(), 0600), 0);
  struct Case {
    std::string id, transcript, message;
  } cases[] = {
      {"", "", "copy Copilot session: invalid session"},
      {".", "", "copy Copilot session: invalid session"},
      {"..", "", "copy Copilot session: invalid session"},
      {"a/b", "", "copy Copilot session: invalid session"},
      {"s1", "rel/events.jsonl", "copy Copilot session: transcript path must be absolute"},
      {"s1", (root() / "outside.jsonl").string(),
       "copy Copilot session: transcript outside Copilot session storage"},
      {"s1", "", "copy Copilot session: transcript outside Copilot session storage"},
      {"s2", "", "copy Copilot session: session ID mismatch"},
      {"s3", "", "copy Copilot session: session ID mismatch"},
      {"s4", "", "copy Copilot session: transcript is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.transcript);
    auto s = Copy(c.id, c.transcript);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.message);
  }
  EXPECT_FALSE(fs::exists(raw()));
}

}  // namespace
}  // namespace qb::trace::adapters::copilot
