#include <gtest/gtest.h>

#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/fixture_test.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::copilot {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::WriteText;

std::string Skill(const std::string& path, const std::string& trigger, const std::string& ts,
                  const std::string& agent = "") {
  return R"({"type":"skill.invoked","timestamp":")" + ts + "\"" +
         (agent.empty() ? "" : R"(,"agentId":")" + agent + "\"") +
         R"(,"data":{"name":"n","path":")" + path + R"(","trigger":")" + trigger + "\"}}";
}
const std::string kStart = R"({"type":"session.start","data":{"sessionId":"s1"}})";

class CopilotSkills : public testing::AdapterFixture {
 protected:
  void SetUp() override {
    AdapterFixture::SetUp();
    env_.emplace("COPILOT_HOME", (root() / "c").string());
  }
  void TearDown() override {
    env_.reset();
    AdapterFixture::TearDown();
  }
  fs::path live() { return root() / "c" / "session-state" / "s1" / "events.jsonl"; }
  std::vector<std::string> Loads() { return copilot_.NewSkillLoads(store(), {.session_id = "s1"}); }
  base::Result<agent::SkillTracker::SessionSkillsResult> Session(const std::string& body) {
    WriteText(state::RawSessionPath(store().RawSessionDir(), "s1"), body);
    return copilot_.SessionSkills(
        {.session_dir = store().RawSessionDir().string(), .session_id = "s1"});
  }
  Adapter copilot_;
  std::optional<ScopedEnv> env_;
};

TEST_F(CopilotSkills, CountsTimesAndSkips) {
  std::string body = kStart + "\n" +
                     Skill("/s/a/SKILL.md", "user-invoked", "2026-01-02T00:00:00Z") + "\n" +
                     Skill("/s/a/./SKILL.md", "model", "2026-01-01T00:00:00.5Z", "sub") + "\n" +
                     Skill("rel/SKILL.md", "", "2026-01-01T00:00:00Z") + "\n" +
                     Skill("/s/b/README.md", "", "2026-01-01T00:00:00Z") + "\n" +
                     Skill("/s/c/SKILL.md", "", "2026-01-03T00:00:00Z");  // no line feed
  auto r = Session(body);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->uses.size(), 2u);
  const auto& a = r->uses[0];
  EXPECT_EQ(a.dir, "/s/a");
  EXPECT_EQ(a.first_used_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(a.by_user, 1);
  EXPECT_EQ(a.by_model, 1);
  EXPECT_EQ(a.in_subagents, 1);
  EXPECT_EQ(r->uses[1].dir, "/s/c");
  EXPECT_TRUE(r->warnings.empty());

  auto bad = Session(R"({"type":"session.start","data":{"sessionId":"other"}})"
                     "\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "read Copilot skills: session ID mismatch");
  bad = Session("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "read Copilot skills: missing session.start event");
  bad = copilot_.SessionSkills({.session_id = ".."});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "read Copilot skills: invalid session");
}

TEST_F(CopilotSkills, LiveLoadsAreIncrementalAndWaitForCompleteLines) {
  WriteText(live(), kStart + "\n" + Skill("/s/a/SKILL.md", "", "2026-01-01T00:00:00Z") + "\n");
  EXPECT_EQ(Loads(), std::vector<std::string>{"/s/a"});
  EXPECT_TRUE(Loads().empty());
  std::string grown = kStart + "\n" + Skill("/s/a/SKILL.md", "", "2026-01-01T00:00:00Z") + "\n" +
                      Skill("/s/b/SKILL.md", "", "2026-01-01T00:00:01Z");
  WriteText(live(), grown);
  EXPECT_TRUE(Loads().empty());  // its line feed is not written yet
  WriteText(live(), grown + "\n");
  EXPECT_EQ(Loads(), std::vector<std::string>{"/s/b"});
  // A log that shrank is scanned again from its start.
  WriteText(live(), kStart + "\n" + Skill("/s/a/SKILL.md", "", "2026-01-01T00:00:00Z") + "\n");
  EXPECT_EQ(Loads(), std::vector<std::string>{"/s/a"});
  // Another session's log yields nothing.
  WriteText(live(), R"({"type":"session.start","data":{"sessionId":"x"}})"
                    "\n" +
                        Skill("/s/z/SKILL.md", "", "2026-01-01T00:00:00Z") + "\n");
  EXPECT_TRUE(Loads().empty());
}

TEST_F(CopilotSkills, Roots) {
  auto r = copilot_.SkillRoots("/repo");
  EXPECT_EQ(r.project, std::vector<std::string>{"/repo"});
  EXPECT_EQ(r.plugin, std::vector<std::string>{(root() / "c" / "installed-plugins").string()});
  EXPECT_EQ(r.user, (std::vector<std::string>{(root() / "c" / "skills").string(),
                                              (home() / ".agents" / "skills").string()}));
  EXPECT_TRUE(r.organization.empty());
}

}  // namespace
}  // namespace qb::trace::adapters::copilot
