/*
 * Drives ReplaceSpecCopies over small hand-built streams and compares the records it leaves, with
 * one separate table for OutputTexts. The builders make rollout lines as JSON text, Replace turns
 * them into raw streams and back, and the fixture's Run does that twice to prove a rewritten
 * stream settles. Matching hangs on a sources map from the digest of some content to a stored
 * digest, so a test that needs more material adds its entry before running. Calls and outputs are
 * separate records joined by call_id, and tests address them by their index in the stream.
 */
#include "trace/adapters/codex/rewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "trace/adapters/fixture_test.h"
#include "trace/pointer/digest.h"

namespace qb::trace::adapters::codex {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The closing newline matters: patches and printed files rebuild this text line by line, and a
// digest over it without that newline would find nothing in the sources.
const std::string kSpec = "# Plan\nstep one\nstep two\n";
// Not the digest of kSpec on purpose, so a pointer holding this value can only have got it from
// the sources map.
const std::string kStored = "sha256:" + std::string(64, 'a');
// Kept as text besides the parsed form because nlohmann sorts members and would put "digest"
// before "type"; checks on the written order need this string.
const std::string kPointer = R"({"type":"quillbeam.replaced","digest":")" + kStored + R"("})";
const Json kPointerJSON = Json::parse(kPointer);

// dump() gives sorted keys and no spaces, the order and spacing of kWrite, but leaves "<>&"
// unescaped.
std::string Record(const std::string& type, Json payload,
                   const std::string& ts = "2026-01-01T00:00:00Z") {
  return Json{{"timestamp", ts}, {"type", type}, {"payload", std::move(payload)}}.dump();
}
// The arguments travel as a string of JSON inside the record, so a test reading them back has to
// parse twice.
std::string Call(const std::string& id, const std::string& name, Json args) {
  return Record(
      "response_item",
      {{"type", "function_call"}, {"name", name}, {"call_id", id}, {"arguments", args.dump()}});
}
// Unlike Call, the input stays plain text: a patch or a script, not encoded arguments.
std::string CustomCall(const std::string& id, const std::string& name, const std::string& input) {
  return Record("response_item",
                {{"type", "custom_tool_call"}, {"name", name}, {"call_id", id}, {"input", input}});
}
// A Json object or array is stored as such, while a dumped one is stored as a string; both shapes
// occur in the tests.
std::string Output(const std::string& id, Json output) {
  return Record("response_item",
                {{"type", "function_call_output"}, {"call_id", id}, {"output", std::move(output)}});
}
Json PayloadOf(const std::string& record) { return Json::parse(record)["payload"]; }

using Texts = std::map<std::string, std::vector<std::string>>;

// The rewriter over streams given as JSON texts: each text is a record,
// and the records come back as their compact JSON.
pointer::Report Replace(Texts& texts, const pointer::Sources& sources) {
  // Results are copied back by index, which relies on the rewriter keeping the number and order of
  // records in each stream.
  agent::RawStreams raw;
  for (const auto& [name, lines] : texts) {
    raw[name] = testing::RecordsOf(lines);
  }
  pointer::Report r = ReplaceSpecCopies(raw, sources);
  for (auto& [name, lines] : texts) {
    for (size_t i = 0; i < lines.size(); ++i) lines[i] = raw[name][i].text();
  }
  return r;
}

// Gives each test a spec on disk and a source for its content. The tests expect two ways to a
// match: the digest of a whole output is in the sources, or a file named by a cat command is read
// and found among the output's lines.
class CodexRewrite : public testing::AdapterFixture {
 protected:
  void SetUp() override {
    AdapterFixture::SetUp();
    spec_ = root() / "spec.md";
    testing::WriteText(spec_, kSpec);
    sources_[pointer::Digest(kSpec)] = kStored;
  }
  pointer::Report Run(Texts& streams) {
    pointer::Report r = Replace(streams, sources_);
    // The second pass gets a copy, so the caller still sees what the first one produced even if
    // the check fails.
    Texts again = streams;
    pointer::Report second = Replace(again, sources_);
    EXPECT_EQ(again, streams) << "a second run changed the records";
    // Skips are not compared, since an image left in place can be counted as skipped again on
    // every pass.
    for (const auto& [name, result] : second) EXPECT_EQ(result.replaced, 0) << name;
    return r;
  }
  std::string Cat(const fs::path& p) const { return "cat " + p.string(); }
  fs::path spec_;
  // Key: digest of the original bytes. Value: the digest that the pointer record will name.
  pointer::Sources sources_;
};

// Uses Replace directly because the report must have no entries at all here, which is stricter
// than zero counts.
TEST_F(CodexRewrite, NothingWithoutSources) {
  Texts streams;
  streams["main"] = {Call("c1", "shell", {{"cmd", Cat(spec_)}}), Output("c1", kSpec)};
  Texts before = streams;
  EXPECT_TRUE(Replace(streams, {}).empty());
  EXPECT_EQ(streams, before);
}

// The command is "true" and names no file, so a replacement can only come from the digest of the
// text the output shows. The tool name decides too: the same text from apply_patch stays.
TEST_F(CodexRewrite, WholeOutputs) {
  struct Case {
    const char* name;
    std::string tool;
    Json output;
    bool replaced;
  };
  const Case cases[] = {
      {"plain", "Bash", kSpec, true},
      {"after an exit report of 0", "exec_command",
       "Exit code: 0\nProcess exited with code 0\nFinal output:\n" + kSpec, true},
      {"after an exit report of 1", "exec_command",
       "Process exited with code 1\nFinal output:\n" + kSpec, false},
      {"an error text", "shell", "Error: " + kSpec, false},
      {"a structured output", "shell", Json{{"output", kSpec}, {"exit_code", 0}}.dump(), true},
      {"a structured failure", "shell", Json{{"output", kSpec}, {"exit_code", 2}}.dump(), false},
      {"text items", "shell", Json::array({{{"type", "input_text"}, {"text", kSpec}}}), true},
      {"no reading tool", "apply_patch", kSpec, false},
  };
  for (const Case& c : cases) {
    Texts streams;
    streams["main"] = {Call("c1", c.tool, {{"cmd", "true"}}), Output("c1", c.output)};
    Texts before = streams;
    pointer::Report r = Run(streams);
    // Both records are compared, so a refused case may not touch the call either.
    if (!c.replaced) {
      EXPECT_EQ(streams, before) << c.name;
      continue;
    }
    EXPECT_EQ(r["file_read"].replaced, 1) << c.name;
    EXPECT_EQ(streams["main"][0], before["main"][0]) << c.name;
    Json out = PayloadOf(streams["main"][1])["output"];
    // A rewritten output turns from a string into an array. Asserted, because back() below is
    // meant for an array; checking only the last item leaves room for an exit report kept in
    // front.
    ASSERT_TRUE(out.is_array()) << c.name << ": " << streams["main"][1];
    EXPECT_EQ(out.back(), kPointerJSON) << c.name;
  }
}

// kSpec is a prefix of long.md, so both files match at the same line. Taking the shorter one would
// leave "step three" behind as text. In the second output the copy starts in the middle of a line,
// which is no match.
TEST_F(CodexRewrite, CopiesPrintedAmongOtherLines) {
  testing::WriteText(root() / "long.md", kSpec + "step three\n");
  sources_[pointer::Digest(kSpec + "step three\n")] = "sha256:" + std::string(64, 'b');
  Texts streams;
  streams["main"] = {
      Record("session_meta", {{"id", "s"}, {"cwd", root().string()}}),
      Call("c1", "shell", {{"cmd", "cat spec.md && cat 'long.md'"}}),
      Output("c1", "before\n" + kSpec + "step three\nafter\n"),
      Call("c2", "shell", {{"cmd", "cat spec.md"}}),
      Output("c2", "inline # Plan\nstep one\nstep two\n"),
  };
  std::string unaligned = streams["main"][4];
  pointer::Report r = Run(streams);
  EXPECT_EQ(r["file_read"].replaced, 1);
  Json out = PayloadOf(streams["main"][2])["output"];
  // The surrounding lines survive as text items with their newlines, so the three items in order
  // still account for the whole output.
  ASSERT_EQ(out.size(), 3u) << out;
  EXPECT_EQ(out[0], (Json{{"type", "text"}, {"text", "before\n"}}));
  EXPECT_EQ(out[1]["digest"], "sha256:" + std::string(64, 'b'));  // the longer copy
  EXPECT_EQ(out[2], (Json{{"type", "text"}, {"text", "after\n"}}));
  EXPECT_EQ(streams["main"][4], unaligned);
}

// The leading "x" line keeps the whole output from matching a source, so each result depends on
// which file the cat command resolves to. A call's workdir wins over the cwd of the turn:
// other/spec.md has different content, hence no match.
TEST_F(CodexRewrite, WhichFolderCatReadsFrom) {
  fs::path other = root() / "other";
  testing::WriteText(other / "spec.md", "something else\n");
  auto run = [&](std::vector<std::string> first) {
    Texts streams;
    streams["main"] = std::move(first);
    streams["main"].push_back(Output("c1", "x\n" + kSpec));
    Run(streams);
    // An untouched output is still a string, so being an array is the sign of a replacement.
    return PayloadOf(streams["main"].back())["output"].is_array();
  };
  EXPECT_FALSE(run({Call("c1", "shell", {{"cmd", "cat spec.md"}})}));  // no absolute folder
  EXPECT_TRUE(run({Record("turn_context", {{"cwd", root().string()}}),
                   Call("c1", "shell", {{"cmd", "cat spec.md"}})}));
  EXPECT_FALSE(run({Record("turn_context", {{"cwd", root().string()}}),
                    Call("c1", "shell", {{"cmd", "cat spec.md"}, {"workdir", other.string()}})}));
  // A FIFO, a folder and a file over 1 MiB are no copies; none blocks.
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(
      run({Call("c1", "shell", {{"cmd", Cat(root() / "fifo") + "; cat " + root().string()}})}));
  // 25 bytes of kSpec, 1048576 of filler and a newline make 1048602, just over the limit of
  // 1048576. Output c1 needs the file to be read and stays; c2 is the content itself and matches
  // by its own digest without the file.
  std::string big = kSpec + std::string(1048576, 'x') + "\n";
  testing::WriteText(root() / "big.md", big);
  sources_[pointer::Digest(big)] = kStored;
  Texts streams;
  streams["main"] = {Call("c1", "shell", {{"cmd", Cat(root() / "big.md")}}),
                     Output("c1", "x\n" + big),
                     Call("c2", "shell", {{"cmd", Cat(root() / "big.md")}}), Output("c2", big)};
  Run(streams);
  EXPECT_TRUE(PayloadOf(streams["main"][1])["output"].is_string());
  EXPECT_EQ(PayloadOf(streams["main"][3])["output"], Json::array({kPointerJSON}));
}

// A write is replaced only when its output shows success. Failing that are p2 by its text, p3 by
// the outer exit_code 1 despite the 0 in its metadata, and n1 for want of an output. p4 adds two
// files, and e2 passes apply_patch another variable than the one holding the patch.
TEST_F(CodexRewrite, Writes) {
  // Without the "+" marks, the added lines are exactly kSpec.
  const std::string patch =
      "*** Begin Patch\n*** Add File: docs/plan.md\n+# Plan\n+step one\n+step two\n*** End Patch\n";
  const std::string two =
      "*** Begin Patch\n*** Add File: a.md\n+# Plan\n*** Add File: b.md\n+x\n*** End Patch\n";
  Texts streams;
  streams["main"] = {
      CustomCall("p1", "apply_patch", patch),
      Output("p1", "Success. Updated the following files:\nA docs/plan.md\n"),
      CustomCall("p2", "apply_patch", patch),
      Output("p2", "apply_patch verification failed: no"),
      CustomCall("p3", "apply_patch", patch),
      Output("p3",
             Json{{"output", "x"}, {"metadata", {{"exit_code", 0}}}, {"exit_code", 1}}.dump()),
      CustomCall("p4", "apply_patch", two),
      Output("p4", "ok"),
      Call("w1", "write_file", {{"path", "x.md"}, {"content", kSpec}}),
      Output("w1", "ok"),
      CustomCall("e1", "exec",
                 "const patch = " + Json(patch).dump() + ";\nawait tools.apply_patch(patch);\n"),
      Output("e1", "ok"),
      CustomCall("e2", "exec",
                 "const patch = " + Json(patch).dump() + ";\nawait tools.apply_patch(other);"),
      Output("e2", "ok"),
      CustomCall("n1", "apply_patch", patch),  // no output in this stream
  };
  Texts before = streams;
  pointer::Report r = Run(streams);
  // These are p1, w1 and e1.
  EXPECT_EQ(r["file_write"].replaced, 3);
  Json p1 = PayloadOf(streams["main"][0]);
  EXPECT_FALSE(p1.contains("input"));
  EXPECT_EQ(p1["quillbeam.replaced"], kPointerJSON);
  EXPECT_EQ(p1["path"], "docs/plan.md");
  // Calls sit at even indexes, so these are p2, p3, p4, e2 and n1.
  for (size_t i : {2, 4, 6, 12, 14}) EXPECT_EQ(streams["main"][i], before["main"][i]) << i;
  Json args = Json::parse(PayloadOf(streams["main"][8])["arguments"].get<std::string>());
  EXPECT_FALSE(args.contains("content"));
  EXPECT_EQ(args["path"], "x.md");
  EXPECT_EQ(args["quillbeam.replaced"], kPointerJSON);
  Json e1 = PayloadOf(streams["main"][10]);
  // The pointer takes the place of the string literal, quotes included, so the script around it
  // still reads as an assignment of an object. Comparing text also pins the member order.
  EXPECT_EQ(e1["input"], "const patch = " + kPointer + ";\nawait tools.apply_patch(patch);\n");
  EXPECT_EQ(e1["path"], "docs/plan.md");
}

// These items carry their own status, command and folder, so no separate call or output record is
// needed to judge them. Within one change set each file is decided alone.
TEST_F(CodexRewrite, TimelineItems) {
  auto item = [](Json it) {
    return Record("event_msg", {{"type", "item_completed"}, {"item", std::move(it)}});
  };
  Texts streams;
  streams["main"] = {
      item({{"type", "FileChange"},
            {"status", "completed"},
            {"changes",
             {{"/r/plan.md", {{"type", "add"}, {"content", kSpec}}},
              {"/r/other.md", {{"type", "add"}, {"content", "other\n"}}}}}}),
      item({{"type", "FileChange"},
            {"status", "failed"},
            {"changes", {{"/r/plan.md", {{"type", "add"}, {"content", kSpec}}}}}}),
      item({{"type", "CommandExecution"},
            {"command", Cat(spec_)},
            {"cwd", "/"},
            {"exit_code", 0},
            {"aggregated_output", "$ cat\n" + kSpec}}),
  };
  Texts before = streams;
  pointer::Report r = Run(streams);
  EXPECT_EQ(r["file_write"].replaced, 1);
  EXPECT_EQ(r["file_read"].replaced, 1);
  Json changes = PayloadOf(streams["main"][0])["item"]["changes"];
  EXPECT_EQ(changes["/r/plan.md"],
            Json::parse(R"({"type":"add","quillbeam.replaced":)" + kPointer + "}"));
  EXPECT_EQ(changes["/r/other.md"]["content"], "other\n");
  EXPECT_EQ(streams["main"][1], before["main"][1]);
  Json exec = PayloadOf(streams["main"][2])["item"];
  EXPECT_FALSE(exec.contains("aggregated_output"));
  // The printed "$ cat" line comes first as text, then the pointer.
  ASSERT_EQ(exec["content"].size(), 2u);
  EXPECT_EQ(exec["content"][1], kPointerJSON);
}

// The entry wraps a rollout line, so the copy must go from both places: "message" is rebuilt from
// the new payload, replacing "old", while members such as model and uuid stay.
TEST_F(CodexRewrite, TranscriptEntriesAndNativeRecordsKeepTheirMembers) {
  Json native = Json::parse(Output("c1", kSpec));
  Json entry = {{"type", "user"},
                {"uuid", "u-1"},
                {"timestamp", "2026-01-01T00:00:00Z"},
                {"message", {{"role", "user"}, {"content", "old"}, {"model", "gpt-5"}}},
                {"source_event", native}};
  Json plain = Json::parse(Output("c2", kSpec));
  plain["extra"] = "<kept>";
  Texts streams;
  streams["main"] = {Call("c1", "shell", {{"cmd", "x"}}), entry.dump(),
                     Call("c2", "shell", {{"cmd", "x"}}), plain.dump()};
  pointer::Report r = Run(streams);
  EXPECT_EQ(r["file_read"].replaced, 2);
  Json e = Json::parse(streams["main"][1]);
  EXPECT_EQ(e["uuid"], "u-1");
  EXPECT_EQ(e["type"], "user");
  EXPECT_EQ(e["message"]["model"], "gpt-5");
  // The rebuilt message holds a block with its own content list, hence one level more than in
  // source_event.
  EXPECT_EQ(e["message"]["content"][0]["content"][0], kPointerJSON);
  EXPECT_EQ(e["source_event"]["payload"]["output"][0], kPointerJSON);
  // The pointer record itself keeps its member order.
  EXPECT_NE(streams["main"][1].find(kPointer), std::string::npos);
  EXPECT_EQ(Json::parse(streams["main"][3])["extra"], "<kept>");
}

// The source is keyed by the decoded image bytes, not by their base64 text. Of three images one is
// known, one does not decode and one has no source.
TEST_F(CodexRewrite, PromptImages) {
  const std::string stored = base::Base64Encode("png-bytes");
  sources_[pointer::Digest("png-bytes")] = kStored;
  auto image = [](const std::string& url) {
    return Json{{"type", "input_image"}, {"image_url", url}};
  };
  Json content = Json::array({{{"type", "input_text"}, {"text", "look"}},
                              image("data:image/png;base64," + stored),
                              image("data:image/png;base64,@@@@"),
                              image("data:image/png;base64," + base::Base64Encode("unknown"))});
  Texts streams;
  streams["main"] = {
      Record("response_item", {{"type", "message"}, {"role", "user"}, {"content", content}}),
      Record("response_item", {{"type", "message"}, {"role", "assistant"}, {"content", content}}),
  };
  Texts before = streams;
  pointer::Report r = Run(streams);
  const pointer::Result& images = r["pasted_image"];
  EXPECT_EQ(images.replaced, 1);
  // Counts the URL as JSON with its quotes: 22 characters of prefix, 12 of base64 for 9 bytes and
  // 2 quotes make 36.
  EXPECT_EQ(images.bytes_removed, int64_t(Json("data:image/png;base64," + stored).dump().size()));
  EXPECT_EQ(images.skipped.at("invalid image data"), 1);
  EXPECT_EQ(images.skipped.at("material not stored"), 1);
  Json items = PayloadOf(streams["main"][0])["content"];
  EXPECT_EQ(items[0], content[0]);
  EXPECT_EQ(items[1],
            Json::parse(R"({"type":"input_image","quillbeam.replaced":)" + kPointer + "}"));
  EXPECT_EQ(items[2], content[2]);
  // The assistant's message has the same images; the counts of 1 above also show that they were
  // not considered.
  EXPECT_EQ(streams["main"][1], before["main"][1]);
}

// An empty list stands for a failure as well as for an output without text, such as 42. An item of
// type "image" is passed over even though it has a "text" member.
TEST(CodexOutputTexts, Shapes) {
  struct Case {
    Json output;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"plain", {"plain"}},
      {"Process exited with code 0\nFinal output:\nbody", {"body"}},
      {"Process exited with code 1\nFinal output:\nbody", {}},
      {"Error: no", {}},
      {Json{{"output", "inner"}}.dump(), {"inner"}},
      {Json{{"value", "v"}}, {"v"}},
      {Json::array({{{"type", "output_text"}, {"text", "a"}},
                    {{"type", "image"}, {"text", "b"}},
                    {{"type", "text"}, {"text", "c"}}}),
       {"a", "c"}},
      {Json{{"output", "x"}, {"is_error", true}}, {}},
      {Json{{"output", "x"}, {"status", "rejected"}}, {}},
      {42, {}},
  };
  // dump() turns the plain strings into quoted JSON, the raw form OutputTexts takes.
  for (const Case& c : cases) EXPECT_EQ(OutputTexts(c.output.dump()), c.texts) << c.output;
}

}  // namespace
}  // namespace qb::trace::adapters::codex
