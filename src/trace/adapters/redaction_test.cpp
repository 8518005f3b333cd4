// A session parsed by each adapter, with a token planted in its transcript
// (in text, in a tool input, in a key), leaves no trace of the token once
// redacted and its unlocated secrets placed.
#include <gtest/gtest.h>

#include "trace/adapters/claudecode/transcript.h"
#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/cursor/adapter.h"
#include "trace/adapters/fixture_test.h"
#include "trace/adapters/opencode/adapter.h"

namespace qb::trace::adapters {
namespace {

namespace fs = std::filesystem;

namespace session = materials::ai::session;
const std::string kToken = std::string("gh") + "p_" + "aB3dE6gH9jK2mN5pQ8sT1vW4yZ7bC0eF3hJ6";

class Redaction : public testing::AdapterFixture {
 protected:
  void ExpectClean(const session::Evidence& ev) {
    std::string doc = session::EncodeEvidence(ev);
    ASSERT_NE(doc.find(kToken), std::string::npos);
    auto r = session::Redact(base::Context::Background(), doc);
    ASSERT_TRUE(r) << r.error().Message();
    auto placed = session::PlaceUnlocated(base::Context::Background(), std::move(*r));
    ASSERT_TRUE(placed) << placed.error().Message();
    EXPECT_EQ(placed->redaction.document.find(kToken), std::string::npos);
  }
};

TEST_F(Redaction, ClaudeCodeSession) {
  fs::path raw = store().RawSessionDir();
  testing::WriteText(
      raw / "s1.jsonl",
      R"({"type":"user","sessionId":"s1","timestamp":"2026-01-01T00:00:00Z","message":{"content":"my token is )" +
          kToken +
          R"("}})"
          "\n"
          R"({"type":"assistant","message":{"model":"claude-opus-4-6","content":[{"type":"tool_use","name":"Bash","input":{"command":"export T=)" +
          kToken +
          R"("}}]}})"
          "\n");
  testing::WriteText(raw / "s1" / "subagents" / "agent-a.meta.json",
                     R"({"agentType":"t","description":"d"})");
  testing::WriteText(raw / "s1" / "subagents" / "agent-a.jsonl",
                     R"({"type":"user","message":{"content":{")" + kToken +
                         R"(":1}}})"
                         "\n");
  auto ev = claudecode::ParseTranscripts({.session_dir = raw.string(), .session_id = "s1"});
  ASSERT_TRUE(ev) << ev.error().Message();
  ExpectClean(*ev);
}

TEST_F(Redaction, CodexSession) {
  fs::path raw = store().RawSessionDir();
  testing::WriteText(
      raw / "s1.jsonl",
      R"({"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{"id":"s1"}})"
      "\n"
      R"({"timestamp":"2026-01-01T00:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"use )" +
          kToken +
          R"("}]}})"
          "\n"
          R"({"timestamp":"2026-01-01T00:00:02Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"cmd\":\")" +
          kToken +
          R"(\"}"}})"
          "\n");
  codex::Adapter codex;
  auto ev = codex.ParseSession({.session_dir = raw.string(), .session_id = "s1"});
  ASSERT_TRUE(ev) << ev.error().Message();
  ExpectClean(*ev);
}

TEST_F(Redaction, CopilotSession) {
  fs::path raw = store().RawSessionDir();
  testing::WriteText(
      raw / "s1.jsonl",
      R"({"type":"session.start","timestamp":"2026-01-01T00:00:00Z","data":{"sessionId":"s1"}})"
      "\n"
      R"({"type":"user.message","data":{"content":"use )" +
          kToken +
          R"("}})"
          "\n"
          R"({"type":"assistant.message","data":{"toolRequests":[{"name":"bash","arguments":{"command":"export T=)" +
          kToken +
          R"("}}]}})"
          "\n"
          R"({"type":"tool.execution_complete","data":{"result":{"content":")" +
          kToken +
          R"("}}})"
          "\n");
  copilot::Adapter copilot;
  auto ev = copilot.ParseSession({.session_dir = raw.string(), .session_id = "s1"});
  ASSERT_TRUE(ev) << ev.error().Message();
  ExpectClean(*ev);
}

TEST_F(Redaction, CursorSession) {
  fs::path raw = store().RawSessionDir();
  testing::WriteText(
      raw / "s1.jsonl",
      R"({"role":"user","message":{"content":[{"type":"text","text":"use )" + kToken +
          R"("}]}})"
          "\n"
          R"({"role":"assistant","message":{"content":[{"type":"tool_use","name":"Shell","input":{")" +
          kToken +
          R"(":1}}]}})"
          "\n");
  cursor::Adapter cursor;
  auto ev = cursor.ParseSession({.session_dir = raw.string(), .session_id = "s1"});
  ASSERT_TRUE(ev) << ev.error().Message();
  ExpectClean(*ev);
}

TEST_F(Redaction, OpenCodeSession) {
  fs::path raw = store().RawSessionDir();
  testing::WriteText(
      raw / "s1.jsonl",
      R"({"info":{"id":"s1","time":{"created":1714555800000}},"messages":[{"info":{"role":"user","id":"u"},"parts":[{"type":"text","text":"use )" +
          kToken +
          R"("}]},{"info":{"role":"assistant","id":"a"},"parts":[{"type":"tool","id":"t","tool":"bash","state":{"status":"completed","input":{"command":"export T=)" +
          kToken + R"("}}}]}]})");
  opencode::Adapter opencode;
  auto ev = opencode.ParseSession({.session_dir = raw.string(), .session_id = "s1"});
  ASSERT_TRUE(ev) << ev.error().Message();
  ExpectClean(*ev);
}

// The plain fields of the assistants' own lines are no secrets, however
// their names read: a session without a secret comes out unchanged.
TEST_F(Redaction, PlainFieldsOfSessionLinesStay) {
  session::Data d;
  d.schema_version = "v1";
  d.agent.name = "pi";
  d.session.id = "s1";
  d.raw_session["main"] = testing::RecordsOf({
      R"({"type":"message","id":"a1b2c3d4","parentId":"9f8e7d6c","timestamp":"2025-11-20T10:00:00.000Z","message":{"role":"assistant","content":[{"type":"toolCall","id":"toolu_01Xk3","name":"bash","arguments":{"command":"ls"}}],"api":"anthropic-messages","provider":"anthropic","model":"claude-sonnet-4-5","usage":{"input":3,"output":120,"cacheRead":0,"cacheWrite":5000,"totalTokens":5123},"stopReason":"toolUse","timestamp":1763632800000}})",
      R"({"type":"model_change","id":"b2c3d4e5","timestamp":"2025-11-20T10:00:01.000Z","provider":"openai","modelId":"gpt-5","api":"openai-responses"})",
      R"({"type":"assistant","message":{"id":"msg_01A","model":"claude-sonnet-4-5-20250929","content":[{"type":"tool_use","id":"toolu_01","name":"mcp__github__get_pull_request","input":{"auth_mode":"device-flow"}}],"stop_reason":"tool_use","usage":{"input_tokens":9,"output_tokens":200,"service_tier":"standard"}},"requestId":"req_01A"})",
  });
  std::string doc = session::EncodeEvidence(session::NewEvidence(std::move(d)));
  auto r = session::Redact(base::Context::Background(), doc);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->report.Changed()) << r->document;
  EXPECT_NE(r->document.find("\"api\":\"anthropic-messages\""), std::string::npos);
}

}  // namespace
}  // namespace qb::trace::adapters
