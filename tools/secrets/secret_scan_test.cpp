// secret-scan run as a program: a JSON-lines transcript of our own with
// planted tokens (some inside chunk overlaps) is reported token by token at
// the tokens' byte offsets, once each; the other modes and the exit codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/json_tree.h"
#include "harness/command_line.h"

namespace {

namespace fs = std::filesystem;

class SecretScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("secret-scan-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return (dir_ / name).string();
  }
  qb::harness::Outcome RunTool(std::vector<std::string> args) { return tool_.Run(args); }
  fs::path dir_;
  qb::harness::CommandLine tool_{qb::harness::Executable("secret-scan")};
};

struct Planted {
  std::string rule;
  std::string token;
  int64_t start = 0;
};

TEST_F(SecretScanTest, ReportsEachPlantedTokenOnceAtItsOffsets) {
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {"github-pat", "ghp_Zq8Lw3Nf7Rk2Vx9Tb4Hm6Yc1Pd5Js0Ga3Ue8"},
      {"aws-access-token", "AKIAZ7QLMB3KXW2PVNRT"},
      {"slack-bot-token", "xoxb-20938475610-309485761234-Zq8Lw3Nf7Rk2Vx9Tb4Hm6Yc1"},
      {"npm-access-token", "npm_Zq8Lw3Nf7Rk2Vx9Tb4Hm6Yc1Pd5Js0Ga3Ue8"},
  };
  std::string file;
  std::vector<Planted> planted;
  for (int line = 0; line < 6000; ++line) {
    nlohmann::json j = {{"type", "tool_result"}, {"n", line}};
    std::string text = "ordinary output of a build step, nothing to see " + std::to_string(line);
    // Every 20th line: each 64-line chunk overlap holds some.
    int which = line % 20 == 7 ? (line / 20) % 4 : -1;
    if (which >= 0) text += "\nsaw " + tokens[which].second + "\n";
    j["content"] = text;
    std::string encoded = j.dump();
    if (which >= 0) {
      size_t at = encoded.find(tokens[which].second);
      planted.push_back(
          {tokens[which].first, tokens[which].second, static_cast<int64_t>(file.size() + at)});
    }
    file += encoded + "\n";
  }
  ASSERT_GT(file.size(), 300000u);
  auto r = RunTool({Write("session.jsonl", file)});
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<Planted> got;
  std::istringstream lines(r.out);
  std::string line, last;
  while (std::getline(lines, line)) {
    last = line;
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["file"], (dir_ / "session.jsonl").string());
    int64_t start = j["start"], end = j["end"];
    got.push_back({j["rule"], file.substr(start, end - start), start});
    EXPECT_EQ(line.find(got.back().token), std::string::npos) << "the secret is never printed";
  }
  ASSERT_EQ(got.size(), planted.size()) << r.out;
  for (size_t i = 0; i < planted.size(); ++i) {
    EXPECT_EQ(got[i].rule, planted[i].rule);
    EXPECT_EQ(got[i].token, planted[i].token);
    EXPECT_EQ(got[i].start, planted[i].start);
  }
  EXPECT_EQ(last, std::to_string(planted.size()) + " findings");
}

TEST_F(SecretScanTest, ModesAndExitCodes) {
  std::string rules = Write("rules.toml", "[[rule]]\nid = \"ours\"\nregex = 'OURS_[0-9]{6}'\n");
  std::string text = Write("a.txt", "x OURS_123456 y");
  auto custom = RunTool({"--rules", rules, text});
  EXPECT_EQ(custom.code, 0);
  EXPECT_EQ(custom.out,
            "{\"end\":13,\"file\":\"" + text + "\",\"rule\":\"ours\",\"start\":2}\n1 findings\n");

  auto list = RunTool({"--rules", rules, "--list-rules"});
  EXPECT_EQ(list.out, "ours\tOURS_[0-9]{6}\n");
  auto defaults = RunTool({"--list-rules"});
  EXPECT_NE(defaults.out.find("generic-api-key\t"), std::string::npos);

  EXPECT_EQ(RunTool({(dir_ / "missing").string()}).code, 2);
  EXPECT_EQ(RunTool({"--rules", Write("bad.toml", "[[rule]]\nid = 'x'\n"), text}).code, 2);

  std::string doc =
      Write("doc.json", "{\"b\": 1.50, \"a\": \"pw ghp_Zq8Lw3Nf7Rk2Vx9Tb4Hm6Yc1Pd5Js0Ga3Ue8\"}");
  auto red = RunTool({"--redact", doc});
  EXPECT_EQ(red.code, 0);
  EXPECT_EQ(red.out, "{\"a\":\"pw [QUILLBEAM_TRACE_REDACTED:github-pat]\",\"b\":1.50}");
  EXPECT_EQ(red.err,
            "{\"allowed\":{},\"by_rule\":{\"github-pat\":1},\"passes\":2,\"replacements\":1,"
            "\"unlocated\":{}}\n");
  auto bad = RunTool({"--redact", Write("bad.json", "[1]")});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "document is not a JSON object: expected an object at the document root\n");
}

}  // namespace
