/*
 * Runs the Copilot parser over small event logs built as text and checks the evidence, the
 * warnings and the rewritten entries, then checks the price table and the cost arithmetic. Ev and
 * Start make single log lines, a test joins them into a body, and the fixture's Parse stores that
 * body as the raw log of session "s1" before it calls the adapter. Line order matters in a body:
 * warnings and entry names carry line numbers, and a shutdown event decides which usage records
 * count.
 */
#include <gtest/gtest.h>

#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/copilot/pricing.h"
#include "trace/adapters/fixture_test.h"
#include "trace/adapters/json/lenient.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::copilot {
namespace {

namespace fs = std::filesystem;
using testing::WriteText;

// Makes one log line with its closing newline. The data goes in as raw JSON, so a test can pass a
// bare string instead of an object; extra is spliced in between two members and must therefore
// begin with a comma, as in ,"agentId":"sub".
std::string Ev(const std::string& type, const std::string& data,
               const std::string& ts = "2026-01-01T00:00:00Z", const std::string& extra = "") {
  return R"({"type":")" + type + R"(","timestamp":")" + ts + "\"" + extra + R"(,"data":)" + data +
         "}\n";
}
// The members in more land inside the data object and need a leading comma too. The session ID has
// to be "s1", the one Parse asks for, or the parser reports a mismatch.
std::string Start(const std::string& more = "") {
  return Ev("session.start", R"({"sessionId":"s1","copilotVersion":"1.2")" + more + "}");
}

class CopilotParse : public testing::AdapterFixture {
 protected:
  base::Result<materials::ai::session::Evidence> Parse(const std::string& body,
                                                       const std::string& model = "") {
    WriteText(state::RawSessionPath(store().RawSessionDir(), "s1"), body);
    return copilot_.ParseSession(
        {.session_dir = store().RawSessionDir().string(), .session_id = "s1", .model = model});
  }
  Adapter copilot_;
};

TEST_F(CopilotParse, StartOnly) {
  auto ev = Parse(Start(), "opts-model");
  ASSERT_TRUE(ev) << ev.error().Message();
  const auto& d = ev->data;
  EXPECT_EQ(d.schema_version, "v2");
  EXPECT_EQ(d.agent.name, "copilot");
  EXPECT_EQ(d.agent.version, "1.2");
  EXPECT_EQ(d.session.started_at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(d.session.ended_at, d.session.started_at);
  // The log names no model here, so the one from the options becomes the primary and the warning
  // about a missing model stays away; the next Parse, without that option, gets it.
  EXPECT_EQ(d.model->primary, "opts-model");
  EXPECT_EQ(d.model->provider, "github-copilot");
  EXPECT_FALSE(d.usage);
  ASSERT_TRUE(d.tools_used && d.conversation);
  EXPECT_EQ(d.warnings,
            std::vector<std::string>{"Copilot event log has no token usage; cost is unavailable"});
  ASSERT_EQ(d.raw_session.at("main").size(), 1u);

  ev = Parse(Start());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data.warnings.front(), "Copilot event log has no model information");
  ev = Parse(Start(R"(,"selectedModel":"gpt-5")"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data.model->primary, "gpt-5");
}

TEST_F(CopilotParse, Failures) {
  struct Case {
    std::string body, message;
  } cases[] = {
      {Ev("session.start", R"({"sessionId":"other"})"),
       "parse Copilot session: session ID mismatch"},
      {Ev("user.message", R"({"content":"hi"})"),
       "parse Copilot session: missing session.start event"},
      {"", "parse Copilot session: missing session.start event"},
  };
  for (const auto& c : cases) {
    auto ev = Parse(c.body);
    ASSERT_FALSE(ev);
    EXPECT_EQ(ev.error().Message(), c.message);
  }
  auto ev = copilot_.ParseSession({.session_dir = "/nowhere", .session_id = "../x"});
  ASSERT_FALSE(ev);
  EXPECT_EQ(ev.error().Message(), "parse Copilot session: invalid options");
}

TEST_F(CopilotParse, WarningsToolsMessagesAndEntries) {
  std::string body =
      Start() + "\n" + "not json\n" + Ev("assistant.message", R"("a string")") +
      Ev("user.message",
         R"({"content":"hi","attachments":[{"quillbeam.replaced":{"digest":"d"}},{}]})",
         "2026-01-01T00:01:05.7+00:00") +
      Ev("assistant.message",
         R"({"model":"gpt-5","reasoningText":"r","content":"ok","toolRequests":[{"toolCallId":"c1","name":"bash","arguments":{"command":"ls"}},{"name":"view","arguments":"x"}]})") +
      Ev("assistant.message",
         R"({"toolRequests":[{"toolCallId":"c1","name":"bash"},{"name":"view"}]})",
         "2026-01-01T00:00:00Z", R"(,"agentId":"sub")") +
      Ev("tool.execution_complete", R"({"toolCallId":"c1","result":{"content":"out"}})") +
      Ev("tool.execution_complete",
         R"({"toolCallId":"c2","result":{"quillbeam.replaced":{"type":"quillbeam.replaced"}}})") +
      Ev("session.info", R"({"x":1})", "", R"(,"id":"e9")");
  auto ev = Parse(body);
  ASSERT_TRUE(ev) << ev.error().Message();
  const auto& d = ev->data;
  EXPECT_EQ(d.warnings[0], "invalid Copilot event on line 3");
  EXPECT_EQ(d.warnings[1], "unreadable Copilot assistant.message event on line 4");
  // The end is the latest timestamp, not that of the last event, whose timestamp is empty. From
  // 00:00:00 to 00:01:05.7 is 65 whole seconds, the fraction being dropped.
  EXPECT_EQ(d.session.duration_seconds, 65);
  EXPECT_EQ(d.session.ended_at, "2026-01-01T00:01:05Z");
  EXPECT_EQ(d.conversation->user_messages, 1);
  EXPECT_EQ(d.conversation->assistant_messages, 1);
  ASSERT_EQ(d.tools_used->summary.size(), 2u);
  // Call c1 appears twice and counts once, while the two view requests have no ID and count each
  // time, so view leads with 2 against 1 for bash.
  EXPECT_EQ(d.tools_used->summary[0].tool_name, "view");
  EXPECT_EQ(d.tools_used->summary[0].invocation_count, 2);
  EXPECT_EQ(d.tools_used->summary[1].invocation_count, 1);
  EXPECT_EQ(d.model->primary, "gpt-5");
  std::vector<base::Json> main;
  for (const auto& m : d.raw_session.at("main")) main.push_back(m.Value());
  ASSERT_EQ(main.size(), 8u);
  EXPECT_EQ(
      main[1],
      json::Parse(
          R"({"type":"assistant.message","timestamp":"2026-01-01T00:00:00Z","data":"a string"})")
          .value());
  EXPECT_EQ(
      json::Compact(main[2]["message"]),
      R"({"role":"user","content":[{"type":"text","text":"hi"},{"source":{"digest":"d"},"type":"image"}]})");
  EXPECT_EQ(main[2]["uuid"], "copilot-event-5");
  EXPECT_EQ(main[2]["timestamp"], "2026-01-01T00:01:05.7+00:00");
  // Arguments that are a plain text are wrapped as {"input":"x"}, so that input is an object here
  // as well, and a request without an ID gets no "id" member.
  EXPECT_EQ(json::Compact(main[3]["message"]["content"]),
            R"([{"thinking":"r","type":"thinking"},{"type":"text","text":"ok"},)"
            R"({"type":"tool_use","id":"c1","name":"bash","input":{"command":"ls"}},)"
            R"({"type":"tool_use","name":"view","input":{"input":"x"}}])");
  EXPECT_EQ(json::Compact(main[5]["message"]["content"]),
            R"([{"type":"tool_result","tool_use_id":"c1","content":"out"}])");
  EXPECT_EQ(json::Compact(main[6]["message"]["content"][0]["content"]),
            R"([{"type":"quillbeam.replaced"}])");
  EXPECT_EQ(main[5]["type"], "user");
  EXPECT_EQ(main[7]["id"], "e9");
}

// The inputTokens count is the whole input, cached parts included, and the parser has to take the
// read and written tokens off it. An empty id marks a record that no other one replaces.
std::string Usage(int64_t in, int64_t out, int64_t read, int64_t write, const std::string& model,
                  const std::string& id = "") {
  return fmt::format(
      R"({{"model":"{}","inputTokens":{},"outputTokens":{},"cacheReadTokens":{},"cacheWriteTokens":{},"apiCallId":"{}"}})",
      model, in, out, read, write, id);
}

TEST_F(CopilotParse, UsageSources) {
  // Shutdown metrics plus the records after the shutdown only.
  std::string body =
      Start() +
      Ev("session.usage_record", R"({"usage":)" + Usage(100, 1, 0, 0, "gpt-5", "a") + "}") +
      Ev("session.shutdown",
         R"({"currentModel":"Claude-Sonnet-4.6","modelMetrics":{"Claude-Sonnet-4.6":{"usage":)" +
             Usage(3000000, 100000, 2000000, 0, "") + "}}}") +
      Ev("session.usage_record", R"({"usage":)" + Usage(5000, 10, 3000, 500, "gpt-5", "b") + "}") +
      Ev("session.usage_record", R"({"usage":)" + Usage(10, 0, 20, 0, "gpt-5", "b") + "}");
  auto ev = Parse(body);
  ASSERT_TRUE(ev) << ev.error().Message();
  const auto& u = *ev->data.usage;
  // Record "a" comes before the shutdown, whose totals stand for it. Of the two "b" records the
  // later wins, so 20 cached reads are added to 2000000 and the earlier one's 10 output tokens do
  // not count. Fresh input is 3000000 - 2000000 from the shutdown and nothing from the last
  // record, where 10 - 20 is held at 0.
  EXPECT_EQ(u.input_tokens, 1000000);
  EXPECT_EQ(u.cache_read_input_tokens, 2000020);
  EXPECT_EQ(u.output_tokens, 100000);
  EXPECT_EQ(ev->data.model->primary, "Claude-Sonnet-4.6");
  EXPECT_EQ(ev->data.model->models_used, (std::vector<std::string>{"Claude-Sonnet-4.6", "gpt-5"}));
  EXPECT_TRUE(ev->data.warnings.empty());

  ev = Parse(Start() + Ev("session.shutdown", R"({"modelMetrics":{"Claude-Sonnet-4.6":{"usage":)" +
                                                  Usage(3000000, 100000, 2000000, 0, "") + "}}}"));
  ASSERT_TRUE(ev);
  EXPECT_DOUBLE_EQ(ev->data.usage->estimated_cost_usd, 5.1);

  // Records only: 5000 input with 3000 read and 500 written is 1500 fresh.
  ev = Parse(Start() +
             Ev("session.usage_record", R"({"usage":)" + Usage(5000, 0, 3000, 500, "gpt-5") + "}") +
             Ev("session.usage_record", R"({"usage":)" + Usage(10, 0, 20, 0, "gpt-5") + "}"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data.usage->input_tokens, 1500);
  EXPECT_EQ(ev->data.warnings,
            std::vector<std::string>{"Copilot event log has no session summary; token usage comes "
                                     "from the records of each call"});

  ev = Parse(Start() +
             Ev("session.usage_record", R"({"usage":)" + Usage(1000, 0, 0, 1000, "gpt-5") + "}"));
  ASSERT_TRUE(ev);
  // All 1000 input tokens are cache writes, so none is fresh. Their price of 0.00125 is rounded to
  // four decimals.
  EXPECT_DOUBLE_EQ(ev->data.usage->estimated_cost_usd, 0.0013);

  // Output tokens of messages, the empty model priced as the primary.
  ev = Parse(Start() + Ev("assistant.message", R"({"outputTokens":1000000})"), "mystery");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data.usage->output_tokens, 1000000);
  EXPECT_DOUBLE_EQ(ev->data.usage->estimated_cost_usd, 15);
  EXPECT_EQ(
      ev->data.warnings,
      (std::vector<std::string>{
          "Copilot event log has no session summary; token usage has only the output tokens "
          "of each message",
          "unknown Copilot model \"mystery\"; cost estimated using claude-sonnet-4-6 pricing"}));
}

TEST_F(CopilotParse, PrimaryTiesGoToFirstName) {
  // Each model has one message and "b" comes first in the log, so the order of names, not of
  // events, breaks the tie.
  auto ev = Parse(Start() + Ev("assistant.message", R"({"model":"b"})") +
                  Ev("assistant.message", R"({"model":"a"})"));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data.model->primary, "a");
}

TEST(CopilotPricing, TableAndNames) {
  EXPECT_EQ(Prices().models.size(), 49u);
  EXPECT_EQ(Prices().default_model, "claude-sonnet-4-6");
  EXPECT_EQ(NormalizeModel("OpenAI/GPT-5.1"), "gpt-5-1");
  EXPECT_EQ(Prices().models.at("gpt-5-3-codex").output, 14);
  EXPECT_EQ(Prices().models.at("o1").cache_write, 0);
  // The list is shared by the calls below, so its being empty at the end shows that no name fell
  // back to the default model.
  std::vector<std::string> w;
  EXPECT_NEAR(EstimateCost("gpt-5", 0, 0, 1000, 0, w), 0.00125, 1e-12);
  EXPECT_TRUE(w.empty());
  // The Codex models Copilot offers carry the Codex table's rates.
  for (const char* m : {"GPT-5-Codex", "gpt-5.1-codex", "gpt-5.1-codex-max", "gpt-5.2-codex"}) {
    SCOPED_TRACE(m);
    double input = std::string_view(m) == "gpt-5.2-codex" ? 1.75 : 1.25;
    EXPECT_NEAR(EstimateCost(m, 1000000, 0, 0, 0, w), input, 1e-12);
  }
  EXPECT_NEAR(EstimateCost("gpt-5.1-codex-mini", 0, 0, 0, 1000000, w), 2.0, 1e-12);
  EXPECT_TRUE(w.empty());
  // A table whose default model has no price is refused, since the fallback for unknown models
  // would have nothing to find.
  EXPECT_FALSE(DecodePricing(R"({"default_model":"x","models":{}})"));
  auto bad = DecodePricing("[");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("copilot trace: invalid embedded pricing: "));
}

}  // namespace
}  // namespace qb::trace::adapters::copilot
