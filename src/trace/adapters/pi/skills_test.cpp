#include <gtest/gtest.h>

#include "trace/adapters/fixture_test.h"
#include "trace/adapters/pi/adapter.h"
#include "trace/adapters/pi/session.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::pi {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::WriteText;

// A session of numbered entries chained one after the other.
class Session {
 public:
  explicit Session(std::string cwd) {
    text_ =
        R"({"type":"session","version":3,"id":"s1","timestamp":"2026-01-01T00:00:00Z","cwd":")" +
        cwd + "\"}\n";
  }
  Session& Message(const std::string& message, const std::string& ts = "2026-01-01T00:00:05Z") {
    std::string id = "e" + std::to_string(++n_);
    std::string parent = n_ == 1 ? "null" : "\"e" + std::to_string(n_ - 1) + "\"";
    text_ += R"({"type":"message","id":")" + id + R"(","parentId":)" + parent +
             R"(,"timestamp":")" + ts + R"(","message":)" + message + "}\n";
    return *this;
  }
  Session& Read(const std::string& call, const std::string& path, const std::string& extra = "") {
    return Message(R"({"role":"assistant","content":[{"type":"toolCall","id":")" + call +
                   R"(","name":"read","arguments":{"path":")" + path + "\"" + extra + "}}]}");
  }
  Session& Result(const std::string& call, const std::string& text, bool error = false) {
    return Message(R"({"role":"toolResult","toolCallId":")" + call +
                   R"(","toolName":"read","isError":)" + (error ? "true" : "false") +
                   R"(,"content":[{"type":"text","text":")" + text + R"("}]})");
  }
  Session& User(const std::string& text) {
    return Message(R"({"role":"user","content":")" + text + "\"}");
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  int n_ = 0;
};

const std::string kFront = "---\\ndescription: reviews code\\n---\\n# Review";

class PiSkills : public testing::AdapterFixture {
 protected:
  std::vector<agent::SkillUse> Uses(const Session& s) {
    WriteText(state::RawSessionPath(store().RawSessionDir(), "s1"), s.text());
    auto r =
        pi_.SessionSkills({.session_dir = store().RawSessionDir().string(), .session_id = "s1"});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->uses : std::vector<agent::SkillUse>{};
  }
  Adapter pi_;
};

TEST_F(PiSkills, ModelReadsAndUserBlocks) {
  const std::string home_skill = (home() / ".pi/agent/skills/review/SKILL.md").string();
  Session s("/w");
  s.Read("c1", "~/.pi/agent/skills/review/SKILL.md").Result("c1", kFront);
  s.Read("c2", home_skill, R"(,"limit":10)").Result("c2", kFront);
  s.Read("c3", home_skill, R"(,"offset":2)").Result("c3", kFront);
  s.Read("c4", "/tmp/x/SKILL.md").Result("c4", kFront);
  s.Read("c5", "/w/.pi/skills/lint/SKILL.md").Result("c5", kFront, true);
  s.User(
      "<skill name=\\\"tmpx\\\" location=\\\"/tmp/x/SKILL.md\\\">\\nbody\\n</skill>\\n\\nplease");
  s.Read("c6", "@.pi/skills/fmt/SKILL.md", R"(,"offset":1)")
      .Result("c6", "---\\r\\nname: formatter\\r\\ndescription: x\\r\\n---\\r\\n");
  s.Read("c7", ".pi/skills/fmt/SKILL.md")
      .Result("c7", "---\\nname: other\\ndescription: y\\n---\\n");
  s.Read("c8", ".pi/skills/nodesc/SKILL.md").Result("c8", "---\\nname: n\\n---\\n");
  auto uses = Uses(s);
  ASSERT_EQ(uses.size(), 3u);
  std::map<std::string, agent::SkillUse> by_dir;
  for (const auto& u : uses) by_dir[u.dir] = u;
  const auto& review = by_dir.at((home() / ".pi/agent/skills/review").string());
  EXPECT_EQ(review.name, "review");
  EXPECT_EQ(review.by_model, 1);
  EXPECT_EQ(by_dir.at("/tmp/x").by_user, 1);
  EXPECT_EQ(by_dir.at("/tmp/x").by_model, 0);
  const auto& fmt_use = by_dir.at("/w/.pi/skills/fmt");
  EXPECT_EQ(fmt_use.name, "formatter");
  EXPECT_EQ(fmt_use.by_model, 2);

  auto bad = pi_.SessionSkills({.session_id = "a/b"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "read Pi skills: invalid session");
}

TEST_F(PiSkills, LiveScansReportEachLoadOnce) {
  fs::path file = root() / "pi-session.jsonl";
  auto loads = [&] {
    return pi_.NewSkillLoads(store(), {.session_id = "s1", .transcript_path = file.string()});
  };
  Session s("/w");
  s.Read("c1", "/w/.pi/skills/a/SKILL.md").Result("c1", kFront);
  WriteText(file, s.text());
  EXPECT_EQ(loads(), std::vector<std::string>{"/w/.pi/skills/a"});
  s.User("no skill here");
  WriteText(file, s.text());
  EXPECT_TRUE(loads().empty());
  EXPECT_EQ(store().SkillScanOffsets("s1")->at("pi-bytes"), int64_t(s.text().size()));
  s.Read("c2", "/w/.pi/skills/b/SKILL.md").Result("c2", kFront);
  std::string cut = s.text().substr(0, s.text().size() - 1);  // last line unfinished
  WriteText(file, cut);
  EXPECT_TRUE(loads().empty());
  WriteText(file, s.text());
  EXPECT_EQ(loads(), std::vector<std::string>{"/w/.pi/skills/b"});
  EXPECT_TRUE(loads().empty());
  // Truncated and rewritten: reported again.
  Session again("/w");
  again.Read("c1", "/w/.pi/skills/a/SKILL.md").Result("c1", kFront);
  WriteText(file, again.text());
  EXPECT_EQ(loads(), std::vector<std::string>{"/w/.pi/skills/a"});
  EXPECT_TRUE(pi_.NewSkillLoads(store(), {.session_id = "s1", .transcript_path = "rel"}).empty());
}

// The live scan reads the file a block at a time without holding a line: a
// marker cut by a block boundary is found, and an endless unfinished line
// (a file without line breaks) is passed in one pass and not counted.
TEST_F(PiSkills, LiveScanOfLongLines) {
  fs::path file = root() / "pi-session.jsonl";
  auto loads = [&] {
    return pi_.NewSkillLoads(store(), {.session_id = "s1", .transcript_path = file.string()});
  };
  Session s("/w");
  s.User("first");
  WriteText(file, s.text());
  EXPECT_TRUE(loads().empty());
  const size_t before = s.text().size();
  auto padded = [&](size_t pad) {
    Session p = s;
    p.User(std::string(pad, 'p'));
    p.Read("c1", "/w/.pi/skills/a/SKILL.md").Result("c1", kFront);
    return p.text();
  };
  const size_t marker_at = padded(1000).find("\"toolName\":\"read\"") - 1000;
  for (size_t cut : {size_t(3), size_t(10)}) {
    // The result line's "toolName":"read" straddles the 64 KiB block edge.
    std::string text = padded(65536 - cut - marker_at);
    ASSERT_EQ(text.find("\"toolName\":\"read\""), 65536 - cut);
    WriteText(file, text);
    (void)store().SetSkillScanOffsets("s1", {{"pi-bytes", int64_t(before)}, {"main", 1}});
    EXPECT_EQ(loads(), std::vector<std::string>{"/w/.pi/skills/a"}) << cut;
  }
  std::string endless = s.text() + std::string(24 << 20, 'x');
  WriteText(file, endless);
  (void)store().SetSkillScanOffsets("s1", {{"pi-bytes", int64_t(before)}, {"main", 1}});
  EXPECT_TRUE(loads().empty());
  EXPECT_EQ(store().SkillScanOffsets("s1")->at("pi-bytes"), int64_t(before));
}

TEST_F(PiSkills, RootsAndAgentFolder) {
  {
    ScopedEnv unset("PI_CODING_AGENT_DIR", "");
    auto r = pi_.SkillRoots("/repo");
    EXPECT_EQ(r.project, std::vector<std::string>{"/repo"});
    EXPECT_EQ(r.user, (std::vector<std::string>{(home() / ".pi/agent/skills").string(),
                                                (home() / ".agents/skills").string()}));
    EXPECT_EQ(r.plugin.size(), 4u);
  }
  ScopedEnv rel("PI_CODING_AGENT_DIR", "agent");
  EXPECT_EQ(pi_.SkillRoots("/repo").user.front(), "/repo/agent/skills");
}

}  // namespace
}  // namespace qb::trace::adapters::pi
