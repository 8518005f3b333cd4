/*
 * Runs the adapter's hook installation, payload decoding and replies. The fixture tests install or
 * uninstall in the fixture's repository, mostly over a hook file written beforehand, and read the
 * file back; the plain tests feed payloads to the decoder and compare the exact reply text.
 */
#include "trace/adapters/codex/hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/fixture_test.h"
#include "trace/adapters/json/config_file.h"
#include "trace/adapters/json/payload.h"

namespace qb::trace::adapters::codex {
namespace {

namespace fs = std::filesystem;

using testing::ReadText;
using testing::WriteText;

class CodexHooks : public testing::AdapterFixture {
 protected:
  fs::path file() { return repo() / ".codex" / "hooks.json"; }
  base::JsonArray Groups(const std::string& event) {
    auto doc = json::ReadObjectFile(file());
    EXPECT_TRUE(doc);
    return *doc->at("hooks").Object()->at(event).Array();
  }
  Adapter codex_;
};

// The second install finds each entry current and must not write: a rewrite in place would move
// the modification time, a replacement the inode.
TEST_F(CodexHooks, FreshInstallMatchesGoldenAndIsStable) {
  ASSERT_TRUE(codex_.InstallHooks(repo()));
  EXPECT_EQ(ReadText(file()), ReadText("testdata/codex-hooks.json"));
  EXPECT_EQ(testing::ModeOf(file()), 0600);
  struct stat a, b;
  ::stat(file().c_str(), &a);
  ASSERT_TRUE(codex_.InstallHooks(repo()));
  ::stat(file().c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
  EXPECT_TRUE(*codex_.HooksInstalled(repo()));
}

// The seeded handlers are bare commands, one sharing its group with a user's handler, so neither
// counts as current and both are replaced.
TEST_F(CodexHooks, SharedGroupsBareCommandsAndTraceRun) {
  WriteText(file(), R"({"hooks":{"PreToolUse":[{"matcher":"^(apply_patch|Bash)$","hooks":[
      {"type":"command","command":"quillbeam trace hook codex pre-tool-use"},
      {"type":"command","command":"user-thing"}]}],
      "SessionStart":[{"hooks":[{"type":"command","command":"quillbeam trace hook codex session-start"}]}]}})");
  ASSERT_TRUE(codex_.InstallHooks(repo()));
  auto pre = Groups("PreToolUse");
  // The old group keeps only the user's handler and the new entry follows in a group of its own,
  // hence two.
  ASSERT_EQ(pre.size(), 2u);
  ASSERT_EQ(pre[0].Object()->at("hooks").Array()->size(), 1u);
  EXPECT_EQ(*(*pre[0].Object()->at("hooks").Array())[0].Object()->at("command").String(),
            "user-thing");
  EXPECT_TRUE(IsQuillbeamHandler((*pre[1].Object()->at("hooks").Array())[0]));
  ASSERT_EQ(Groups("SessionStart").size(), 1u);

  ASSERT_TRUE(codex_.InstallHooksForTraceRun(repo()));
  auto doc = *json::ReadObjectFile(file());
  EXPECT_FALSE(doc.at("hooks").Object()->contains("SessionEnd"));

  ASSERT_TRUE(codex_.UninstallHooks(repo()));
  doc = *json::ReadObjectFile(file());  // the user's handler keeps the file
  // Only PreToolUse is left, held by the user's handler; the other events' keys were erased with
  // their last group.
  EXPECT_EQ(doc.at("hooks").Object()->size(), 1u);
  EXPECT_FALSE(*codex_.HooksInstalled(repo()));
}

// Codex has no SessionEnd: an entry of ours an earlier install wrote is
// taken out by the next install and by uninstall, a user's stays.
TEST_F(CodexHooks, RetiredSessionEndEntryIsTakenOut) {
  const std::string old = R"({"hooks":{"SessionEnd":[
      {"hooks":[{"type":"command","command":"quillbeam trace hook codex session-end"}]},
      {"hooks":[{"type":"command","command":"user-end"}]}]}})";
  // The file is written afresh for each pass, so uninstall meets the old entry too and not what
  // install left.
  for (bool install : {true, false}) {
    SCOPED_TRACE(install ? "install" : "uninstall");
    WriteText(file(), old);
    ASSERT_TRUE(install ? codex_.InstallHooks(repo()) : codex_.UninstallHooks(repo()));
    auto end = Groups("SessionEnd");
    ASSERT_EQ(end.size(), 1u) << ReadText(file());
    EXPECT_EQ(*(*end[0].Object()->at("hooks").Array())[0].Object()->at("command").String(),
              "user-end");
  }
}

TEST_F(CodexHooks, UninstallDeletesAFileOfOnlyTraceHooks) {
  ASSERT_TRUE(codex_.InstallHooks(repo()));
  ASSERT_TRUE(codex_.UninstallHooks(repo()));
  EXPECT_FALSE(fs::exists(file()));
  // The number is 2^53 + 1, which a double cannot hold, so it shows that integers survive the
  // round trip exactly. The null "hooks" counts as absent and is gone after uninstall, while
  // version keeps the file from being deleted.
  WriteText(file(), R"({"version":9007199254740993,"hooks":null})");
  ASSERT_TRUE(codex_.InstallHooks(repo()));
  ASSERT_TRUE(codex_.UninstallHooks(repo()));
  EXPECT_EQ(ReadText(file()), "{\n  \"version\": 9007199254740993\n}\n");
}

// The shape is checked before any edit, so all three calls give the same error and the text stays
// as it was. The Stop case shows that null, accepted for "hooks" itself, is refused for an event.
TEST_F(CodexHooks, MalformedFilesFailAndStayUntouched) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[1]", "parse " + file().string() + ": "},
      {R"({"hooks":[]})", "parse " + file().string() + ": hooks must be an object"},
      {R"({"hooks":{"PreToolUse":{}}})",
       "parse " + file().string() + ": PreToolUse hooks must be an array"},
      {R"({"hooks":{"Stop":null}})", "parse " + file().string() + ": Stop hooks must be an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(file(), c.text);
    auto installed = codex_.HooksInstalled(repo());
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().Message().starts_with(c.error)) << installed.error().Message();
    for (auto r : {codex_.InstallHooks(repo()), codex_.UninstallHooks(repo())}) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    }
    EXPECT_EQ(ReadText(file()), c.text);
  }
}

TEST(CodexInput, PayloadLimitAndPatchPaths) {
  std::string big = R"({"session_id":"s","pad":")";
  // The 2 stands for the closing quote and brace added next, which bring the payload to exactly
  // the limit.
  big.append(json::kHookPayloadLimit - big.size() - 2, 'x');
  big += "\"}";
  Adapter codex;
  std::istringstream ok(big);
  EXPECT_TRUE(codex.ReadHookInput(ok));
  // One byte more is over the limit. The space lands inside a key name, which does not matter
  // because the size is checked before decoding.
  big.insert(10, " ");
  std::istringstream over(big);
  auto r = codex.ReadHookInput(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "codex hook payload exceeds size limit");

  auto in =
      DecodeHookInput(R"({"session_id":"s","tool_name":"apply_patch","cwd":"/w","model":"gpt-5",
      "tool_input":{"command":"*** Begin Patch\n*** Update File: a/b.go\n*** Move to: /abs/c.go\n*** Add File: \n*** Update File: ./a/../a/b.go\n*** Delete File: d r\r\n"}})");
  ASSERT_TRUE(in) << in.error().Message();
  // The first update resolves against /w, the absolute move target stays, the nameless add is
  // skipped, and ./a/../a/b.go normalises to the first path and is dropped as a duplicate. Only a
  // newline ends a line, so the last name keeps its carriage return.
  EXPECT_EQ(in->file_paths, (std::vector<std::string>{"/w/a/b.go", "/abs/c.go", "/w/d r\r"}));
  EXPECT_EQ(in->model, "gpt-5");
  EXPECT_TRUE(in->command.empty());
  EXPECT_TRUE(PatchPaths("*** Add File: x", "rel").empty());
  auto bash =
      DecodeHookInput(R"({"session_id":"s","tool_name":"Bash","tool_input":{"command":"ls"}})");
  EXPECT_EQ(bash->command, "ls");
  EXPECT_TRUE(bash->file_paths.empty());
  auto other =
      DecodeHookInput(R"({"session_id":"s","tool_name":"Read","tool_input":{"command":"ls"}})");
  EXPECT_TRUE(other->command.empty());
}

TEST(CodexReplies, Replies) {
  std::ostringstream out;
  Adapter codex(out);
  // An empty message writes nothing at all, not even an empty object.
  ASSERT_TRUE(codex.AnnounceSessionStart({}));
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(codex.AnnounceToUser("m"));
  EXPECT_EQ(
      out.str(),
      R"({"systemMessage":"m","hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"Tell the user the following, including any link verbatim: m"}})"
      "\n");
  out.str("");
  ASSERT_TRUE(codex.AnnouncePromptSubmit("<r>"));
  EXPECT_EQ(
      out.str(),
      R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"\u003cr\u003e"}})"
      "\n");
}

}  // namespace
}  // namespace qb::trace::adapters::codex
