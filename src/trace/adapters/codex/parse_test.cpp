/*
 * Drives the Codex adapter with rollout text built in place and checks what comes out: messages,
 * tools, times, usage, cost, warnings and errors. Small builders each return one JSON line, a test
 * joins them into a body, and the fixture writes that body as session s1 and parses it. Because a
 * builder yields one line, the line numbers in the expected warnings can be counted off the body.
 * The last two tests use no session file and call the pricing and transcript functions directly.
 */
#include <gtest/gtest.h>

#include "trace/adapters/codex/adapter.h"
#include "trace/adapters/codex/entry.h"
#include "trace/adapters/codex/pricing.h"
#include "trace/adapters/fixture_test.h"
#include "trace/adapters/json/lenient.h"

namespace qb::trace::adapters::codex {
namespace {

namespace fs = std::filesystem;
using testing::WriteText;

// Type, payload and timestamp are spliced in unescaped, so the payload must already be JSON text
// and the other two must need no escaping.
std::string Rec(const std::string& type, const std::string& payload,
                const std::string& ts = "2026-01-01T00:00:00Z") {
  return R"({"timestamp":")" + ts + R"(","type":")" + type + R"(","payload":)" + payload + "}\n";
}
// The id has to equal the session ID that Parse passes, or parsing ends with the session ID
// mismatch error.
std::string Header() {
  return Rec("session_meta", R"({"id":"s1","cli_version":"0.9","model_provider":"openai"})");
}
std::string Assistant() {
  return Rec(
      "response_item",
      R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"ok"}]})");
}
// The counts sit under total_token_usage, so they stand for the session so far and not for one
// response: Snapshot(100) followed by Snapshot(250) means 250 tokens, not 350.
std::string Snapshot(int input, int cached = 0) {
  return Rec("event_msg", R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
                              std::to_string(input) + R"(,"cached_input_tokens":)" +
                              std::to_string(cached) + "}}}");
}

class CodexParse : public testing::AdapterFixture {
 protected:
  // Hands back the adapter's own result, so a test can look at failures as well as evidence. With
  // the default empty model, a model name has to come from the body's turn_context records.
  base::Result<materials::ai::session::Evidence> Parse(const std::string& body,
                                                       const std::string& model = "") {
    WriteText(state::RawSessionPath(store().RawSessionDir(), "s1"), body);
    return codex_.ParseSession(
        {.session_dir = store().RawSessionDir().string(), .session_id = "s1", .model = model});
  }
  Adapter codex_;
};

TEST_F(CodexParse, ModelsToolsMessagesAndTimes) {
  // Each turn_context names the model for the answers after it: gpt-5 gets three, o3 two and
  // never-answers none. The first record comes before the session metadata, an order the parser
  // has to accept.
  std::string body =
      Rec("turn_context", R"({"model":"gpt-5"})", "2026-01-01T00:00:01.5+01:00") + Header() +
      Assistant() + Assistant() + Assistant() + Rec("turn_context", R"({"model":"o3"})") +
      Assistant() + Assistant() + Rec("turn_context", R"({"model":"never-answers"})") +
      Rec("response_item", R"({"type":"message","role":"user","content":"hi"})",
          "2026-01-01T00:10:00.9Z") +
      Rec("response_item",
          R"({"type":"function_call","name":"shell","call_id":"c1","arguments":"{\"cmd\":1}"})") +
      Rec("response_item",
          R"({"type":"function_call","name":"shell","call_id":"c1","arguments":"x"})") +
      Rec("response_item", R"({"type":"custom_tool_call","name":"apply_patch","input":"p"})") +
      Rec("response_item", R"({"type":"custom_tool_call","name":"apply_patch","input":"p"})") +
      "\n" + "garbage\n" + Rec("", "{}");
  auto ev = Parse(body);
  ASSERT_TRUE(ev) << ev.error().Message();
  const auto& d = ev->data;
  EXPECT_EQ(d.schema_version, "v2");
  EXPECT_EQ(d.agent.version, "0.9");
  EXPECT_EQ(d.model->provider, "openai");
  // The list is in name order, not order of use, and includes a model that answered nothing. The
  // primary, gpt-5, gave three of the five answers.
  EXPECT_EQ(d.model->models_used, (std::vector<std::string>{"gpt-5", "never-answers", "o3"}));
  EXPECT_EQ(d.model->primary, "gpt-5");
  EXPECT_EQ(d.conversation->assistant_messages, 5);
  EXPECT_EQ(d.conversation->user_messages, 1);
  EXPECT_EQ(d.conversation->total_messages, 6);
  // Both shell calls carry call_id c1 and count as one invocation, while the two apply_patch calls
  // have no ID and count separately.
  ASSERT_EQ(d.tools_used->summary.size(), 2u);
  EXPECT_EQ(d.tools_used->summary[0].tool_name, "apply_patch");
  EXPECT_EQ(d.tools_used->summary[0].invocation_count, 2);
  EXPECT_EQ(d.tools_used->summary[1].invocation_count, 1);
  // The first timestamp, 00:00:01.5 at +01:00, is 23:00:01 UTC on the day before once the fraction
  // is dropped. From there to 00:10:00 is 1 hour, 9 minutes and 59 seconds, or 4199 seconds.
  EXPECT_EQ(d.session.started_at, "2025-12-31T23:00:01Z");
  EXPECT_EQ(d.session.ended_at, "2026-01-01T00:10:00Z");
  EXPECT_EQ(d.session.duration_seconds, 4199);
  EXPECT_FALSE(d.usage);
  std::vector<std::string> want = {"invalid Codex rollout record on line 16",
                                   "invalid Codex rollout record on line 17",
                                   "Codex rollout has no token usage; cost is unavailable"};
  EXPECT_EQ(d.warnings, want);
  // Fourteen records come before the blank line; the two rejected lines add nothing to the raw
  // session.
  EXPECT_EQ(d.raw_session.at("main").size(), 14u);
}

TEST_F(CodexParse, UsageSelection) {
  struct Case {
    std::string name, body;
    // Zero stands for no usage at all: the loop then expects usage to be absent instead of
    // comparing a count.
    int64_t input;
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases = {
      {"snapshots are cumulative",
       Header() + Snapshot(100) + Snapshot(250) + Snapshot(200) + Snapshot(300),
       300,
       {"Codex cumulative token counters decreased on line 4; ignoring snapshot"}},
      {"cache above input",
       Header() + Snapshot(10, 20),
       0,
       {"Codex cache tokens exceed input tokens on line 2"}},
      {"native per response, repeated IDs once, snapshots ignored",
       Header() + Snapshot(999) +
           Rec("token_usage_record", R"({"response_id":"r1","usage":{"input_tokens":10}})") +
           Rec("token_usage_record", R"({"response_id":"r1","usage":{"input_tokens":10}})") +
           Rec("token_usage_record", R"({"response_id":"r2","usage":{"input_tokens":5}})"),
       15,
       {}},
      {"one native record without an ID makes all cumulative",
       Header() +
           Rec("token_usage_record",
               R"({"response_id":"r1","usage":{"input_tokens":10},"thread_token_usage":{"input_tokens":10}})") +
           Rec("token_usage_record", R"({"thread_token_usage":{"input_tokens":40}})"),
       40,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = Parse(c.body, "gpt-5");
    ASSERT_TRUE(ev) << ev.error().Message();
    const auto& d = ev->data;
    if (c.input == 0) {
      EXPECT_FALSE(d.usage);
    } else {
      ASSERT_TRUE(d.usage);
      EXPECT_EQ(d.usage->input_tokens, c.input);
    }
    std::vector<std::string> w = d.warnings;
    // Dropped so that a case lists just the warnings particular to it, whether or not usage was
    // found.
    std::erase(w, "Codex rollout has no token usage; cost is unavailable");
    EXPECT_EQ(w, c.warnings);
  }
}

TEST_F(CodexParse, CostsAndHeaders) {
  auto ev = Parse(
      Header() +
          Rec("token_usage_record",
              R"({"response_id":"r","usage":{"input_tokens":1000000,"cached_input_tokens":200000,"output_tokens":100000}})"),
      "gpt-5");
  ASSERT_TRUE(ev) << ev.error().Message();
  // The recorded input includes cached tokens, so 1,000,000 less 200,000 leaves 800,000, and the
  // total adds the 100,000 output tokens but not the cached ones. At 1.25, 0.125 and 10 dollars a
  // million the cost is 1.0 + 0.025 + 1.0 = 2.025.
  EXPECT_EQ(ev->data.usage->input_tokens, 800000);
  EXPECT_EQ(ev->data.usage->output_tokens, 100000);
  EXPECT_EQ(ev->data.usage->total_tokens, 900000);
  EXPECT_EQ(ev->data.usage->cache_read_input_tokens, 200000);
  EXPECT_DOUBLE_EQ(ev->data.usage->estimated_cost_usd, 2.025);

  std::vector<std::string> w;
  // The dated name resolves with no warning, while month 13 and day 40 are no date, so that name
  // stays unknown and gets the default model's rate of 0.25.
  EXPECT_DOUBLE_EQ(EstimateCost("openai/gpt-5.4-2026-01-15", 1000000, 0, 0, 0, w), 2.5);
  EXPECT_TRUE(w.empty());
  EXPECT_DOUBLE_EQ(EstimateCost("openai/gpt-5.4-2026-13-40", 1000000, 0, 0, 0, w), 0.25);
  EXPECT_EQ(w, (std::vector<std::string>{
                   "unknown Codex model \"openai/gpt-5.4-2026-13-40\"; cost estimated using "
                   "gpt-5-mini pricing"}));
  w.clear();
  EXPECT_DOUBLE_EQ(EstimateCost("gpt-5", 0, 0, 1000000, 0, w), 1.25);  // input rate
  EXPECT_DOUBLE_EQ(EstimateCost("gpt-6-sol", 0, 0, 1000000, 0, w), 2.5);
  // Adding or removing a model in the pricing data changes this count, so the two have to be
  // updated together.
  EXPECT_EQ(Prices().models.size(), 33u);

  auto none = Parse(Assistant());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "parse Codex session: missing session metadata");
  auto other = Parse(Rec("session_meta", R"({"id":"other"})"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "parse Codex session: rollout session ID mismatch");
  // An arguments member that is an object and not a string fails the whole parse, where an
  // unreadable line just adds a warning.
  auto bad_args =
      Parse(Header() + Rec("response_item", R"({"type":"function_call","arguments":{}})"));
  ASSERT_FALSE(bad_args);
  EXPECT_TRUE(bad_args.error().Message().starts_with("read Codex transcript item on line 2: "));
  auto opts = codex_.ParseSession({.session_dir = "/x", .session_id = "a/b"});
  EXPECT_EQ(opts.error().Message(), "parse Codex session: invalid options");
  // Usage before any model: under the empty name, priced as the default.
  auto early = Parse(Header() + Snapshot(100));
  ASSERT_TRUE(early);
  EXPECT_NE(std::find(early->data.warnings.begin(), early->data.warnings.end(),
                      "unknown Codex model \"\"; cost estimated using gpt-5-mini pricing"),
            early->data.warnings.end());
}

// The models Codex picks by default, release by release, are priced as
// published, with no unknown-model warning.
TEST(CodexPricing, DefaultModelsOfCodexReleases) {
  struct Case {
    std::string model;
    double input, cached, output;  // dollars for a million tokens of each
  } cases[] = {
      {"gpt-5-codex", 1.25, 0.125, 10.0},        {"gpt-5-codex-mini", 0.25, 0.025, 2.0},
      {"gpt-5.1-codex", 1.25, 0.125, 10.0},      {"gpt-5.1-codex-max", 1.25, 0.125, 10.0},
      {"gpt-5.1-codex-mini", 0.25, 0.025, 2.0},  {"gpt-5.2-codex", 1.75, 0.175, 14.0},
      {"openai/gpt-5-codex", 1.25, 0.125, 10.0},
  };
  // A million tokens of one kind at a time makes the result equal that kind's rate. One warning
  // list passes through the three calls and must stay empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    std::vector<std::string> w;
    EXPECT_DOUBLE_EQ(EstimateCost(c.model, 1000000, 0, 0, 0, w), c.input);
    EXPECT_DOUBLE_EQ(EstimateCost(c.model, 0, 1000000, 0, 0, w), c.cached);
    EXPECT_DOUBLE_EQ(EstimateCost(c.model, 0, 0, 0, 1000000, w), c.output);
    EXPECT_TRUE(w.empty()) << w.front();
  }
  std::vector<std::string> w;
  // A name that merely begins with a known one is not matched to it: the ending -preview is no
  // date, so the default price applies.
  EstimateCost("gpt-5-codex-preview", 1, 0, 0, 0, w);
  EXPECT_EQ(w, (std::vector<std::string>{"unknown Codex model \"gpt-5-codex-preview\"; cost "
                                         "estimated using gpt-5-mini pricing"}));
}

// Results are compared as exact text, so member order counts too. The session_meta record, the
// developer message and the reasoning with an empty summary come back unchanged; the others are
// wrapped and carry their source as source_event.
TEST(CodexEntries, TranscriptEntries) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"type":"session_meta","payload":{"id":"s"}})",
       R"({"type":"session_meta","payload":{"id":"s"}})"},
      {R"({"type":"response_item","payload":{"type":"message","role":"developer","content":"x"}})",
       R"({"type":"response_item","payload":{"type":"message","role":"developer","content":"x"}})"},
      {R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}})",
       R"({"type":"user","uuid":"codex-event-7","timestamp":"t","message":{"role":"user","content":[{"text":"hi","type":"text"}],"model":"m"},"source_event":{"timestamp":"t","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hi"}]}}})"},
      {R"({"type":"response_item","payload":{"id":"i","type":"message","role":"assistant","content":null}})",
       R"({"type":"assistant","uuid":"i","message":{"role":"assistant","content":[],"model":"m"},"source_event":{"type":"response_item","payload":{"id":"i","type":"message","role":"assistant","content":null}}})"},
      {R"({"type":"response_item","payload":{"type":"reasoning","summary":[]}})",
       R"({"type":"response_item","payload":{"type":"reasoning","summary":[]}})"},
      {R"({"type":"response_item","payload":{"type":"function_call","call_id":"c","name":"n","arguments":"not json"}})",
       R"({"type":"assistant","uuid":"codex-event-7","message":{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"n","input":{"arguments":"not json"}}],"model":"m"},"source_event":{"type":"response_item","payload":{"type":"function_call","call_id":"c","name":"n","arguments":"not json"}}})"},
      {R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c"}})",
       R"({"type":"user","uuid":"codex-event-7","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":""}],"model":"m"},"source_event":{"type":"response_item","payload":{"type":"function_call_output","call_id":"c"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto j = json::Parse(c.line);
    // The 7 shows up as codex-event-7 where the payload has no id; the message with id "i" keeps
    // its own.
    auto e = TranscriptEntry(*j, "m", 7);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(json::Compact(*e), c.want);
  }
  auto items = json::Parse(
      R"([{"type":"input_image","image_url":"data:image/png;base64,iVBORw0KGgo=","detail":"auto"}])");
  auto img = TranscriptContent(&*items);
  ASSERT_TRUE(img);
  EXPECT_EQ(
      json::Compact(*img),
      R"([{"detail":"auto","source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"}])");
  EXPECT_FALSE(DecodeImageURL("data:image/png;base64,iVBORw0KGgo"));  // padding missing
  EXPECT_FALSE(DecodeImageURL("data:image/png;base64,"));             // no bytes
  EXPECT_FALSE(DecodeImageURL("data:text/plain;base64,aGk="));
}

}  // namespace
}  // namespace qb::trace::adapters::codex
