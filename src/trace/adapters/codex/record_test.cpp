/*
 * Runs a table of lines through both readers of a Codex record and requires the same answer from
 * each. ReadCompactRecord must take exactly the lines marked for it, and its record must then
 * equal the one ReadTreeRecord builds. ReadRecord must match the tree's result for each line,
 * whether that is a record, no record or an error. A second test pins the full text of one
 * converted entry, so that both readers drifting in the same way would still be noticed there.
 */
#include "trace/adapters/codex/record.h"

#include <gtest/gtest.h>

namespace qb::trace::adapters::codex {
namespace {

// The payload is spliced in as raw JSON and not encoded, so a case controls its exact bytes. That
// matters here: a single space after a colon is enough to send a line to the tree.
std::string Item(const std::string& payload, const std::string& type = "response_item") {
  return R"({"timestamp":"2026-01-01T00:00:00Z","type":")" + type + R"(","payload":)" + payload +
         "}";
}

// Every line either reader takes must come out of both alike; `compact`
// says whether the line is read without its tree.
TEST(CodexRecord, CompactReaderAgreesWithTheTree) {
  // The flag is part of the expectation and not a hint. Integer range shows the boundary:
  // input_tokens of 9223372036854775807, the largest int64_t, is read compactly, while
  // 9223372036854775808 must be left to the tree.
  struct Case {
    std::string line;
    bool compact;
  } cases[] = {
      // Records that stay their line.
      {Item(R"({"id":"s1","cli_version":"0.9","model_provider":"openai"})", "session_meta"), true},
      {Item(R"({"model":"gpt-5"})", "turn_context"), true},
      {Item(R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":10,)"
            R"("cached_input_tokens":4,"output_tokens":-2,"total_tokens":null}}})",
            "event_msg"),
       true},
      {Item(R"({"type":"token_count","info":null})", "event_msg"), true},
      {Item(R"({"response_id":"r1","usage":{"input_tokens":9223372036854775807},)"
            R"("thread_token_usage":{}})",
            "token_usage_record"),
       true},
      {Item(R"({"type":"message","role":"system","content":[{"type":"input_text","text":"x"}]})"),
       true},
      {Item(R"({"type":"reasoning","summary":[{"text":""},{"text":null},{}]})"), true},
      {Item(R"({"type":"web_search_call","arguments":5})"), true},
      {R"({"type":"x","payload":{},"timestamp":null,"other":[1,{"a":"\u0001"}]})", true},
      // Converted records.
      {Item(
           R"({"type":"message","role":"user","content":[{"type":"input_text","text":"a\"\\\n<é>"},)"
           R"({"zeta":1,"type":"output_text","alpha":[]},{"type":5},{}]})"),
       true},
      {Item(R"({"type":"message","role":"assistant","id":"m1","content":"plain"})"), true},
      {Item(R"({"type":"message","role":"assistant","content":null})"), true},
      {Item(R"({"type":"reasoning","summary":[{"text":"one"},{"text":""},{"text":"two\t"}]})"),
       true},
      {Item(
           R"({"type":"function_call","name":"shell","call_id":"c1","arguments":"{\"cmd\":[\"ls\"]}"})"),
       true},
      {Item(R"({"type":"function_call","name":"shell","arguments":"{ \"cmd\" : 1 , \"cmd\":2}"})"),
       true},
      {Item(R"({"type":"function_call","arguments":"[1]"})"), true},
      {Item(R"({"type":"function_call","arguments":"not json"})"), true},
      {Item(R"({"type":"function_call","call_id":"","name":""})"), true},
      {Item(
           R"({"type":"custom_tool_call","name":"apply_patch","input":"*** Begin","quillbeam.replaced":""})"),
       true},
      {Item(R"({"type":"custom_tool_call","name":"apply_patch"})"), true},
      {Item(R"({"type":"function_call_output","call_id":"c1","output":"done"})"), true},
      {Item(R"({"type":"function_call_output","call_id":"c1","output":{"k":[1,2]}})"), true},
      {Item(R"({"type":"custom_tool_call_output","output":[{"type":"input_text","text":"t"}]})"),
       true},
      {Item(R"({"type":"function_call_output"})"), true},
      {"  \t" + Item(R"({"type":"message","role":"user","content":"hi"})") + "\r", true},
      // Left to the tree: not the encoder's form, names matched without
      // case, types the tree reader refuses, images, replaced inputs.
      {Item(R"({"type": "message","role":"user","content":"hi"})"), false},
      {Item(R"({"type":"message","role":"user","content":"caf\u00e9"})"), false},
      {Item(R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":1.5}}})",
            "event_msg"),
       false},
      {Item(R"({"usage":{"input_tokens":9223372036854775808}})", "token_usage_record"), false},
      {Item(R"({"usage":{"input_tokens":"9"}})", "token_usage_record"), false},
      {Item(R"({"Type":"message","role":"user","content":"hi"})"), false},
      {R"({"Timestamp":"2026-01-01T00:00:00Z","type":"x","payload":{}})", false},
      {Item(R"({"type":"message","role":"user","content":[{"TYPE":"input_text","text":"x"}]})"),
       false},
      {Item(R"({"type":"message","role":"user","content":[{"type":"input_text","a\"b":1}]})"),
       false},
      {Item(
           R"({"type":"message","role":"user","content":[{"type":"input_image","image_url":"x"}]})"),
       false},
      {Item(R"({"type":"message","role":"user","content":{}})"), false},
      {Item(R"({"type":"message","role":"user","content":["x"]})"), false},
      {Item(R"({"type":"message","role":7})"), false},
      {Item(R"({"type":"message","role":"user","path":[]})"), false},
      {Item(R"({"type":"reasoning","summary":[{"text":1}]})"), false},
      {Item(R"({"type":"reasoning","summary":{}})"), false},
      {Item(R"({"type":"custom_tool_call","input":"p","quillbeam.replaced":{"digest":"d"}})"),
       false},
      {Item(R"({"type":"function_call_output","output":[1]})"), false},
      {Item("null"), false},
      {Item("[]"), false},
      {R"({"timestamp":"t","payload":{}})", false},
      {R"({"type":"","payload":{}})", false},
      {R"({"type":"x"})", false},
      {"\xef\xbb\xbf" + Item("{}"), false},
      {"\v" + Item("{}"), false},
      {Item(std::string(1100, '[') + std::string(1100, ']')), false},
      {"[1]", false},
      {"{", false},
  };
  // Each line goes through all three entry points with the same model and line number, since the
  // entry may depend on both.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto compact = ReadCompactRecord(c.line, "gpt-5", 7);
    // Checked even when the records would agree. Without it, a compact reader that gave up on a
    // line it should take would pass unnoticed, because the tree would still produce the right
    // record.
    EXPECT_EQ(compact.has_value(), c.compact);
    auto tree = ReadTreeRecord(c.line, "gpt-5", 7);
    if (compact) {
      // These stop the test before the result is dereferenced below. A line the compact reader
      // accepts may be neither an error nor an invalid record for the tree.
      ASSERT_TRUE(tree) << tree.error().Message();
      ASSERT_TRUE(tree->has_value());
      // The entry text is also part of the full comparison that follows; comparing it alone first
      // makes a mismatch print the two texts.
      EXPECT_EQ(compact->entry.text(), (*tree)->entry.text());
      EXPECT_EQ(*compact, **tree);
    }
    auto either = ReadRecord(c.line, "gpt-5", 7);
    // This compares success with success, not record with record: an error from the tree must be
    // an error here too.
    ASSERT_EQ(either.has_value(), tree.has_value());
    if (either) {
      // Compares the optionals, so two results of nullopt count as equal. That covers lines such
      // as "null" that yield no record without being an error.
      EXPECT_EQ(*either, *tree);
    }
  }
}

// The converted entry as the evidence holds it, the line spliced in last.
TEST(CodexRecord, ConvertedEntryText) {
  // The arguments are a JSON string holding an object. In the entry they must appear as the object
  // itself, so {\"cmd\":1} in the line becomes "input":{"cmd":1}.
  std::string line =
      Item(R"({"type":"function_call","name":"shell","call_id":"c1","arguments":"{\"cmd\":1}"})");
  // An empty model leaves the message without a model member, and line number 3 becomes the uuid
  // codex-event-3.
  auto r = ReadCompactRecord(line, "", 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->entry.text(),
      R"({"type":"assistant","uuid":"codex-event-3","timestamp":"2026-01-01T00:00:00Z",)"
      R"("message":{"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"shell",)"
      R"("input":{"cmd":1}}]},"source_event":)" +
          line + "}");
  // The payload fields are filled for a converted record as well, not just the entry.
  EXPECT_EQ(r->payload.call_id, "c1");
  EXPECT_EQ(r->type, "response_item");
}

}  // namespace
}  // namespace qb::trace::adapters::codex
