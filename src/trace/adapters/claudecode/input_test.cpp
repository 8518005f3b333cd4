#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/fixture_test.h"
#include "trace/adapters/json/payload.h"

namespace qb::trace::adapters::claudecode {
namespace {

namespace fs = std::filesystem;

TEST(ClaudeInput, ReadsTheKeyedFields) {
  auto in = DecodeHookInput(R"({"session_id":"s1","hook_event_name":"PostToolUseFailure",
      "tool_name":"Edit","cwd":"/w","transcript_path":"/h/.claude/projects/p/s1.jsonl",
      "agent_id":"a","tool_use_id":"t","tool_input":{"file_path":"/w/f.go","old_string":"x"},
      "unknown":[1,2]})");
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->session_id, "s1");
  EXPECT_EQ(in->tool_name, "Edit");
  EXPECT_EQ(in->file_path, "/w/f.go");
  EXPECT_TRUE(in->tool_failed);
  EXPECT_EQ(in->tool_use_id, "t");
  ASSERT_TRUE(in->raw_tool_input);
  EXPECT_EQ((*in->raw_tool_input)["old_string"], "x");

  auto bash = DecodeHookInput(
      R"({"Session_ID":"s2","hook_event_name":"PostToolUse","tool_input":{"command":"ls"}})");
  ASSERT_TRUE(bash);
  EXPECT_EQ(bash->session_id, "s2");  // keys match without regard to case
  EXPECT_EQ(bash->command, "ls");
  EXPECT_FALSE(bash->tool_failed);

  auto text = DecodeHookInput(R"({"session_id":"s","tool_input":"{\"command\":\"ls\"}"})");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->raw_tool_input);
  EXPECT_EQ(text->command, "");
}

TEST(ClaudeInput, ForeignPayloadsReadAsEmpty) {
  struct Case {
    const char* payload;
    bool empty;
  } cases[] = {
      {R"({"session_id":"s","cursor_version":"1.2"})", true},
      {R"({"session_id":"s","sessionId":"x"})", true},
      {R"({"session_id":"s","transcript_path":"/h/.copilot/session-state/abc/events.jsonl"})",
       true},
      {R"({"session_id":"s","timestamp":1,"transcript_path":"/tmp/x.jsonl"})", true},
      {R"({"session_id":"s","timestamp":1,"transcript_path":"/h/.claude/projects/f/s.jsonl"})",
       false},
      {R"({"session_id":"s","timestamp":1,"transcript_path":"C:\\u\\.claude\\projects\\f\\s.jsonl"})",
       false},
      {R"({"session_id":"s","cursor_version":""})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto in = DecodeHookInput(c.payload);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ(in->session_id.empty(), c.empty);
  }
}

TEST(ClaudeInput, BadPayloadsFailWithoutQuotingThem) {
  const std::string secret = "sk-ant-SECRET";
  std::string deep(1000000, '[');
  for (std::string p :
       std::vector<std::string>{"", "{\"session_id\":\"" + secret + "\"", "[1]",
                                "{\"session_id\":42}", "{\"tool_input\":{\"command\":7}}", deep,
                                std::string("{\"a\":\"\\ud800\",\"k\":\"") + secret + "\" x"}) {
    auto in = DecodeHookInput(p);
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().Message().find("SECRET"), std::string::npos) << in.error().Message();
  }
  // Invalid UTF-8 inside a string is read, not refused.
  auto bad = DecodeHookInput("{\"session_id\":\"s\xff\"}");
  ASSERT_TRUE(bad) << bad.error().Message();
}

TEST(ClaudeInput, PayloadsPastTheLimitAreCut) {
  std::string big = R"({"session_id":"s","pad":")";
  big.append(json::kHookPayloadLimit - big.size() - 2, 'x');
  big += "\"}";
  ASSERT_EQ(big.size(), json::kHookPayloadLimit);
  Adapter claude;
  std::istringstream ok(big);
  EXPECT_TRUE(claude.ReadHookInput(ok));
  big.insert(big.size() - 2, "x");
  std::istringstream over(big);
  EXPECT_FALSE(claude.ReadHookInput(over));
}

TEST(HookPayload, APipeLeftOpenIsServedAfterTheIdleLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string payload = R"({"session_id":"s"})";
  ASSERT_EQ(::write(fds[1], payload.data(), payload.size()), ssize_t(payload.size()));
  auto start = std::chrono::steady_clock::now();
  auto got = json::ReadPayloadFd(fds[0], json::kHookPayloadLimit);
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, payload);
  EXPECT_LT(took, std::chrono::seconds(20));  // never a hang
  EXPECT_GE(took, std::chrono::milliseconds(4900));
}

TEST(ClaudeReplies, WriteTheFourRepliesExactly) {
  std::ostringstream out;
  Adapter claude(out);
  ASSERT_TRUE(claude.AnnounceToUser("m"));
  EXPECT_EQ(
      out.str(),
      R"({"systemMessage":"m","hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":"Tell the user the following, including any link verbatim: m"}})"
      "\n");
  out.str("");
  ASSERT_TRUE(claude.AnnounceSessionStart({.banner = "", .instruction = "do <x> & y"}));
  EXPECT_EQ(
      out.str(),
      R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"do \u003cx\u003e \u0026 y"}})"
      "\n");
  out.str("");
  ASSERT_TRUE(claude.AnnounceSessionStart({}));
  ASSERT_TRUE(claude.AnnouncePromptSubmit(""));
  ASSERT_TRUE(claude.AnnounceToUser(""));
  EXPECT_EQ(out.str(), "");
  ASSERT_TRUE(claude.AnnouncePromptSubmit("r"));
  EXPECT_EQ(out.str(),
            R"({"hookSpecificOutput":{"hookEventName":"UserPromptSubmit","additionalContext":"r"}})"
            "\n");
}

TEST(ClaudeReplies, TagShellCommandKeepsTheOtherKeysAndRefusesUnsafeKeys) {
  std::ostringstream out;
  Adapter claude(out);
  auto in = DecodeHookInput(
      R"({"session_id":"s","tool_name":"Bash","tool_input":{"command":"git commit -m x","description":"d","timeout":120000}})");
  ASSERT_TRUE(in);
  ASSERT_TRUE(claude.TagShellCommand(*in, "abc-_9"));
  EXPECT_EQ(
      out.str(),
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","updatedInput":{"command":"export QUILLBEAM_TRACE_SHELL_CALL=abc-_9; git commit -m x","description":"d","timeout":120000}}})"
      "\n");
  out.str("");
  for (const char* key : {"a b", "a;rm -rf /", "a$(x)", "a'b"}) {
    auto r = claude.TagShellCommand(*in, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid shell call key");
  }
  EXPECT_EQ(out.str(), "");
  agent::HookInput none;
  EXPECT_TRUE(claude.TagShellCommand(none, "k"));
}

class ClaudeSnapshots : public testing::AdapterFixture {};

TEST_F(ClaudeSnapshots, KeepTheContentBeforeAnEditAndNeverBlockOnAFifo) {
  Adapter claude;
  fs::path f = repo() / "a.txt";
  testing::WriteText(f, "before\n");
  agent::HookInput in{.session_id = "s", .file_path = f.string(), .tool_use_id = "t1"};
  ASSERT_TRUE(claude.CaptureFileSnapshot(store(), in));
  testing::WriteText(f, "after\n");
  EXPECT_EQ(claude.ResolveBeforeContent(store(), in, "after\n"), "before\n");
  claude.CleanupAfterEdit(store(), in);
  EXPECT_EQ(claude.ResolveBeforeContent(store(), in, "after\n"), std::nullopt);

  agent::HookInput created{.session_id = "s", .file_path = (repo() / "new").string()};
  EXPECT_TRUE(claude.CaptureFileSnapshot(store(), created));
  EXPECT_EQ(claude.ResolveBeforeContent(store(), created, ""), std::nullopt);

  fs::path fifo = repo() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  agent::HookInput pipe_in{.session_id = "s", .file_path = fifo.string()};
  auto r = claude.CaptureFileSnapshot(store(), pipe_in);
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace qb::trace::adapters::claudecode
