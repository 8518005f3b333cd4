#include "trace/adapters/copilot/hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/fixture_test.h"
#include "trace/adapters/json/payload.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::copilot {
namespace {

namespace fs = std::filesystem;

using testing::ReadText;
using testing::WriteText;

constexpr const char* kForeign =
    "install Copilot hooks: .github/hooks/quillbeam-trace.json holds hooks that Quillbeam did "
    "not write";

class CopilotHooks : public testing::AdapterFixture {
 protected:
  fs::path file() { return repo() / ".github" / "hooks" / "quillbeam-trace.json"; }
  Adapter copilot_;
};

TEST_F(CopilotHooks, GoldenFileStableAndReplacesTraceRunFile) {
  ASSERT_TRUE(copilot_.InstallHooksForTraceRun(repo()));
  EXPECT_EQ(ReadText(file()).find("sessionEnd"), std::string::npos);
  ASSERT_TRUE(copilot_.InstallHooks(repo()));  // all entries ours: replaced
  EXPECT_EQ(ReadText(file()), ReadText("testdata/copilot-hooks.json"));
  EXPECT_EQ(testing::ModeOf(file()), 0600);
  struct stat a, b;
  ::stat(file().c_str(), &a);
  ASSERT_TRUE(copilot_.InstallHooks(repo()));
  ::stat(file().c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
  EXPECT_TRUE(*copilot_.HooksInstalled(repo()));
  EXPECT_EQ(copilot_.SettingsFile("/r"), "/r/.github/hooks/quillbeam-trace.json");
  ASSERT_TRUE(copilot_.UninstallHooks(repo()));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(*copilot_.HooksInstalled(repo()));
}

TEST_F(CopilotHooks, ForeignFilesAreRefusedKeptAndForced) {
  const std::string ours =
      R"({"type":"command","bash":"quillbeam trace hook copilot session-start"})";
  for (const std::string& body : {R"({"version":1,"hooks":{"sessionStart":[)" + ours +
                                      R"(,{"type":"command","bash":"my-own-hook"}]}})",
                                  std::string(R"({"version":1,"hooks":{}})")}) {
    SCOPED_TRACE(body);
    WriteText(file(), body);
    auto s = copilot_.InstallHooks(repo());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), kForeign);
    ASSERT_TRUE(copilot_.UninstallHooks(repo()));
    EXPECT_EQ(ReadText(file()), body);
    ASSERT_TRUE(copilot_.InstallHooksForTraceRun(repo()));
    EXPECT_NE(ReadText(file()), body);
  }
  // Unparsable: refused with the parse error, left by uninstall, not installed.
  WriteText(file(), "{nope");
  auto s = copilot_.InstallHooks(repo());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("install Copilot hooks: parse "));
  EXPECT_TRUE(copilot_.UninstallHooks(repo()));
  EXPECT_EQ(ReadText(file()), "{nope");
  EXPECT_FALSE(*copilot_.HooksInstalled(repo()));
}

TEST_F(CopilotHooks, LinkIsNotRegularButDetectedThroughIt) {
  fs::path target = root() / "elsewhere.json";
  ASSERT_TRUE(copilot_.InstallHooks(root() / "other"));
  fs::copy_file(HookFilePath(root() / "other"), target);
  fs::create_directories(file().parent_path());
  fs::create_symlink(target, file());
  auto s = copilot_.InstallHooks(repo());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("is not a regular file"), std::string::npos);
  ASSERT_TRUE(copilot_.UninstallHooks(repo()));
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_TRUE(*copilot_.HooksInstalled(repo()));
  ASSERT_TRUE(copilot_.InstallHooksForTraceRun(repo()));  // replaces the link itself
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(ReadText(target), ReadText(HookFilePath(root() / "other")));
}

TEST(CopilotEntries, Recognition) {
  struct Case {
    std::string bash, command;
    bool ours;
  } cases[] = {
      {"quillbeam trace hook copilot session-start", "", true},
      {"", "quillbeam trace hook copilot session-start", true},
      {agent::GuardHookCommand("quillbeam trace hook copilot pre-tool-use"), "", true},
      {"quillbeam trace hook copilot", "", false},
      {"quillbeam trace hook codex session-start", "", false},
      {"other", "quillbeam trace hook copilot session-start", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsQuillbeamCommand(c.bash, c.command), c.ours) << c.bash;
}

TEST(CopilotInput, Payloads) {
  struct Case {
    const char* name;
    std::string payload;
    std::string session, tool, file, command;
    std::vector<std::string> files;
  } cases[] = {
      {"camel first",
       R"({"sessionId":"a","session_id":"b","toolName":"edit","toolArgs":{"path":"x.txt"},"cwd":"/repo"})",
       "a",
       "edit",
       "/repo/x.txt",
       "",
       {}},
      {"snake only",
       R"({"session_id":"b","tool_name":"bash","tool_input":{"command":"ls"}})",
       "b",
       "bash",
       "",
       "ls",
       {}},
      {"args as JSON string",
       R"({"sessionId":"s","toolName":"create","toolArgs":"{\"path\":\"/abs/./f\"}"})",
       "s",
       "create",
       "/abs/f",
       "",
       {}},
      {"patch with move",
       R"({"sessionId":"s","cwd":"/repo","toolName":"apply_patch","toolArgs":"*** Begin Patch\n*** Update File: src/a.txt\r\n*** Move to: src/b.txt\n*** End Patch"})",
       "s",
       "apply_patch",
       "",
       "",
       {"/repo/src/a.txt", "/repo/src/b.txt"}},
      {"patch naming one file twice",
       R"({"sessionId":"s","cwd":"/repo","toolName":"apply_patch","toolArgs":{"input":"*** Add File: a\n*** Update File:  a \n"}})",
       "s",
       "apply_patch",
       "/repo/a",
       "",
       {}},
      {"relative path without cwd",
       R"({"sessionId":"s","toolName":"edit","toolArgs":{"path":"x"},"cwd":"rel"})",
       "s",
       "edit",
       "",
       "",
       {}},
      {"unreadable args",
       R"({"sessionId":"s","toolName":"edit","toolArgs":{"path":7}})",
       "s",
       "edit",
       "",
       "",
       {}},
      {"tool calls: edit wins over bash",
       R"({"sessionId":"s","cwd":"/r","toolCalls":[{"name":"bash","args":{"command":"ls"}},{"name":"edit","args":{"path":"a"}},{"name":"create","args":{"path":"/r/a"}}]})",
       "s",
       "edit",
       "/r/a",
       "",
       {}},
      {"tool calls: two files",
       R"({"sessionId":"s","cwd":"/r","toolCalls":[{"name":"edit","args":{"path":"a"}},{"name":"create","args":{"path":"b"}}]})",
       "s",
       "edit",
       "",
       "",
       {"/r/a", "/r/b"}},
      {"tool calls: powershell",
       R"({"sessionId":"s","toolCalls":[{"name":"view","args":{}},{"name":"powershell","args":"{\"command\":\"dir\"}"}]})",
       "s",
       "powershell",
       "",
       "dir",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = DecodeHookInput(c.payload);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->session_id, c.session);
    EXPECT_EQ(in->tool_name, c.tool);
    EXPECT_EQ(in->file_path, c.file);
    EXPECT_EQ(in->command, c.command);
    EXPECT_EQ(in->file_paths, c.files);
  }
  auto in = DecodeHookInput(
      R"({"hookEventName":"preToolUse","transcript_path":"/t","sessionId":"s","cwd":"/c"})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->hook_event_name, "preToolUse");
  EXPECT_EQ(in->transcript_path, "/t");
  EXPECT_EQ(in->cwd, "/c");
  for (const char* bad : {"{", "[]", R"({"sessionId":3})", R"({"toolCalls":{}})"})
    EXPECT_FALSE(DecodeHookInput(bad)) << bad;
}

TEST(CopilotInput, SizeLimitAndInvalidUTF8) {
  std::string exact = R"({"sessionId":"s","cwd":")";
  exact += std::string(json::kHookPayloadLimit - exact.size() - 2, 'a') + "\"}";
  ASSERT_EQ(exact.size(), json::kHookPayloadLimit);
  Adapter copilot;
  std::istringstream ok(exact);
  EXPECT_TRUE(copilot.ReadHookInput(ok));
  std::istringstream big(exact + " ");
  auto r = copilot.ReadHookInput(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "copilot hook payload exceeds size limit");
  auto bad = DecodeHookInput("{\"sessionId\":\"s\xff\"}");
  ASSERT_TRUE(bad);
  std::string deep(100000, '[');
  EXPECT_FALSE(DecodeHookInput(deep));
}

TEST(CopilotReplies, ProgressThenContext) {
  std::ostringstream out;
  Adapter copilot(out);
  ASSERT_TRUE(copilot.AnnounceToUser(""));
  ASSERT_TRUE(copilot.AnnouncePromptSubmit("ignored"));
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(copilot.AnnounceSessionStart({.banner = "B <&>", .instruction = "I"}));
  ASSERT_TRUE(copilot.AnnounceToUser("see link"));
  EXPECT_EQ(out.str(),
            "{\"type\":\"progress\",\"message\":\"B \\u003c\\u0026\\u003e\"}\n"
            "{\"additionalContext\":\"I\"}\n"
            "{\"type\":\"progress\",\"message\":\"see link\"}\n");
}

class CopilotSnapshots : public testing::AdapterFixture {};

TEST_F(CopilotSnapshots, KeptPerSessionAndPath) {
  Adapter copilot;
  fs::path f = repo() / "a.txt";
  WriteText(f, "before");
  agent::HookInput in{.session_id = "s", .file_path = f.string()};
  in.tool_use_id = "ignored";
  ASSERT_TRUE(copilot.CaptureFileSnapshot(store(), in));
  EXPECT_EQ(copilot.ResolveBeforeContent(store(), {.session_id = "s", .file_path = f.string()}, ""),
            "before");
  copilot.CleanupAfterEdit(store(), in);
  EXPECT_EQ(copilot.ResolveBeforeContent(store(), in, ""), std::nullopt);
  ASSERT_TRUE(copilot.CaptureFileSnapshot(
      store(), {.session_id = "s", .file_path = (repo() / "new.txt").string()}));
  ASSERT_EQ(::mkfifo((repo() / "fifo").c_str(), 0600), 0);
  auto s = copilot.CaptureFileSnapshot(
      store(), {.session_id = "s", .file_path = (repo() / "fifo").string()});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("read \""));
}

}  // namespace
}  // namespace qb::trace::adapters::copilot
