/*
 * Feeds hand-built event records to the spec rewrite, the pasted-image listing and the cat parser,
 * and compares the resulting JSON. Small builders make one serialized event each, and a request
 * and its completion belong together through a shared call id. Replace wraps the texts as the
 * "main" stream, rewrites them and writes the results back into the same vector, so the tests
 * address records by position. The fixture holds a spec on disk and the map from its digest to the
 * stored one, which tests extend before calling Run.
 */
#include "trace/adapters/copilot/rewrite.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "trace/adapters/copilot/adapter.h"
#include "trace/adapters/fixture_test.h"
#include "trace/adapters/images.h"
#include "trace/pointer/digest.h"
#include "trace/state/store.h"

namespace qb::trace::adapters::copilot {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Ends in a line feed, so an exit report appended straight after it starts on its own line.
const std::string kSpec = "# Plan\nstep one\nstep two\n";
// Differs from the digest of kSpec, so a pointer that carries it shows that the mapped value was
// written and not the digest of the matched text.
const std::string kStored = "sha256:" + std::string(64, 'a');
const Json kPointer = {{"type", "quillbeam.replaced"}, {"digest", kStored}};

// The extra key lands beside "data" at the top level of the event, not inside it. The fraction in
// the timestamp matters to the image test, which expects whole seconds.
std::string Event(const std::string& type, Json data, const std::string& extra_key = "",
                  const std::string& extra = "") {
  Json e = {{"type", type}, {"timestamp", "2026-01-01T00:00:00.250Z"}, {"data", std::move(data)}};
  if (!extra_key.empty()) e[extra_key] = extra;
  return e.dump();
}
// The arguments may be an object or a bare string; the patch test passes both forms.
std::string Request(const std::string& id, const std::string& name, Json args) {
  return Event(
      "assistant.message",
      {{"toolRequests",
        Json::array({{{"toolCallId", id}, {"name", name}, {"arguments", std::move(args)}}})}});
}
// The output is stored twice, as content and as detailedContent, so replacing one result removes
// its bytes twice.
std::string Complete(const std::string& id, const std::string& content, bool success = true,
                     Json shell = nullptr) {
  Json data = {{"toolCallId", id},
               {"success", success},
               {"result", {{"content", content}, {"detailedContent", content}}}};
  // A null shell leaves the key out altogether, so those cases test a completion without shell
  // details, not one with a null value.
  if (!shell.is_null()) data["shellExecution"] = std::move(shell);
  return Event("tool.execution_complete", std::move(data));
}
// The working directory given here is what lets a test write a relative operand such as "cat
// short.md" for a file under root().
std::string RewriteStart(const fs::path& cwd) {
  return Event("session.start", {{"sessionId", "s1"}, {"context", {{"cwd", cwd.string()}}}});
}
Json DataOf(const std::string& record) { return Json::parse(record)["data"]; }
// A text's length as a JSON string with "<", ">" and "&" escaped, as the
// rewritten records write it.
int64_t EscapedLength(const std::string& s) {
  // The dumped size already includes the two quotes and the backslash escapes, so a line feed
  // counts as two bytes.
  auto n = static_cast<int64_t>(Json(s).dump().size());
  for (char c : s) {
    if (c == '<' || c == '>' || c == '&') n += 5;
  }
  return n;
}

using Texts = std::vector<std::string>;

pointer::Report Replace(Texts& texts, const pointer::Sources& sources) {
  agent::RawStreams raw;
  raw["main"] = testing::RecordsOf(texts);
  pointer::Report r = ReplaceSpecCopies(raw, sources);
  // Relies on the rewrite keeping the number and order of records: text i must still be the record
  // built from text i.
  for (size_t i = 0; i < texts.size(); ++i) texts[i] = raw["main"][i].text();
  return r;
}

class CopilotRewrite : public testing::AdapterFixture {
 protected:
  void SetUp() override {
    AdapterFixture::SetUp();
    spec_ = root() / "spec.md";
    testing::WriteText(spec_, kSpec);
    // The key is the digest of the text to look for, the value the digest that its pointer names.
    sources_[pointer::Digest(kSpec)] = kStored;
  }
  // Runs twice: the second run must find nothing more.
  pointer::Report Run(Texts& texts) {
    pointer::Report r = Replace(texts, sources_);
    // The second run works on a copy, so the caller still gets the records and the report of the
    // first run.
    Texts again = texts;
    pointer::Report second = Replace(again, sources_);
    EXPECT_EQ(again, texts) << "a second run changed the records";
    // Entries in the second report are fine, for instance skips, as long as they replaced nothing.
    for (const auto& [name, result] : second) EXPECT_EQ(result.replaced, 0) << name;
    return r;
  }
  fs::path spec_;
  pointer::Sources sources_;
};

// Calls Replace directly because Run always passes sources_. With the spec in the map this cat
// would be replaced, so the empty map alone keeps the records as they are.
TEST_F(CopilotRewrite, NothingWithoutSources) {
  Texts texts = {Request("c1", "bash", {{"command", "cat " + spec_.string()}}),
                 Complete("c1", kSpec + "<exited with exit code 0>")};
  Texts before = texts;
  EXPECT_TRUE(Replace(texts, {}).empty());
  EXPECT_EQ(texts, before);
}

TEST_F(CopilotRewrite, ShellAndViewOutputs) {
  // The shell case puts a line feed between this text and the exit report. That line feed is not
  // in the file, so the match has to succeed without counting it as file content.
  const std::string no_final_lf = "# Plan\nonly line";
  testing::WriteText(root() / "short.md", no_final_lf);
  // Maps to the same stored digest as kSpec, so one kPointer check serves every replaced case.
  sources_[pointer::Digest(no_final_lf)] = kStored;
  struct Case {
    const char* name;
    std::string tool;
    Json args;
    std::string output;
    bool success;
    Json shell;
    bool replaced;
  };
  const std::string cat = "cat " + spec_.string();
  const Case cases[] = {
      {"the file and the exit report",
       "bash",
       {{"command", cat}},
       kSpec + "<exited with exit code 0>",
       true,
       nullptr,
       true},
      {"a file without a final line feed",
       "bash",
       {{"command", "cat short.md"}},
       no_final_lf + "\n<exited with exit code 0>",
       true,
       nullptr,
       true},
      {"a shell id report",
       "powershell",
       {{"command", cat}},
       kSpec + "<shellId: 3 completed with exit code 0>\n",
       true,
       nullptr,
       true},
      {"exit code 1 in the report",
       "bash",
       {{"command", cat}},
       kSpec + "<exited with exit code 1>",
       true,
       nullptr,
       false},
      {"no exit report", "bash", {{"command", cat}}, kSpec, true, nullptr, false},
      {"a failed call",
       "bash",
       {{"command", cat}},
       kSpec + "<exited with exit code 0>",
       false,
       nullptr,
       false},
      {"a non-zero exit code of the shell",
       "bash",
       {{"command", cat}},
       kSpec + "<exited with exit code 0>",
       true,
       {{"exitCode", 2}},
       false},
      {"a whole view", "view", {{"path", spec_.string()}}, kSpec, true, nullptr, true},
      {"a view of a range",
       "view",
       {{"path", spec_.string()}, {"view_range", {1, 2}}},
       kSpec,
       true,
       nullptr,
       false},
      {"another tool", "grep", {{"pattern", "x"}}, kSpec, true, nullptr, false},
  };
  for (const Case& c : cases) {
    // Each case gets fresh records, with the completion at index 2, where the checks below look
    // for it.
    Texts texts = {RewriteStart(root()), Request("c1", c.tool, c.args),
                   Complete("c1", c.output, c.success, c.shell)};
    Texts before = texts;
    pointer::Report r = Run(texts);
    if (!c.replaced) {
      EXPECT_EQ(texts, before) << c.name;
      continue;
    }
    Json result = DataOf(texts[2])["result"];
    EXPECT_FALSE(result.contains("content")) << c.name;
    EXPECT_FALSE(result.contains("detailedContent")) << c.name;
    // A bare pointer, not a list of blocks: when the output is just the file and a successful exit
    // report, the report goes too.
    EXPECT_EQ(result["quillbeam.replaced"], kPointer) << c.name;
    EXPECT_EQ(r["file_read"].replaced, 1) << c.name;
    // Both copies of the whole output count, though replaced is 1. For the whole view, kSpec has
    // 25 bytes, 30 as a JSON string with three escaped line feeds and two quotes, so 60 are
    // removed.
    int64_t removed = 2 * EscapedLength(c.output);
    EXPECT_EQ(r["file_read"].bytes_removed, removed) << c.name;
  }
}

TEST_F(CopilotRewrite, CopiesAmongOtherLinesOnlyInTheCallThatReadThem) {
  const std::string other = "# Other\nline\n";
  testing::WriteText(root() / "other.md", other);
  // A digest of its own, so the block checks can tell which file each pointer stands for and that
  // they keep the order of the output.
  sources_[pointer::Digest(other)] = "sha256:" + std::string(64, 'b');
  // The two files follow each other with no line between them, so the end of one copy must be
  // found where the next begins.
  std::string output = "before\n" + kSpec + other + "after\n<exited with exit code 0>";
  Texts texts = {
      RewriteStart(root()),
      Request("c1", "bash", {{"command", "cd x && cat -- spec.md 'other.md' | head"}}),
      Complete("c1", output),
      Request("c2", "bash", {{"command", "echo hi"}}),
      Complete("c2", output),
      Request("c3", "bash", {{"command", "cat -n spec.md"}}),
      Complete("c3", "     1\t# Plan\n<exited with exit code 0>"),
  };
  Texts before = texts;
  pointer::Report r = Run(texts);
  // Counts copies, not results: one completion yields two.
  EXPECT_EQ(r["file_read"].replaced, 2);
  // Text around the copies has to survive, so the pointer value becomes an array of text and
  // pointer blocks in output order.
  Json blocks = DataOf(texts[2])["result"]["quillbeam.replaced"];
  ASSERT_TRUE(blocks.is_array()) << texts[2];
  ASSERT_EQ(blocks.size(), 5u) << blocks;
  EXPECT_EQ(blocks[0], (Json{{"type", "text"}, {"text", "before\n"}}));
  EXPECT_EQ(blocks[1], kPointer);
  EXPECT_EQ(blocks[2]["digest"], "sha256:" + std::string(64, 'b'));
  EXPECT_EQ(blocks[3], (Json{{"type", "text"}, {"text", "after\n"}}));
  EXPECT_EQ(blocks[4], (Json{{"type", "text"}, {"text", "<exited with exit code 0>"}}));
  EXPECT_EQ(texts[4], before[4]) << "the same text in a call that did not cat it";
  EXPECT_EQ(texts[6], before[6]) << "numbered lines hold no copy";
}

TEST_F(CopilotRewrite, WriteArguments) {
  // Stripping the leading plus from the three added lines gives exactly kSpec, which is what ties
  // the patch to the stored digest.
  std::string added =
      "*** Begin Patch\n*** Add File: docs/plan.md\n+# Plan\n+step one\n+step "
      "two\n*** End Patch\n";
  std::string two =
      "*** Begin Patch\n*** Add File: docs/plan.md\n+# Plan\n+step one\n+step "
      "two\n*** Update File: a.txt\n@@\n-x\n+y\n*** End Patch\n";
  // The test never creates these paths, so the match must come from the text in the arguments.
  // Whether a request is rewritten depends on a later record, its completion, which c4 lacks.
  Texts texts = {
      Request("c1", "create", {{"path", "/r/docs/plan.md"}, {"file_text", kSpec}}),
      Complete("c1", "Created file"),
      Request("c2", "apply_patch", added),
      Complete("c2", "Done"),
      Request("c3", "apply_patch", {{"input", two}}),
      Complete("c3", "Done"),
      Request("c4", "create", {{"path", "/r/never.md"}, {"file_text", kSpec}}),
  };
  Texts before = texts;
  pointer::Report r = Run(texts);
  EXPECT_EQ(r["file_write"].replaced, 2);
  Json create = DataOf(texts[0])["toolRequests"][0]["arguments"];
  EXPECT_EQ(create, (Json{{"path", "/r/docs/plan.md"}, {"quillbeam.replaced", kPointer}}));
  Json patch = DataOf(texts[2])["toolRequests"][0]["arguments"];
  // The argument was a bare string; it turns into an object whose path comes from the Add File
  // header.
  EXPECT_EQ(patch, (Json{{"path", "docs/plan.md"}, {"quillbeam.replaced", kPointer}}));
  // The create loses just its file_text, the patch its whole text with markers. Neither holds a
  // character that needs the longer escape, so the plain dumped size is enough.
  EXPECT_EQ(r["file_write"].bytes_removed,
            static_cast<int64_t>(Json(kSpec).dump().size() + Json(added).dump().size()));
  EXPECT_EQ(texts[4], before[4]) << "a patch that also updates another file";
  EXPECT_EQ(texts[6], before[6]) << "a request whose call never completed";
}

TEST_F(CopilotRewrite, HookRecords) {
  std::string cat = "cat " + spec_.string();
  // The first hook comes before the completion of c1, so its copy too is rewritten on the strength
  // of a later record.
  Texts texts = {
      Request("c1", "create", {{"path", "p.md"}, {"file_text", kSpec}}),
      Event(
          "hook.start",
          {{"hookType", "preToolUse"},
           {"input",
            {{"toolCalls", Json::array({{{"id", "c1"},
                                         {"name", "create"},
                                         {"args", {{"path", "p.md"}, {"file_text", kSpec}}}}})}}}}),
      Complete("c1", "Created"),
      Request("c2", "bash", {{"command", cat}}),
      Complete("c2", kSpec + "<exited with exit code 0>"),
      Event("hook.start",
            {{"hookType", "postToolUse"},
             {"input",
              {{"toolCallId", "c2"},
               {"toolName", "bash"},
               {"toolArgs", {{"command", cat}}},
               {"toolResult", {{"textResultForLlm", kSpec + "<exited with exit code 0>"}}}}}}),
  };
  pointer::Report r = Run(texts);
  // The write counts in the request and in the hook that repeats it.
  EXPECT_EQ(r["file_write"].replaced, 2);
  EXPECT_EQ(r["file_read"].replaced, 2);
  Json pre = DataOf(texts[1])["input"]["toolCalls"][0]["args"];
  EXPECT_EQ(pre["quillbeam.replaced"], kPointer);
  EXPECT_FALSE(pre.contains("file_text"));
  Json post = DataOf(texts[5])["input"]["toolResult"];
  // Compares the whole object, so textResultForLlm must be gone and nothing else left beside the
  // pointer.
  EXPECT_EQ(post, (Json{{"quillbeam.replaced", kPointer}}));
}

TEST_F(CopilotRewrite, TranscriptEntriesAreRebuiltFromTheirEvent) {
  // One event per line, as the parser reads them from disk. The session id in the start event
  // matches the one in the file path and in the ParseSession call.
  std::string log = RewriteStart(root()) + "\n" +
                    Request("c1", "bash", {{"command", "cat spec.md"}}) + "\n" +
                    Complete("c1", kSpec + "<exited with exit code 0>") + "\n";
  testing::WriteText(state::RawSessionPath(store().RawSessionDir(), "s1"), log);
  Adapter copilot;
  auto ev =
      copilot.ParseSession({.session_dir = store().RawSessionDir().string(), .session_id = "s1"});
  ASSERT_TRUE(ev) << ev.error().Message();
  agent::RawStreams raw = ev->data.raw_session;
  ASSERT_EQ(raw["main"].size(), 3u);
  std::string uuid = raw["main"][2].Value()["uuid"];
  // The fallback id uses the one-based position in the log: index 2 gives 3. It must stay the same
  // when the entry is rebuilt.
  EXPECT_EQ(uuid, "copilot-event-3") << "the event has no id";
  pointer::Report r = copilot.ReplaceSpecCopies(raw, sources_);
  EXPECT_EQ(r["file_read"].replaced, 1);
  const base::Json entry = raw["main"][2].Value();
  EXPECT_EQ(entry["uuid"], uuid);
  // Goes through dump and parse to compare as the test's own Json type. In the transcript the
  // pointer sits in a content array, even when it is the sole block.
  EXPECT_EQ(Json::parse(entry["message"]["content"][0]["content"].dump()), Json::array({kPointer}));
  // The embedded event changes along with the message built from it, yet the report counts one
  // replacement.
  EXPECT_FALSE(entry["source_event"]["data"]["result"].contains("content"));
}

TEST(CopilotCatPaths, Operands) {
  struct Case {
    std::string command;
    std::vector<std::string> want;
  };
  // Operands end at a separator, pipe, redirection, closing parenthesis, backtick or line feed. An
  // unclosed quote yields nothing, "concat" and "cats" are not the command, and a second "cat"
  // straight after the first is an operand.
  const Case cases[] = {
      {"cat a.md", {"a.md"}},
      {"cat -n a.md b.md", {"a.md", "b.md"}},
      {"cat \"my spec.md\" 'x y'", {"my spec.md", "x y"}},
      {"cat 'open", {}},
      {"ls; cat a|wc", {"a"}},
      {"echo $(cat a)", {"a"}},
      {"concat a; cats b; cat", {}},
      {"cat a > out; cat <in", {"a"}},
      {"x=`cat a`", {"a"}},
      {"cat\ta\nb", {"a"}},
      {"cat cat b", {"cat", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(CatPaths(c.command), c.want) << c.command;
}

// --- pasted images ------------------------------------------------------------------

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string kGIF = "GIF89a-pixels";

// A non-empty agent adds a top-level agentId, which marks the message as a sub-agent's.
std::string UserMessage(Json attachments, const std::string& agent = "") {
  Json data = {{"content", "look"}, {"attachments", std::move(attachments)}};
  return Event("user.message", std::move(data), agent.empty() ? "" : "agentId", agent);
}
// The id is passed apart from the bytes so that a test can build an asset whose id does not match
// its content.
std::string Asset(const std::string& id, const std::string& bytes) {
  return Event("session.binary_asset",
               {{"assetId", id}, {"mimeType", "image/gif"}, {"data", base::Base64Encode(bytes)}});
}

TEST_F(CopilotRewrite, PastedImages) {
  std::string gif_id = ContentDigest(kGIF);
  std::string bad_id = "sha256:" + std::string(64, 'c');
  // The attachments come before the assets they name, so resolving an id means looking at later
  // records.
  Texts texts = {
      UserMessage(Json::array({{{"mimeType", "image/png"}, {"data", base::Base64Encode(kPNG)}},
                               {{"mimeType", "image/gif"}, {"assetId", gif_id}},
                               {{"mimeType", "text/plain"}, {"data", base::Base64Encode("t")}},
                               {{"mimeType", "image/gif"}, {"assetId", bad_id}}})),
      Asset(gif_id, kGIF),
      Asset(bad_id, "not the bytes the id names"),
      Asset(ContentDigest("unreferenced"), "unreferenced"),
      UserMessage(Json::array({{{"mimeType", "image/png"}, {"data", base::Base64Encode(kPNG)}}})),
      UserMessage(Json::array({{{"mimeType", "image/png"}, {"data", base::Base64Encode("sub")}}}),
                  "agent-7"),
  };
  agent::RawStreams raw;
  raw["main"] = testing::RecordsOf(texts);
  // Must run before the rewrite below, which takes the image data out of the records.
  std::vector<agent::PastedImage> images = PastedImages(raw);
  // The PNG pasted twice is listed once, and the GIF is found through its asset. The text
  // attachment, the mismatched asset, the unreferenced one and the sub-agent's image are left out.
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].data, kPNG);
  EXPECT_EQ(images[0].media_type, "image/png");
  EXPECT_EQ(images[0].number, 1);
  EXPECT_EQ(images[0].timestamp, "2026-01-01T00:00:00Z");
  EXPECT_EQ(images[1].digest, gif_id);
  EXPECT_EQ(images[1].number, 2);

  sources_[ContentDigest(kPNG)] = kStored;
  sources_[gif_id] = kStored;
  Texts before = texts;
  pointer::Report r = Run(texts);
  const pointer::Result& images_result = r["pasted_image"];
  // The inline attachment of the first message, the asset event, the
  // second message's inline copy.
  EXPECT_EQ(images_result.replaced, 3);
  EXPECT_EQ(images_result.skipped.at("invalid image data"), 1);
  EXPECT_EQ(images_result.skipped.at("material not stored"), 1);
  Json atts = DataOf(texts[0])["attachments"];
  EXPECT_FALSE(atts[0].contains("data"));
  EXPECT_EQ(atts[0]["quillbeam.replaced"], kPointer);
  // This attachment had no data of its own; it gets the pointer because its asset was replaced,
  // and it adds nothing to the count of 3.
  EXPECT_EQ(atts[1]["quillbeam.replaced"], kPointer);
  EXPECT_FALSE(atts[2].contains("quillbeam.replaced"));
  EXPECT_FALSE(atts[3].contains("quillbeam.replaced"));
  EXPECT_FALSE(DataOf(texts[1]).contains("data"));
  EXPECT_EQ(DataOf(texts[1])["quillbeam.replaced"], kPointer);
  EXPECT_EQ(texts[2], before[2]);
  EXPECT_EQ(texts[3], before[3]) << "an asset no attachment names keeps its data";
  EXPECT_EQ(texts[5], before[5]) << "a sub-agent's message";
}

}  // namespace
}  // namespace qb::trace::adapters::copilot
