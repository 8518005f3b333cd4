/*
 * Checks pricing, transcript parsing, prefix scanning and source-folder lookup by feeding
 * hand-written JSON lines through the real functions and comparing exact numbers and messages. The
 * pricing tests build a usage table with AddUsage and read it back with ComputeCost. The
 * ClaudeTranscripts tests write files below the store's raw session folder and then call
 * ParseTranscripts, so the files have to be on disk before Parse runs. Expected counts follow from
 * the literal lines in each test, so an edit to a line usually means recounting the line numbers,
 * tokens and cost below it.
 */
#include "trace/adapters/claudecode/transcript.h"

#include <gtest/gtest.h>

#include "trace/adapters/claudecode/adapter.h"
#include "trace/adapters/claudecode/pricing.h"
#include "trace/adapters/fixture_test.h"
#include "trace/adapters/json/lenient.h"
#include "trace/adapters/line_reader.h"

namespace qb::trace::adapters::claudecode {
namespace {

namespace fs = std::filesystem;

using testing::WriteText;

// The usage goes in as raw JSON text, so a caller can leave out members. The message has no id,
// which makes two calls two separate responses, unlike the repeated lines of
// ARequestCountsOnceWhateverItsLines. The line ends with its own newline.
std::string Assistant(const std::string& model, const std::string& usage,
                      const std::string& ts = "2025-01-01T10:00:00Z") {
  return R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"model":")" + model +
         R"(","usage":)" + usage + R"(,"content":[{"type":"tool_use","name":"Edit"}]}})" + "\n";
}

// Prices one request by way of a fresh table. Several callers pass only input_tokens, so this
// relies on json::Int giving a value, not an error, for an absent member.
double CostOf(const std::string& model, const std::string& usage_json) {
  UsageByModel table;
  auto j = json::Parse(usage_json);
  RequestUsage u;
  u.input_tokens = *json::Int(*j, "input_tokens");
  u.output_tokens = *json::Int(*j, "output_tokens");
  u.cache_creation_input_tokens = *json::Int(*j, "cache_creation_input_tokens");
  u.cache_read_input_tokens = *json::Int(*j, "cache_read_input_tokens");
  // Without a cache_creation object the flag stays false, and the whole
  // cache_creation_input_tokens count is priced at one rate instead of being split by lifetime.
  if (auto cc = *json::Object(*j, "cache_creation")) {
    u.has_cache_creation = true;
    u.ephemeral_5m = *json::Int(*cc, "ephemeral_5m_input_tokens");
    u.ephemeral_1h = *json::Int(*cc, "ephemeral_1h_input_tokens");
  }
  AddUsage(table, model, u);
  return ComputeCost(table, [](std::string) {});
}

TEST(ClaudePricing, TheEmbeddedTableAndItsChecks) {
  // The count and the default model are pinned to the embedded table, so adding a model to
  // pricing.json or changing its default means changing these lines too.
  EXPECT_EQ(Prices().models.size(), 32u);
  EXPECT_EQ(Prices().default_model, "claude-sonnet-4-6");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{", "claude trace: invalid embedded pricing.json: "},
      {R"({"default_model":"a","models":{}})", "claude trace: embedded pricing.json has no models"},
      {R"({"default_model":"a","models":{"b":{"input":1}}})",
       "claude trace: default_model \"a\" missing from pricing.json models"},
      {R"({"default_model":"a","models":{"a":{"long_context_threshold":5}}})",
       "claude trace: pricing.json model \"a\" must set both long_context and "
       "long_context_threshold, or neither"},
  };
  for (const auto& c : cases) {
    auto p = DecodePricing(c.text);
    ASSERT_FALSE(p);
    // Only the start is compared, because the first case's message ends in a colon and goes on
    // with the parser's own text.
    EXPECT_TRUE(p.error().Message().starts_with(c.error)) << p.error().Message();
  }
  // A threshold below 1 counts as none.
  EXPECT_TRUE(
      DecodePricing(R"({"default_model":"a","models":{"a":{"long_context_threshold":0}}})"));
}

TEST(ClaudePricing, Costs) {
  const std::string base =
      R"({"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":100,"cache_read_input_tokens":1000)";
  // 10×3 + 5×15 + 100×3.75 + 1000×0.30 is 780, or 0.00078 dollars, which ComputeCost rounds to
  // four decimals.
  EXPECT_DOUBLE_EQ(CostOf("claude-sonnet-4-6", base + "}"), 0.0008);
  // 40 tokens at 3.75 and 60 at 6.00 instead of 100 at 3.75.
  EXPECT_DOUBLE_EQ(
      CostOf(
          "claude-sonnet-4-6",
          base +
              R"(,"cache_creation":{"ephemeral_5m_input_tokens":40,"ephemeral_1h_input_tokens":60}})"),
      std::round((30 + 75 + 40 * 3.75 + 60 * 6.0 + 300) / 1e6 * 10000) / 10000);
  // Long context is judged per request.
  EXPECT_DOUBLE_EQ(CostOf("claude-haiku-5-5", R"({"input_tokens":100000})"), 0.01);
  // The threshold itself still gets the normal rate: 100000 tokens cost 0.01, and one token more
  // puts the whole request on the higher rate, 0.05, not just the excess.
  EXPECT_DOUBLE_EQ(CostOf("claude-haiku-5-5", R"({"input_tokens":100001})"), 0.05);
  // The two requests add up to 120000 tokens, past the threshold, yet each is below it. The normal
  // rate gives 0.012; judging the sum would give 0.06.
  UsageByModel two;
  AddUsage(two, "claude-haiku-5-5", {.input_tokens = 60000});
  AddUsage(two, "claude-haiku-5-5", {.input_tokens = 60000});
  EXPECT_DOUBLE_EQ(ComputeCost(two, [](std::string) {}), 0.012);
}

class ClaudeTranscripts : public testing::AdapterFixture {
 protected:
  fs::path raw() { return store().RawSessionDir(); }
  // Reads whatever the test has written under raw() so far, so a test can add files and call it
  // again. The default ID matches a main transcript named s1.jsonl.
  base::Result<materials::ai::session::Evidence> Parse(const std::string& id = "s1") {
    return ParseTranscripts({.session_dir = raw().string(), .session_id = id});
  }
};

TEST_F(ClaudeTranscripts, ParsesMainAndSubagents) {
  std::string main =
      R"({"type":"user","sessionId":"s1","slug":"brave-fox","version":"2.1","cwd":"/w","gitBranch":"main","timestamp":"2025-01-01T12:00:00+02:00","message":{"content":"hi"}})"
      "\n" +
      Assistant(
          "claude-sonnet-4-6",
          R"({"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":100,"cache_read_input_tokens":1000})",
          "2025-01-01T10:00:59.9Z") +
      "\r\n" + R"({"type":"progress","timestamp":"2025-01-01T10:00:30Z"})" + "\n" +
      R"({"type":"assistant","message":{"content":"text"}})" + "\n" + "not json\n";
  WriteText(raw() / "s1.jsonl", main);
  fs::path subs = raw() / "s1" / "subagents";
  WriteText(subs / "agent-a1.meta.json", R"({"agentType":"Explore","description":"look"})");
  WriteText(subs / "agent-a1.jsonl",
            Assistant("claude-opus-4-6", R"({"input_tokens":7,"output_tokens":3})"));
  // Metadata without a transcript: the subagent is still listed, with zero tokens, and a warning
  // tells of the failed read.
  WriteText(subs / "agent-gone.meta.json", R"({"agentType":"Plan","description":"d"})");
  // A transcript without metadata is left out altogether: it is no subagent, its token is not in
  // the sums and its model "x" is not in models_used.
  WriteText(subs / "agent-nometa.jsonl", Assistant("x", R"({"input_tokens":1})"));
  // This subagent's ID is "main", the key of the main transcript's raw stream. It counts as a
  // subagent and in the usage, but its lines are kept out of raw_session so that they can't
  // replace the main ones.
  WriteText(subs / "agent-main.meta.json", R"({"agentType":"P","description":""})");
  WriteText(subs / "agent-main.jsonl", Assistant("claude-opus-4-6", R"({"input_tokens":1})"));

  auto ev = Parse();
  ASSERT_TRUE(ev) << ev.error().Message();
  const auto& d = ev->data;
  EXPECT_EQ(ev->id, "QUILLBEAM_AI_CODING_SESSION");
  EXPECT_EQ(d.schema_version, "v1");
  EXPECT_EQ(d.agent.name, "claude-code");
  EXPECT_EQ(d.agent.version, "2.1");
  EXPECT_EQ(d.session.id, "s1");
  EXPECT_EQ(d.session.slug, "brave-fox");
  // 12:00+02:00 is 10:00Z: ordered by instant, texts kept.
  EXPECT_EQ(d.session.started_at, "2025-01-01T12:00:00+02:00");
  EXPECT_EQ(d.session.ended_at, "2025-01-01T10:00:59.9Z");
  // The span is 59.9 seconds; the fraction is cut off, not rounded.
  EXPECT_EQ(d.session.duration_seconds, 59);
  EXPECT_EQ(d.git_context->branch, "main");
  EXPECT_EQ(d.git_context->work_dir, "/w");
  EXPECT_EQ(d.conversation->user_messages, 1);
  EXPECT_EQ(d.conversation->assistant_messages, 2);
  // The total is not the sum of the two counts above, which would be 3.
  EXPECT_EQ(d.conversation->total_messages, 4);
  EXPECT_EQ(d.model->primary, "claude-sonnet-4-6");  // "unknown" ties at 1; either may win
  // Sorted, with the subagents' models merged in. The assistant line that names no model adds no
  // entry.
  EXPECT_EQ(d.model->models_used,
            (std::vector<std::string>{"claude-opus-4-6", "claude-sonnet-4-6"}));
  EXPECT_EQ(d.usage->input_tokens, 10 + 7 + 1);
  EXPECT_EQ(d.usage->output_tokens, 5 + 3);
  // Input plus output only; the 1100 cache tokens of the main transcript are not part of it.
  EXPECT_EQ(d.usage->total_tokens, 18 + 8);
  ASSERT_EQ(d.tools_used->summary.size(), 1u);
  EXPECT_EQ(d.tools_used->summary[0].tool_name, "Edit");
  ASSERT_EQ(d.subagents.size(), 3u);
  EXPECT_EQ(d.subagents[0].id, "a1");
  EXPECT_EQ(d.subagents[0].tokens.input, 7);
  EXPECT_EQ(d.subagents[1].id, "gone");
  EXPECT_EQ(d.subagents[1].tokens.input, 0);
  // The four lines that parse; the blank and the malformed one are not kept.
  EXPECT_EQ(d.raw_session.at("main").size(), 4u);
  EXPECT_EQ(d.raw_session.at("a1").size(), 1u);
  EXPECT_FALSE(d.raw_session.contains("nometa"));
  EXPECT_FALSE(d.raw_session.contains("gone"));
  std::vector<std::string> want_warnings = {"Malformed JSON at s1.jsonl:6"};
  ASSERT_GE(d.warnings.size(), 3u);
  EXPECT_EQ(d.warnings[0], "Malformed JSON at s1.jsonl:6");
  EXPECT_TRUE(d.warnings[1].starts_with("Failed to read subagent agent-gone.jsonl: "));
  EXPECT_EQ(d.warnings.back(), "skipping subagent raw session with reserved key 'main'");
}

// Two responses as Claude Code writes them: one line per content block,
// each repeating the message's id, its request id and its usage (the last
// line's output count is the final one).
TEST_F(ClaudeTranscripts, ARequestCountsOnceWhateverItsLines) {
  auto line = [](const std::string& id, const std::string& block, const std::string& usage,
                 const std::string& ts) {
    // substr(4) drops "msg_", so "msg_01A" gets the request ID "req_01A" and lines of one response
    // share both IDs. An ID shorter than four characters would make substr throw.
    return R"({"parentUuid":"u0","isSidechain":false,"userType":"external","cwd":"/w","sessionId":"s1","version":"2.0.14","gitBranch":"main","message":{"id":")" +
           id +
           R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5-20250929","content":[)" +
           block + R"(],"stop_reason":null,"stop_sequence":null,"usage":)" + usage +
           R"(},"requestId":"req_)" + id.substr(4) +
           R"(","type":"assistant","uuid":"u1","timestamp":")" + ts + "\"}\n";
  };
  // The created count is used twice, as the total and as its 5-minute part, so all cache writes
  // here are priced at the 5-minute rate. Doubled braces are fmt's escape for literal ones.
  auto usage = [](int in, int created, int read, int out) {
    return fmt::format(
        R"({{"input_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{},"cache_creation":{{"ephemeral_5m_input_tokens":{},"ephemeral_1h_input_tokens":0}},"output_tokens":{},"service_tier":"standard"}})",
        in, created, read, created, out);
  };
  const std::string think = R"({"type":"thinking","thinking":"plan","signature":"c2ln"})";
  const std::string text = R"({"type":"text","text":"Writing it."})";
  const std::string write =
      R"({"type":"tool_use","id":"toolu_01","name":"Write","input":{"file_path":"/w/a.txt","content":"x\n"}})";
  const std::string bash =
      R"({"type":"tool_use","id":"toolu_02","name":"Bash","input":{"command":"git commit -am x"}})";
  // Seven lines, but two responses: msg_01A on three lines and msg_02B on two, with a prompt and a
  // tool result as user lines. The output counts grow within a response, 8, 8, 200 and then 3,
  // 112.
  std::string t =
      R"({"type":"user","sessionId":"s1","cwd":"/w","timestamp":"2025-09-01T10:00:00.000Z","message":{"role":"user","content":"write a"}})"
      "\n" +
      line("msg_01A", think, usage(9, 5000, 0, 8), "2025-09-01T10:00:02.000Z") +
      line("msg_01A", text, usage(9, 5000, 0, 8), "2025-09-01T10:00:02.100Z") +
      line("msg_01A", write, usage(9, 5000, 0, 200), "2025-09-01T10:00:04.000Z") +
      R"({"type":"user","sessionId":"s1","timestamp":"2025-09-01T10:00:05.000Z","message":{"role":"user","content":[{"tool_use_id":"toolu_01","type":"tool_result","content":"ok"}]}})"
      "\n" +
      line("msg_02B", text, usage(9, 300, 5000, 3), "2025-09-01T10:00:06.000Z") +
      line("msg_02B", bash, usage(9, 300, 5000, 112), "2025-09-01T10:00:07.000Z");
  WriteText(raw() / "s1.jsonl", t);
  auto ev = Parse();
  ASSERT_TRUE(ev) << ev.error().Message();
  const auto& d = ev->data;
  EXPECT_EQ(d.usage->input_tokens, 18);
  // 200 + 112, the last count of each response. Adding up every line would give 331, and 45
  // instead of 18 for the input.
  EXPECT_EQ(d.usage->output_tokens, 312);
  EXPECT_EQ(d.usage->cache_creation_input_tokens, 5300);
  EXPECT_EQ(d.usage->cache_read_input_tokens, 5000);
  // (18×3 + 312×15 + 5300×3.75 + 5000×0.30) / 10⁶
  EXPECT_DOUBLE_EQ(d.usage->estimated_cost_usd, 0.0261);
  EXPECT_EQ(d.conversation->assistant_messages, 2);
  // The line that carries the tool result counts as a user message as well as the prompt.
  EXPECT_EQ(d.conversation->user_messages, 2);
  EXPECT_EQ(d.conversation->total_messages, 4);
  // Each tool block stands on a line of its own, so blocks have to be gathered from all lines of a
  // response even though its usage counts once.
  EXPECT_EQ(d.tools_used->total_invocations, 2);
  // Merging lines into responses affects only the counts; the raw stream keeps each line.
  EXPECT_EQ(d.raw_session.at("main").size(), 7u);

  // A subagent's responses count the same way.
  fs::path subs = raw() / "s1" / "subagents";
  WriteText(subs / "agent-a1.meta.json", R"({"agentType":"Explore","description":"look"})");
  WriteText(subs / "agent-a1.jsonl",
            line("msg_03C", text, usage(4, 0, 0, 1), "2025-09-01T10:00:08.000Z") +
                line("msg_03C", bash, usage(4, 0, 0, 30), "2025-09-01T10:00:09.000Z"));
  // The main transcript is still in place, so the session's output becomes 312 + 30.
  ev = Parse();
  ASSERT_TRUE(ev) << ev.error().Message();
  EXPECT_EQ(ev->data.subagents.at(0).tokens.input, 4);
  EXPECT_EQ(ev->data.subagents.at(0).tokens.output, 30);
  EXPECT_EQ(ev->data.usage->output_tokens, 342);
}

TEST_F(ClaudeTranscripts, WarningLimitAndIdFallbacks) {
  std::string lines;
  for (int i = 0; i < 60; ++i) lines += "{bad\n";
  lines +=
      Assistant("mystery", R"({"input_tokens":1})") + Assistant("mystery", R"({"input_tokens":1})");
  WriteText(raw() / "only.jsonl", lines);
  // With an empty ID the parser looks for the newest .jsonl in the folder, and the session takes
  // its ID from that file's name.
  auto ev = ParseTranscripts({.session_dir = raw().string(), .session_id = ""});
  ASSERT_TRUE(ev) << ev.error().Message();
  const auto& w = ev->data.warnings;
  ASSERT_EQ(w.size(), 51u);
  EXPECT_EQ(w[49], "Malformed JSON at only.jsonl:50");
  EXPECT_EQ(w[50], "... further warnings suppressed (limit 50)");
  EXPECT_EQ(ev->data.session.id, "only");
  // The unknown model is priced as the default.
  EXPECT_DOUBLE_EQ(ev->data.usage->estimated_cost_usd, 0.0);
}

TEST_F(ClaudeTranscripts, LongLinesAndEdgeBytes) {
  struct Case {
    std::string name, text;
    bool ok;
    size_t lines;
  };
  // The filler is size - head - 4 letters and the closing is 3 bytes, so the result has size - 1
  // bytes, or size with its newline. A size below the head's length plus 4 would wrap around in
  // the unsigned subtraction.
  auto line_of = [](size_t size) {
    std::string head = R"({"type":"user","message":{"content":")";
    std::string l = head + std::string(size - head.size() - 4, 'a') + "\"}}";
    return l;  // without newline: size - 1 bytes + closing
  };
  std::string max = line_of(kMaxTranscriptLine + 1);
  ASSERT_EQ(max.size(), kMaxTranscriptLine);
  std::string over = line_of(kMaxTranscriptLine + 2);
  // A line that can't be used costs only itself: the parse still succeeds and the other lines are
  // kept. Raw invalid bytes inside a string are accepted, while an escaped lone surrogate makes
  // its line fail. The million brackets must be refused without exhausting the stack.
  std::vector<Case> cases = {
      {"a line of the limit", max + "\n", true, 1},
      {"a line past the limit is passed over", "{\"type\":\"user\"}\n" + over + "\n", true, 1},
      {"CRLF and no final newline", "{\"type\":\"user\"}\r\n{\"type\":\"user\"}", true, 2},
      {"a leading BOM is read past", "\xEF\xBB\xBF{\"type\":\"user\"}\n", true, 1},
      {"invalid UTF-8 is kept", "{\"type\":\"user\",\"x\":\"\xff\"}\n", true, 1},
      {"a lone surrogate", "{\"type\":\"user\",\"x\":\"\\ud800\"}\n", true, 0},
      {"deep nesting", std::string(1000000, '[') + "\n", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(raw() / "s1.jsonl", c.text);
    auto ev = Parse();
    ASSERT_EQ(bool(ev), c.ok) << (ev ? "" : ev.error().Message());
    if (!ev) {
      EXPECT_EQ(ev.error().Message(), "reading session file: token too long");
      continue;
    }
    // at() throws on an absent key, so this also shows that the "main" stream exists when no line
    // was kept.
    EXPECT_EQ(ev->data.raw_session.at("main").size(), c.lines);
  }
}

// LeadingText finds a text member by its path in a line that may be cut off anywhere. The cases
// hold it to the right depth, so a nested "type" is not taken for the outer one, and to complete
// values, so "us" without its closing quote gives nothing. Quotes, braces and commas inside
// strings must not mislead it, and an invalid escape or an outer array gives an empty result.
TEST(LeadingText, FromTheFirstBytesOfALine) {
  struct Case {
    std::string head, want;
  } const kCases[] = {
      {R"({"parentUuid":null,"isSidechain":false,"type":"user","message":{"content":[{"type":"ima)",
       "user"},
      {R"( { "cwd" : "/a,b}" , "n": 12, "o":{"type":"x"}, "l":[1,{"type":"y"}], "type":"progress")",
       "progress"},
      {R"({"message":{"content":[{"type":"image","source":{"data":"iVBOR)", ""},
      {R"({"typ)", ""},
      {R"({"type":"us)", ""},
      {R"({"a":"\"type\":\"user\"","type":"assistant",)", "assistant"},
      {R"({"type":"u\ser"})", ""},
      {R"(["type","user"])", ""},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(LeadingText(c.head, {"type"}), c.want) << c.head;
  // A path into nested objects, as a Codex record holds its payload.
  const std::string codex =
      R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,iVBO)";
  EXPECT_EQ(LeadingText(codex, {"payload", "role"}), "user");
  EXPECT_EQ(LeadingText(codex, {"payload", "type"}), "message");
  EXPECT_EQ(LeadingText(codex, {"type"}), "response_item");
  // The member exists but is a list, and only text is returned.
  EXPECT_EQ(LeadingText(codex, {"payload", "content"}), "");
  // The path goes on below a string, where there is nothing to enter.
  EXPECT_EQ(LeadingText(codex, {"timestamp", "x"}), "");
  // The payload has no role, and the outer one must not stand in for it.
  EXPECT_EQ(LeadingText(R"({"payload":{"x":1},"role":"user"})", {"payload", "role"}), "");
}

TEST_F(ClaudeTranscripts, SourceFolderAndCopyFallback) {
  const std::string projects = (home() / ".claude" / "projects").string();
  // Holds only while HomeDir resolves to the fixture's home folder, on which the copy further down
  // depends too.
  EXPECT_EQ(ClaudeProjectsDir(), projects);
  EXPECT_EQ(EncodeCWDForClaudePath("/work/my.app"), "-work-my-app");
  // The test creates none of these files beforehand, so the check rests on the paths. A subagent's
  // path leads up to the same folder as the main transcript's, and a file of the right name one
  // folder too deep is refused.
  struct Case {
    std::string path, id, want_dir, error;
  } cases[] = {
      {projects + "/F/s1.jsonl", "s1", projects + "/F", ""},
      {projects + "/F/s1/subagents/agent-a.jsonl", "s1", projects + "/F", ""},
      {projects + "/F/other.jsonl", "s1", "", "does not belong to session"},
      {"rel/s1.jsonl", "s1", "", "is not absolute"},
      {"/tmp/F/s1.jsonl", "s1", "", "is outside"},
      {projects + "/F/a/s1.jsonl", "s1", "", "is outside"},
      {projects + "/F/x.jsonl", "a/b", "", "cannot name a transcript file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = TranscriptSourceDir(projects, c.path, c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->string(), c.want_dir);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << r.error().Message();
    }
  }
  Adapter claude;
  // The transcript path given below lies outside the projects folder, so the copy falls back to
  // the folder encoded from the cwd: "/w/my.app" gives "-w-my-app".
  WriteText(fs::path(projects) / "-w-my-app" / "s9.jsonl", "{\"type\":\"user\"}\n");
  WriteText(fs::path(projects) / "-w-my-app" / "s9" / "subagents" / "agent-q.jsonl", "{}\n");
  ASSERT_TRUE(claude.CopySessionData(
      store(), {.session_id = "s9", .cwd = "/w/my.app", .transcript_path = "/elsewhere/s9.jsonl"}));
  EXPECT_EQ(testing::ReadText(raw() / "s9.jsonl"), "{\"type\":\"user\"}\n");
  EXPECT_TRUE(fs::exists(raw() / "s9" / "subagents" / "agent-q.jsonl"));
  // With a slash the ID would reach into another folder, so it is refused before any file is
  // looked up.
  auto bad = claude.CopySessionData(store(), {.session_id = "a/b", .cwd = "/w"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "session ID \"a/b\" cannot name a transcript file");
}

}  // namespace
}  // namespace qb::trace::adapters::claudecode
