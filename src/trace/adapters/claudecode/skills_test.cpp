#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "frame/root.h"

#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/fixture_test.h"

namespace qb::trace::adapters::claudecode {
namespace {

namespace fs = std::filesystem;
using testing::WriteText;

std::string ToolCall(const std::string& id, const std::string& skill, const std::string& ts) {
  return R"({"type":"assistant","timestamp":")" + ts +
         R"(","message":{"content":[{"type":"tool_use","id":")" + id +
         R"(","name":"Skill","input":{"skill":")" + skill +
         R"("}}]}})"
         "\n";
}
std::string Meta(const std::string& extra, const std::string& dir, const std::string& ts) {
  return R"({"type":"user","isMeta":true,"timestamp":")" + ts + "\"," + extra +
         R"(,"message":{"content":[{"type":"text","text":"Base directory for this skill: )" + dir +
         R"(\nrest"}]}})"
         "\n";
}
std::string Command(const std::string& uuid, const std::string& name, const std::string& ts) {
  return R"({"type":"user","uuid":")" + uuid + R"(","timestamp":")" + ts +
         R"(","message":{"content":"<command-name>/)" + name +
         R"(</command-name>"}})"
         "\n";
}

class ClaudeSkills : public testing::AdapterFixture {
 protected:
  Adapter claude_;
};

TEST_F(ClaudeSkills, SessionSkillsByModelUserAndSubagent) {
  fs::path raw = store().RawSessionDir();
  WriteText(
      raw / "s1.jsonl",
      ToolCall("T", "  pdf  ", "2025-03-01T10:00:00.750+01:00") +
          Meta(R"("sourceToolUseID":"T")", "/home/u/.claude/skills/pdf", "2025-03-01T10:00:05Z") +
          Meta(R"("sourceToolUseID":"T")", "/home/u/.claude/skills/pdf", "2025-03-01T10:00:06Z") +
          Command("c1", "review", "2025-03-01T11:00:00Z") +
          Meta(R"("parentUuid":"c1")", "/r/.claude/skills/review", "2025-03-01T11:00:01Z") +
          Meta(R"("sourceToolUseID":"U")", "/x/skills/derived", "2025-03-01T12:00:00Z") +
          Meta(R"("sourceToolUseID":"V")", "", "2025-03-01T12:00:00Z"));
  WriteText(
      raw / "s1" / "subagents" / "agent-a.jsonl",
      ToolCall("S", "pdf", "2025-03-01T08:00:00Z") +
          Meta(R"("sourceToolUseID":"S")", "/home/u/.claude/skills/pdf", "2025-03-01T08:00:01Z"));
  auto r = claude_.SessionSkills({.session_dir = raw.string(), .session_id = "s1"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->uses.size(), 3u);
  const auto& pdf = r->uses[0];
  EXPECT_EQ(pdf.name, "pdf");
  EXPECT_EQ(pdf.dir, "/home/u/.claude/skills/pdf");
  EXPECT_EQ(pdf.by_model, 2);
  EXPECT_EQ(pdf.in_subagents, 1);
  EXPECT_EQ(pdf.first_used_at, "2025-03-01T08:00:00Z");
  EXPECT_EQ(r->uses[1].name, "review");
  EXPECT_EQ(r->uses[1].by_user, 1);
  EXPECT_EQ(r->uses[2].name, "derived");
  EXPECT_TRUE(r->warnings.empty());
}

TEST_F(ClaudeSkills, NewSkillLoadsReadsCompleteLinesOnce) {
  fs::path folder = home() / ".claude" / "projects" / "-w";
  fs::path main = folder / "s1.jsonl";
  std::string first = Meta(R"("sourceToolUseID":"T")", "/sk/a", "2025-01-01T00:00:00Z");
  std::string second = Meta(R"("sourceToolUseID":"U")", "/sk/b", "2025-01-01T00:00:01Z");
  WriteText(main, first + second.substr(0, second.size() - 1));  // last line unfinished
  agent::HookInput in{.session_id = "s1", .cwd = "/w", .transcript_path = main.string()};
  EXPECT_EQ(claude_.NewSkillLoads(store(), in), (std::vector<std::string>{"/sk/a"}));
  EXPECT_TRUE(claude_.NewSkillLoads(store(), in).empty());
  WriteText(main, first + second);
  EXPECT_EQ(claude_.NewSkillLoads(store(), in), (std::vector<std::string>{"/sk/b"}));
  WriteText(main, first);  // replaced by a shorter file: scanned from the start
  EXPECT_EQ(claude_.NewSkillLoads(store(), in), (std::vector<std::string>{"/sk/a"}));
  auto roots = claude_.SkillRoots("/repo");
  EXPECT_EQ(roots.project, (std::vector<std::string>{"/repo"}));
  EXPECT_EQ(roots.user, (std::vector<std::string>{(home() / ".claude" / "skills").string()}));
}

TEST_F(ClaudeSkills, OneHugeLineIsPassedOverOnceWithinTheLineBound) {
  fs::path folder = home() / ".claude" / "projects" / "-w";
  fs::path main = folder / "s1.jsonl";
  WriteText(main, "");
  // 2 GiB of zero bytes and no line break, as `truncate -s 2G` leaves it.
  const int64_t huge = int64_t{2} << 30;
  ASSERT_EQ(::truncate(main.c_str(), huge), 0);
  std::vector<std::string> logged;
  base::Logger before = frame::ProcessLogger();
  frame::ProcessLogger() = base::Logger(
      [&](base::Level, std::string_view l) { logged.emplace_back(l); }, false, base::Level::kDebug);
  agent::HookInput in{.session_id = "s1", .cwd = "/w", .transcript_path = main.string()};
  EXPECT_TRUE(claude_.NewSkillLoads(store(), in).empty());
  // What was passed over is not read again by the next hook.
  auto offsets = store().SkillScanOffsets("s1");
  ASSERT_TRUE(offsets);
  EXPECT_EQ((*offsets)["main"], huge);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("INF skill scan passed over transcript lines longer than the line "
                           "bound"),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[0].find("lines=1 bound_bytes=10485760 scanned_to=2147483648"), std::string::npos)
      << logged[0];
  // The line ends, and the skill load after it is found.
  std::string next = "\n" + Meta(R"("sourceToolUseID":"T")", "/sk/c", "2025-01-01T00:00:00Z");
  {
    std::ofstream out(main, std::ios::app | std::ios::binary);
    out << next;
  }
  EXPECT_EQ(claude_.NewSkillLoads(store(), in), (std::vector<std::string>{"/sk/c"}));
  EXPECT_EQ((*store().SkillScanOffsets("s1"))["main"], huge + static_cast<int64_t>(next.size()));
  frame::ProcessLogger() = before;
}

}  // namespace
}  // namespace qb::trace::adapters::claudecode
