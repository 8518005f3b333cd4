#include "trace/adapters/codex/skills.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/fixture_test.h"

namespace qb::trace::adapters::codex {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

std::string Line(const std::string& type, Json payload,
                 const std::string& ts = "2026-01-02T03:04:05.5+01:00") {
  return Json{{"timestamp", ts}, {"type", type}, {"payload", std::move(payload)}}.dump() + "\n";
}
std::string SkillsHeader(const std::string& cwd = "") {
  Json p = {{"id", "s1"}};
  if (!cwd.empty()) p["cwd"] = cwd;
  return Line("session_meta", p);
}
std::string UserSkill(const std::string& name, const std::string& path) {
  return Line("response_item", {{"type", "message"},
                                {"role", "user"},
                                {"content",
                                 {{{"type", "input_text"},
                                   {"text", " <skill>\n<name>" + name + "</name>\n<path>" + path +
                                                "</path>\n</skill> "}}}}});
}
std::string Exec(const std::string& id, const std::string& name, Json args) {
  return Line(
      "response_item",
      {{"type", "function_call"}, {"name", name}, {"call_id", id}, {"arguments", args.dump()}});
}
std::string Out(const std::string& id, const std::string& output) {
  return Line("response_item",
              {{"type", "function_call_output"}, {"call_id", id}, {"output", output}});
}
const std::string kFront = "---\nname: lint\ndescription: d\n---\nbody\n";

class CodexSkills : public testing::AdapterFixture {
 protected:
  base::Result<SkillScan> Scan(const std::string& text, int64_t offset = 0, bool inc = false) {
    testing::WriteText(root() / "r.jsonl", text);
    return ScanCodexSkills(root() / "r.jsonl", "s1", offset, inc);
  }
};

TEST_F(CodexSkills, UsesByTheUserAndByTheModel) {
  auto scan =
      Scan(SkillsHeader() + UserSkill("review", "~/.codex/skills/review/SKILL.md") +
           UserSkill("", "/x/SKILL.md") + UserSkill("bad", "/x/README.md") +
           Exec("c1", "exec_command",
                {{"cmd", "cat .agents/skills/lint/SKILL.md"}, {"workdir", "/repo"}}) +
           Out("c1", kFront) +
           Exec("c2", "exec_command", {{"cmd", "cat /a/SKILL.md /b/SKILL.md; cat /b/SKILL.md"}}) +
           Out("c2", kFront) + Exec("c3", "shell", {{"cmd", "cat /f/SKILL.md"}}) +
           Out("c3", "Error: " + kFront) + Exec("c4", "apply_patch", {{"cmd", "cat /p/SKILL.md"}}) +
           Out("c4", kFront) + Exec("c5", "shell", {{"cmd", "sed -n 1,5p /s/SKILL.md"}}) +
           Out("c5", kFront));
  ASSERT_TRUE(scan) << scan.error().Message();
  ASSERT_EQ(scan->uses.size(), 3u);
  // One time for all: by name, then by folder.
  EXPECT_EQ(scan->uses[0].dir, "/repo/.agents/skills/lint");
  EXPECT_EQ(scan->uses[0].name, "lint");
  EXPECT_EQ(scan->uses[0].by_model, 1);
  EXPECT_EQ(scan->uses[1].dir, "/s");  // a bare path, no cat
  const agent::SkillUse& review = scan->uses[2];
  EXPECT_EQ(review.name, "review");
  EXPECT_EQ(review.dir, (home() / ".codex/skills/review").string());
  EXPECT_EQ(review.by_user, 1);
  EXPECT_EQ(review.first_used_at, "2026-01-02T02:04:05Z");
}

TEST_F(CodexSkills, IncrementalScans) {
  const std::string head = SkillsHeader("/w") + UserSkill("a", "skills/a/SKILL.md");
  auto first = Scan(head);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->uses.size(), 1u);
  EXPECT_EQ(first->uses[0].dir, "/w/skills/a");
  auto again = Scan(head, first->offset, true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->uses.empty());
  EXPECT_EQ(again->offset, first->offset);
  std::string partial = UserSkill("b", "/b/SKILL.md");
  partial.pop_back();
  auto unterminated = Scan(head + partial, first->offset, true);
  ASSERT_TRUE(unterminated);
  EXPECT_TRUE(unterminated->uses.empty());
  EXPECT_EQ(unterminated->offset, first->offset);
  auto done = Scan(head + partial + "\n", first->offset, true);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->uses.size(), 1u);
  EXPECT_EQ(done->uses[0].dir, "/b");
  // A file shorter than the offset is read again from its start.
  auto shorter = Scan(SkillsHeader() + UserSkill("c", "/c/SKILL.md"), 1 << 20, true);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(shorter->uses.size(), 1u);
  // A relative path before any folder was named resolves to nothing.
  auto no_folder = Scan(SkillsHeader() + UserSkill("d", "skills/d/SKILL.md"));
  ASSERT_TRUE(no_folder);
  EXPECT_TRUE(no_folder->uses.empty());
}

TEST_F(CodexSkills, Failures) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "read Codex skills: missing rollout header"},
      {Line("session_meta", {{"id", "other"}}), "read Codex skills: rollout session ID mismatch"},
      {"\n" + SkillsHeader(), "read Codex skills: rollout session ID mismatch"},
  };
  for (const auto& c : cases) {
    auto scan = Scan(c.text);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().Message(), c.message);
  }
  fs::create_directories(root() / "dir.jsonl");
  auto dir = ScanCodexSkills(root() / "dir.jsonl", "s1", 0, false);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(), "read Codex skills: not a regular rollout");
  Adapter codex;
  auto invalid = codex.SessionSkills({.session_dir = root().string(), .session_id = ".."});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Message(), "read Codex skills: invalid session");
}

TEST(CodexSkillHelpers, ReadPathsAndNames) {
  EXPECT_EQ(SkillReadPaths("bash -lc \"cat 'x/SKILL.md'\"", "/r"),
            (std::vector<std::string>{"/r/x/SKILL.md"}));
  EXPECT_EQ(SkillReadPaths("cat /a/SKILL.md && cat /a/SKILL.md", "/r"),
            (std::vector<std::string>{"/a/SKILL.md"}));
  EXPECT_EQ(SkillReadPaths("head x/SKILL.md", "rel"), (std::vector<std::string>{}));
  EXPECT_EQ(SkillDefinitionName(kFront), "lint");
  EXPECT_EQ(SkillDefinitionName("name: x\n"), "");
  EXPECT_EQ(SkillDefinitionName("---\nname: [unclosed\n---\n"), "");
  EXPECT_EQ(SkillDefinitionName("---\n" + std::string(70000, '#') + "\nname: x\n---\n"), "");
  EXPECT_EQ(SkillTag("<name> a </name>", "name"), "a");
  EXPECT_EQ(SkillTag("<name>a", "name"), "");
}

TEST_F(CodexSkills, NewSkillLoadsAdvancesTheStoredOffset) {
  testing::ScopedEnv codex_home("CODEX_HOME", (root() / "codex").string());
  fs::path rollout = root() / "codex/sessions/2026/01/02/rollout-2026-01-02T03-04-05-s1.jsonl";
  testing::WriteText(rollout, SkillsHeader("/w") + UserSkill("a", "/a/SKILL.md"));
  Adapter codex;
  agent::HookInput in{.session_id = "s1"};
  EXPECT_EQ(codex.NewSkillLoads(store(), in), (std::vector<std::string>{"/a"}));
  EXPECT_TRUE(codex.NewSkillLoads(store(), in).empty());
  std::ofstream(rollout, std::ios::app) << UserSkill("b", "/b/SKILL.md");
  EXPECT_EQ(codex.NewSkillLoads(store(), in), (std::vector<std::string>{"/b"}));
  in.transcript_path = (root() / "elsewhere.jsonl").string();
  testing::WriteText(in.transcript_path, SkillsHeader() + UserSkill("c", "/c/SKILL.md"));
  EXPECT_TRUE(codex.NewSkillLoads(store(), in).empty());  // outside Codex storage
  skill::Roots roots = codex.SkillRoots("/proj");
  EXPECT_EQ(roots.plugin, (std::vector<std::string>{(root() / "codex/plugins").string()}));
  EXPECT_EQ(roots.organization, (std::vector<std::string>{"/etc/codex/skills"}));
  EXPECT_EQ(roots.user, (std::vector<std::string>{(home() / ".agents/skills").string(),
                                                  (root() / "codex/skills").string()}));
  EXPECT_EQ(roots.project, (std::vector<std::string>{"/proj"}));
}

}  // namespace
}  // namespace qb::trace::adapters::codex
