/*
 * Feeds hand-built transcript lines and files under the fixture's root to the rewriter, then
 * checks the resulting JSON and the counts in the report. Small builders make the lines, and
 * Replace turns them into records and back. Most tests go through the fixture's Run, which
 * rewrites the outcome a second time and expects nothing more to change.
 */
#include "trace/adapters/claudecode/rewrite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json.h"
#include "trace/adapters/fixture_test.h"
#include "trace/pointer/digest.h"

namespace qb::trace::adapters::claudecode {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Two lines, matching the numLines and totalLines that TextResult gives. The "&", "<" and ">"
// would show if the encoder escaped them.
const std::string kSpec = "# Plan\nstep one & <two>\n";
// Differs from the digest of kSpec, so a pointer that carries it shows the value came from the
// sources map and not from hashing the content.
const std::string kStored = "sha256:" + std::string(64, 'c');
// The text form keeps "type" before "digest" and serves to check the order of keys in the output.
// The parsed form below sorts its keys and compares by value.
const std::string kPointer = R"({"type":"quillbeam.replaced","digest":")" + kStored + R"("})";
const Json kPointerJSON = Json::parse(kPointer);

std::string Line(Json j) { return j.dump(); }

// extra is merged into the call's input, which is how a case adds an offset or a limit.
Json ReadCall(const std::string& id, const fs::path& path, Json extra = Json::object()) {
  Json input = {{"file_path", path.string()}};
  input.update(extra);
  return {
      {"type", "assistant"},
      {"cwd", "/"},
      {"message",
       {{"role", "assistant"},
        {"content", {{{"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", input}}}}}}};
}
// with_copy false leaves out the copy in "toolUseResult", which lowers the count of a skip from 2
// to 1. file_extra is merged last and can override the line numbers.
Json TextResult(const std::string& id, const std::string& text, bool with_copy = true,
                Json file_extra = Json::object()) {
  Json file = {{"startLine", 1}, {"numLines", 2}, {"totalLines", 2}};
  if (with_copy) file["content"] = text;
  file.update(file_extra);
  return {{"type", "user"},
          {"message",
           {{"role", "user"},
            {"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", text}}}}}},
          {"toolUseResult", {{"type", "text"}, {"file", file}}}};
}

using Texts = std::map<std::string, std::vector<std::string>>;

// The rewriter over streams given as JSON texts: each text is a record,
// and the records come back as their compact JSON.
pointer::Report Replace(Texts& texts, const pointer::Sources& sources) {
  agent::RawStreams raw;
  for (const auto& [name, lines] : texts) {
    raw[name] = testing::RecordsOf(lines);
  }
  pointer::Report r = ReplaceSpecCopies(raw, sources);
  for (auto& [name, lines] : texts) {
    // Reads the records back by position, so the rewriter has to keep their number and order.
    for (size_t i = 0; i < lines.size(); ++i) lines[i] = raw[name][i].text();
  }
  return r;
}

class ClaudeRewrite : public testing::AdapterFixture {
 protected:
  void SetUp() override {
    AdapterFixture::SetUp();
    spec_ = root() / "spec.md";
    testing::WriteText(spec_, kSpec);
    // Registers the spec under the digest of its content, the key by which the rewriter looks it
    // up.
    sources_[pointer::Digest(kSpec)] = kStored;
  }
  // Runs the rewriter again on its own output, which must leave the lines alone and replace
  // nothing. Skips may be counted again and are not compared; the report returned is that of the
  // first run.
  pointer::Report Run(Texts& streams) {
    pointer::Report r = Replace(streams, sources_);
    Texts again = streams;
    pointer::Report second = Replace(again, sources_);
    EXPECT_EQ(again, streams) << "a second run changed the lines";
    for (const auto& [name, result] : second) EXPECT_EQ(result.replaced, 0) << name;
    return r;
  }
  fs::path spec_;
  pointer::Sources sources_;
};

TEST_F(ClaudeRewrite, NothingWithoutSources) {
  Texts streams;
  streams["main"] = {Line(ReadCall("r1", spec_)), Line(TextResult("r1", kSpec))};
  Texts before = streams;
  // The read would match a stored spec, yet even the report must be empty.
  EXPECT_TRUE(Replace(streams, {}).empty());
  EXPECT_EQ(streams, before);
}

TEST_F(ClaudeRewrite, WholeFileReadAndTheRequestRecordRepeatingIt) {
  // Repeats the result under the same call id and has no "toolUseResult", so it can be matched
  // only by what the read saved.
  Json blob = {
      {"type", "api-request-blob"},
      {"message",
       {{"content", {{{"type", "tool_result"}, {"tool_use_id", "r1"}, {"content", kSpec}}}}}}};
  Texts streams;
  // The std::map sorts "agent-a" before "main". The record there is replaced only if the rewriter
  // takes "main" first, so this also checks the order of streams.
  streams["main"] = {Line(ReadCall("r1", spec_)), Line(TextResult("r1", kSpec))};
  // In another stream, and written with other white space.
  streams["agent-a"] = {Json::parse(Line(blob)).dump(2)};
  std::string call = streams["main"][0];
  pointer::Report r = Run(streams);
  // The three are the result block, the tool's copy and the request record.
  EXPECT_EQ(r["file_read"].replaced, 3);
  // Lengths are those of the JSON text. kSpec has 24 bytes; two quotes and two escaped newlines
  // make it 28, so the total is 84.
  EXPECT_EQ(r["file_read"].bytes_removed,
            2 * int64_t(Json(kSpec).dump().size()) + int64_t(Json(kSpec).dump().size()));
  // A Read call holds a path and no content, so its line must stay as it was.
  EXPECT_EQ(streams["main"][0], call);
  Json result = Json::parse(streams["main"][1]);
  EXPECT_EQ(result["message"]["content"][0]["content"], Json::array({kPointerJSON}));
  EXPECT_FALSE(result["toolUseResult"]["file"].contains("content"));
  EXPECT_EQ(result["toolUseResult"]["file"]["quillbeam.replaced"], kPointerJSON);
  // Compact, keys sorted, "<>&" as they are; the pointer keeps its order.
  EXPECT_TRUE(
      streams["main"][1].starts_with(R"({"message":{"content":[{"content":[)" + kPointer + "]"))
      << streams["main"][1];
  EXPECT_EQ(Json::parse(streams["agent-a"][0])["message"]["content"][0]["content"],
            Json::array({kPointerJSON}));
}

TEST_F(ClaudeRewrite, ReadsThatStay) {
  // Serves two cases. Returned as kSpec, the content no longer matches the disk; returned with the
  // added line it matches, but its digest is not among the sources.
  testing::WriteText(root() / "edited.md", kSpec + "more\n");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // time limit in the loop would catch that.
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  // With a second result on the line, "toolUseResult" is ignored. No kind is known then, and the
  // skip counts the block alone.
  Json two_results = TextResult("r1", kSpec);
  two_results["message"]["content"].push_back(
      {{"type", "tool_result"}, {"tool_use_id", "other"}, {"content", "x"}});
  Json error = TextResult("r1", kSpec);
  error["message"]["content"][0]["is_error"] = true;
  // Without "cwd" there is nothing to resolve the relative path against, although spec.md does
  // exist under the root.
  Json relative = ReadCall("r1", "spec.md");
  relative.erase("cwd");
  struct Case {
    const char* name;
    Json call, result;
    std::string reason;
    // Expected number of skipped copies: 2 when the tool's own copy counts beside the block,
    // otherwise 1.
    int64_t count;
  };
  const Case cases[] = {
      {"offset, with the tool's copy", ReadCall("r1", spec_, {{"offset", 2}}),
       TextResult("r1", kSpec), "partial read", 2},
      {"limit, without", ReadCall("r1", spec_, {{"limit", 2}}), TextResult("r1", kSpec, false),
       "partial read", 1},
      {"a part of the file", ReadCall("r1", spec_),
       TextResult("r1", kSpec, true, {{"startLine", 2}}), "partial read", 2},
      {"an error", ReadCall("r1", spec_), error, "tool error", 2},
      {"two results on the line", ReadCall("r1", spec_), two_results, "unsupported result", 1},
      {"edited since", ReadCall("r1", root() / "edited.md"), TextResult("r1", kSpec),
       "file changed", 2},
      {"deleted", ReadCall("r1", root() / "gone.md"), TextResult("r1", kSpec), "file gone", 2},
      {"a FIFO", ReadCall("r1", root() / "fifo"), TextResult("r1", kSpec), "file gone", 2},
      {"relative without cwd", relative, TextResult("r1", kSpec), "file gone", 2},
      {"not a spec", ReadCall("r1", root() / "edited.md"), TextResult("r1", kSpec + "more\n"),
       "no spec entry with this digest", 2},
  };
  for (const Case& c : cases) {
    Texts streams;
    streams["main"] = {Line(c.call), Line(c.result)};
    Texts before = streams;
    auto start = std::chrono::steady_clock::now();
    pointer::Report r = Run(streams);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_EQ(streams, before) << c.name;
    EXPECT_EQ(r["file_read"].replaced, 0) << c.name;
    // The reason is checked as well as the count, which pins down which test in the rewriter
    // stopped the read.
    EXPECT_EQ(r["file_read"].skipped[c.reason], c.count) << c.name;
  }
}

TEST_F(ClaudeRewrite, ImageReadsCompareTheFileOnDisk) {
  const std::string png = "\x89PNG-bytes";
  testing::WriteText(root() / "shot.png", png);
  sources_[pointer::Digest(png)] = kStored;
  // Puts the same base64 in the result block and in the tool's copy, with a size that can be set
  // apart from the length of the data.
  auto result = [&](const std::string& b64, int64_t size) {
    return Json{{"type", "user"},
                {"message",
                 {{"content",
                   {{{"type", "tool_result"},
                     {"tool_use_id", "r1"},
                     {"content",
                      {{{"type", "image"}, {"source", {{"type", "base64"}, {"data", b64}}}}}}}}}}},
                {"toolUseResult",
                 {{"type", "image"}, {"file", {{"base64", b64}, {"originalSize", size}}}}}};
  };
  // Shrunk for the model: the returned bytes differ in length, the size on
  // disk still matches.
  Texts streams;
  // "small" has 5 bytes while the file and originalSize have 10, so the size on disk decides and
  // the content is not compared.
  streams["main"] = {Line(ReadCall("r1", root() / "shot.png")),
                     Line(result(base::Base64Encode("small"), int64_t(png.size())))};
  pointer::Report r = Run(streams);
  EXPECT_EQ(r["file_read"].replaced, 2);
  Json after = Json::parse(streams["main"][1]);
  EXPECT_EQ(after["message"]["content"][0]["content"][0]["source"], kPointerJSON);
  EXPECT_EQ(after["toolUseResult"]["file"]["quillbeam.replaced"], kPointerJSON);

  // "other-byte" has 10 bytes, just like the file. Equal lengths rule out a shrunk image, the
  // digests are compared and both copies are skipped.
  streams["main"] = {Line(ReadCall("r1", root() / "shot.png")),
                     Line(result(base::Base64Encode("other-byte"), int64_t(png.size())))};
  r = Run(streams);
  EXPECT_EQ(r["file_read"].skipped["file changed"], 2);
}

TEST_F(ClaudeRewrite, Writes) {
  // The path need not exist, since a write is matched by the content in the call.
  auto call = [](const std::string& id, const std::string& content) {
    return Json{{"type", "assistant"},
                {"message",
                 {{"content",
                   {{{"type", "tool_use"},
                     {"id", id},
                     {"name", "Write"},
                     {"input", {{"file_path", "/r/plan.md"}, {"content", content}}}}}}}}};
  };
  auto result = [](const std::string& id, const std::string& content) {
    return Json{
        {"type", "user"},
        {"message",
         {{"content", {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}}}}}},
        {"toolUseResult", {{"type", "create"}, {"content", content}}}};
  };
  Json blob = {{"type", "api-request-blob"},
               {"message", {{"content", call("w1", kSpec)["message"]["content"]}}}};
  Texts streams;
  // w1 is a stored spec with a result and a request record, w2 is unknown with a result, and w3 is
  // unknown without one.
  streams["main"] = {Line(call("w1", kSpec)),   Line(result("w1", kSpec)),   Line(blob),
                     Line(call("w2", "other")), Line(result("w2", "other")), Line(call("w3", "x"))};
  Texts before = streams;
  pointer::Report r = Run(streams);
  // The call, the copy in its result and the request record make 3.
  EXPECT_EQ(r["file_write"].replaced, 3);
  // w2 counts twice, for the call and the copy in its result, and w3 once.
  EXPECT_EQ(r["file_write"].skipped["no spec entry with this digest"], 3);
  Json input = Json::parse(streams["main"][0])["message"]["content"][0]["input"];
  // Only the content gives way to the pointer; the path stays in the input.
  EXPECT_EQ(input, (Json{{"file_path", "/r/plan.md"}, {"quillbeam.replaced", kPointerJSON}}));
  Json tool_result = Json::parse(streams["main"][1])["toolUseResult"];
  EXPECT_FALSE(tool_result.contains("content"));
  EXPECT_EQ(tool_result["quillbeam.replaced"], kPointerJSON);
  EXPECT_EQ(Json::parse(streams["main"][2])["message"]["content"][0]["input"], input);
  for (size_t i : {3, 4, 5}) EXPECT_EQ(streams["main"][i], before["main"][i]);
}

// "note" is a member the rewriter does not know. It has to survive the encoding with its "<", ">"
// and "&" unescaped.
Json Prompt(std::vector<Json> blocks, Json extra = Json::object()) {
  Json line = {{"type", "user"},
               {"timestamp", "2026-01-01T00:00:00Z"},
               {"note", "a <b> & c"},
               {"message", {{"role", "user"}, {"content", blocks}}}};
  line.update(extra);
  return line;
}
// Takes the data as given, without encoding it, so that a test can pass text that is not base64.
Json Image(const std::string& data) {
  return {{"type", "image"},
          {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", data}}}};
}

TEST_F(ClaudeRewrite, PastedImages) {
  sources_[pointer::Digest("stored-png")] = kStored;
  const std::string stored = base::Base64Encode("stored-png");
  // These two lines carry a stored image but are not prompts: one holds a tool's result, the other
  // is marked as meta.
  Json tool = Prompt({Image(stored)}, {{"toolUseResult", {{"x", 1}}}});
  Json meta = Prompt({Image(stored)}, {{"isMeta", true}});
  Texts streams;
  streams["main"] = {
      Line(Prompt({{{"type", "text"}, {"text", "see"}},
                   Image(stored),
                   Image("@@@@"),
                   Image(base::Base64Encode("unknown"))})),
      Line(tool),
      Line(meta),
      Line({{"type", "attachment"},
            {"attachment", {{"type", "queued_command"}, {"prompt", {Image(stored)}}}}}),
  };
  Texts before = streams;
  pointer::Report r = Run(streams);
  const pointer::Result& images = r["pasted_image"];
  // One from the prompt and one from the queued command, which has no origin and so counts as
  // typed by a person. The tool and meta lines add neither a replacement nor a skip.
  EXPECT_EQ(images.replaced, 2);
  EXPECT_EQ(images.skipped.at("invalid image data"), 1);
  EXPECT_EQ(images.skipped.at("material not stored"), 1);
  Json first = Json::parse(streams["main"][0]);
  EXPECT_EQ(first["message"]["content"][1]["source"], kPointerJSON);
  EXPECT_EQ(first["message"]["content"][0], (Json{{"type", "text"}, {"text", "see"}}));
  // A skipped image keeps its source even though its line was encoded again for the stored one
  // beside it.
  EXPECT_EQ(first["message"]["content"][2]["source"]["data"], "@@@@");
  EXPECT_NE(streams["main"][0].find(R"("note":"a <b> & c")"), std::string::npos);
  EXPECT_EQ(streams["main"][1], before["main"][1]);
  EXPECT_EQ(streams["main"][2], before["main"][2]);
  EXPECT_EQ(Json::parse(streams["main"][3])["attachment"]["prompt"][0]["source"], kPointerJSON);
}

}  // namespace
}  // namespace qb::trace::adapters::claudecode
