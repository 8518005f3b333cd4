#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hash.h"
#include "base/utf8.h"
#include "jsonschema/instance.h"
#include "materials/ai/agent_config.h"
#include "materials/ai/crafters.h"
#include "materials/ai/session.h"
#include "materials/craft_with.h"
#include "materials/fake_uploader_test.h"
#include "peakmem/peak_memory.h"
#include "sigstore/encoding.h"

namespace qb::materials {
namespace {

namespace fs = std::filesystem;
namespace agentconfig = ai::agentconfig;
namespace session = ai::session;
using Kind = workflowcontract::v1::CraftingSchema::Material;
using nlohmann::json;

// A token of the GitHub personal-token rule, put together at run time.
const std::string kToken = std::string("gh") + "p_" + "aB3dE6gH9jK2mN5pQ8sT1vW4yZ7bC0eF3hJ6";
const std::string kPlaceholder = "[QUILLBEAM_TRACE_REDACTED:github-pat]";

// --- spec kinds and roles --------------------------------------------------

TEST(Session, ResolvesSpecKindsRolesAndModes) {
  struct Case {
    const char* in;
    const char* kind;
    const char* role;
  } cases[] = {
      {" Ticket ", "ticket", ""},
      {"Spec", "text", "spec"},
      {"PLAN", "text", "plan"},
      {"goal", "text", ""},
      {"", "text", ""},
      {"skill", "text", ""},
      {"IMAGE", "image", ""},
      {"\tdocument\n", "document", ""},
      {" Reference", "text", "reference"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::ResolveSpecKind(c.in), c.kind) << c.in;
    EXPECT_EQ(session::ResolveSpecRole(c.in), c.role) << c.in;
  }
  EXPECT_EQ(session::ResolveMode(""), "coding");
  EXPECT_EQ(session::ResolveMode("generic"), "generic");
}

TEST(Session, StructuralPathsAndOpaqueValues) {
  for (const char* p : {"/data/session/id", "/data/spec/3/digest", "/data/git_context/commits/0",
                        "/data/code_changes/files/2/session_ids/1", "/schema"}) {
    EXPECT_FALSE(session::Eligible(p)) << p;
  }
  for (const char* p :
       {"/data/session", "/data/spec/3/title", "/data/git_context/repository",
        "/data/code_changes/files/2/session_ids", "/data/raw_session/main/0/text"}) {
    EXPECT_TRUE(session::Eligible(p)) << p;
  }
  base::JsonObject image{{"type", std::string("image/png")}, {"base64", std::string("AAAA")}};
  base::JsonObject data{{"type", std::string("base64")}, {"data", std::string("AAAA")}};
  base::JsonObject text{{"type", std::string("text")}, {"data", std::string("AAAA")}};
  base::JsonObject call{{"apiCallId", std::string(120, 'A') + "=="}};
  base::JsonObject short_call{{"apiCallId", std::string(99, 'A')}};
  EXPECT_TRUE(session::IsOpaque("/data/raw_session/main/0", image, "base64"));
  EXPECT_TRUE(session::IsOpaque("/data/raw_session/main/0", data, "data"));
  EXPECT_TRUE(session::IsOpaque("/data/raw_session/t/4", call, "apiCallId"));
  EXPECT_FALSE(session::IsOpaque("/data/raw_session/main/0", text, "data"));
  EXPECT_FALSE(session::IsOpaque("/data/raw_session/t/4", short_call, "apiCallId"));
  EXPECT_FALSE(session::IsOpaque("/data/other/0", image, "base64"));
}

TEST(Session, EvidenceKeepsKeyOrderAndLeavesOutEmpties) {
  session::Data d;
  d.schema_version = "v1";
  d.agent.name = "claude-code";
  d.session.id = "s1";
  d.session.started_at = "2026-01-01T00:00:00Z";
  d.model = session::Model{"opus", "", {}};
  std::string doc = session::EncodeEvidence(session::NewEvidence(d));
  EXPECT_EQ(
      doc,
      "{\"quillbeam.material.evidence.id\":\"QUILLBEAM_AI_CODING_SESSION\",\"schema\":\"https:/"
      "/schemas.quillbeam.dev/aicodingsession/0.1/ai-coding-session.schema.json\",\"data\":{"
      "\"schema_version\":\"v1\",\"agent\":{\"name\":\"claude-code\"},\"session\":{\"id\":"
      "\"s1\",\"started_at\":\"2026-01-01T00:00:00Z\",\"duration_seconds\":0},\"model\":{"
      "\"primary\":\"opus\"}}}");
  EXPECT_TRUE(CheckAIEvidence(Kind::QUILLBEAM_AI_CODING_SESSION, doc, {}));
}

// A raw message keeps the text it was given only when that is what encoding
// its value writes; either way it holds the encoder's text.
TEST(Session, RawMessagesHoldTheEncodersText) {
  struct Case {
    std::string text;
    bool kept;
  };
  const Case kCases[] = {
      {R"({"b":1,"a":[true,false,null],"c":{"d":"x"},"e":{},"f":[]})", true},
      {R"("é \" \\ \n \t \b \f \r \u0001 \u001f /")", true},
      {R"([18446744073709551615,-9223372036854775808,0,-1])", true},
      {R"({"a":"x","A":"x"})", true},
      {R"({"a": 1})", false},                // white space
      {" {\"a\":1}", false},                 // around the value too
      {R"(["\/"])", false},                  // an escape the encoder does not write
      {R"(["\u00e9"])", false},              // nor this one
      {R"(["\u000a"])", false},              // a control character with a short escape
      {R"(["\u001F"])", false},              // upper-case hex
      {R"(["\ud83d\ude00"])", false},        // a pair of surrogates
      {R"([1.50,1e2,1.0])", false},          // numbers with fraction or exponent
      {R"([-0])", false},                    // written back as 0
      {R"([18446744073709551616])", false},  // beyond 64 bits
      {R"([-9223372036854775809])", false},
      {R"({"a":1,"b":2,"a":3})", false},  // a repeated key: first place, last value
      {R"({"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"k1":0})", false},
      {"[\"\xc3\x28\"]", false},      // invalid UTF-8 is replaced
      {"[\"\xed\xa0\x80\"]", false},  // an encoded surrogate too
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Json value = base::Json::parse(c.text, nullptr, false);
    if (value.is_discarded()) value = base::Json::parse(base::ToValidUtf8(c.text));
    EXPECT_EQ(session::IsEncoderText(c.text), c.kept);
    session::RawMessage m = session::RawMessage::Of(c.text, value);
    EXPECT_EQ(m.text(), value.dump(-1, ' ', false, base::Json::error_handler_t::replace));
    EXPECT_EQ(m.Value(), value);
  }
  for (const char* bad : {"", "{", "[1,]", "{\"a\"}", "tru", "01", "\"\x01\"", "[1]x"}) {
    EXPECT_FALSE(session::IsEncoderText(bad)) << bad;
  }
  // Values written without the library's encoder, as it would write them.
  base::Json mixed = base::Json::parse(
      R"({"n":[0,-1,18446744073709551615,-9223372036854775808,1.5,1e300,-0.0,100.0],)"
      R"("s":"\"\\\/\b\f\n\r\t\u0001\u001f\u007f é 😀","":{},"l":[],"t":true,"z":null})");
  mixed["bad \xff key"] = std::string("bad \xc3\x28 and \xed\xa0\x80 and \xf4\x90\x80\x80 text");
  mixed["cut"] = std::string("\xe2\x82");
  for (const base::Json& v : {mixed, base::Json(nullptr), base::Json(std::string("\x7f"))}) {
    EXPECT_EQ(session::EncoderText(v),
              v.dump(-1, ' ', false, base::Json::error_handler_t::replace));
    EXPECT_EQ(session::RawMessage(v).text(), session::EncoderText(v));
  }
  for (const char* entry : {"{}", R"({"type":"user","n":[1,{}]})"}) {
    base::Json whole = base::Json::parse(entry);
    whole["source \"event\""] = base::Json::parse(R"({"k":"v"})");
    EXPECT_EQ(session::WithLastMember(base::Json::parse(entry), "source \"event\"", R"({"k":"v"})")
                  .text(),
              whole.dump());
  }
}

// The evidence is written from the raw messages' texts, compact or
// indented, exactly as the payload encoded as one value.
TEST(Session, EvidenceSplicesRawMessagesAsTheWholeValueWouldBeWritten) {
  session::Data d;
  d.schema_version = "v1";
  d.agent.name = "claude-code";
  d.session.id = "s1";
  d.raw_session["main"] = {
      session::RawMessage(
          base::Json::parse(R"({"type":"user","text":"a {\"b\": [1, 2]}","n":[]})")),
      session::RawMessage(base::Json::parse(R"({"k":{},"l":[{"m":"\\"}],"o":1.5})"))};
  d.raw_session["agent-\"1\""] = {session::RawMessage(base::Json::parse("[]"))};
  for (bool warned : {false, true}) {
    if (warned) d.warnings = {"w <1>"};
    auto e = session::NewEvidence(d);
    base::Json j = base::Json::object();
    j["quillbeam.material.evidence.id"] = e.id;
    j["schema"] = e.schema;
    j["data"] = session::DataJSON(e.data);
    EXPECT_EQ(session::EncodeEvidence(e), j.dump());
    EXPECT_EQ(session::EncodeEvidence(e, 2), j.dump(2));
    EXPECT_EQ(session::EncodeEvidence(e, 3), j.dump(3));
  }
}

// The layout of a text handed over in parts is the layout of the whole,
// wherever the parts are cut: inside strings, escapes, "{}" and between
// tokens.
TEST(Session, IndentingPartsLaysOutTheWhole) {
  const char* texts[] = {
      R"({"a":{},"b":[],"c":[{"d":"x\"y\\","e":[1,{}]}],"f":"{[,:]}"})", R"([[],{},[[]],"\\",""])",
      R"({"k":"\u0001 é"})",
      "{",  // ends just after an opening: laid out as a whole text would be
  };
  for (const char* text : texts) {
    std::string_view t = text;
    for (int indent : {2, 3}) {
      const std::string whole = session::IndentEncoderText(t, indent);
      for (size_t cut = 0; cut <= t.size(); ++cut) {
        for (size_t second = cut; second <= t.size(); ++second) {
          session::EncoderIndenter in(indent);
          std::string out;
          in.Feed(t.substr(0, cut), out);
          in.Feed(t.substr(cut, second - cut), out);
          in.Feed(t.substr(second), out);
          in.Finish(out);
          ASSERT_EQ(out, whole) << text << " cut at " << cut << " and " << second;
        }
      }
    }
  }
}

// A session larger than one part is written in several, each ending
// between tokens, and the parts joined are the encoding of the whole.
TEST(Session, EvidenceIsWrittenInPartsCutBetweenTokens) {
  session::Data d;
  d.schema_version = "v1";
  d.agent.name = "pi";
  d.session.id = "s1";
  for (int i = 0; i < 6000; ++i) {
    base::Json m = {{"type", "message"},
                    {"n", i},
                    {"text", std::string(400, static_cast<char>('a' + i % 26)) + " <&> \u2028"},
                    {"parts", {base::Json::object(), base::Json::array()}}};
    d.raw_session[i % 3 ? "main" : "agent-1"].push_back(session::RawMessage(m));
  }
  d.warnings = {"w"};
  auto e = session::NewEvidence(d);
  base::Json j = base::Json::object();
  j["quillbeam.material.evidence.id"] = e.id;
  j["schema"] = e.schema;
  j["data"] = session::DataJSON(e.data);
  for (int indent : {0, 2}) {
    std::vector<std::string> parts;
    ASSERT_TRUE(session::WriteEvidence(e, indent, [&](std::string_view p) {
      parts.emplace_back(p);
      return base::Ok();
    }));
    EXPECT_GT(parts.size(), 2u);
    std::string joined;
    for (const std::string& p : parts) {
      // Each part ends where a token does: after a structural character
      // or a string's closing quote.
      EXPECT_NE(std::string_view("{}[],:\"\n ").find(p.back()), std::string_view::npos)
          << p.substr(p.size() - 20);
      joined += p;
    }
    EXPECT_EQ(joined, indent ? j.dump(indent) : j.dump()) << indent;
  }
  // The first refusal of the writer ends the writing and is returned.
  int calls = 0;
  auto st = session::WriteEvidence(e, 2, [&](std::string_view) -> base::Status {
    ++calls;
    return base::Fail("disk full");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(calls, 1);
}

TEST(Session, SpecTextKeepsAllowedLines) {
  auto r = session::RedactSpecText(base::Context::Background(),
                                   "a " + kToken + " gitleaks:allow\nb " + kToken + "\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->document, "a " + kToken + " gitleaks:allow\nb " + kPlaceholder + "\n");
}

// --- discovery ------------------------------------------------------------

class Repo {
 public:
  Repo() : dir_(std::move(*base::TempDir::Create("qb-ai-repo"))) {}
  fs::path root() const { return dir_.path() / "repo"; }
  void Write(const std::string& rel, const std::string& bytes) const {
    fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  void Link(const std::string& rel, const fs::path& target) const {
    fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }
  // A file outside the repository.
  fs::path Outside(const std::string& name, const std::string& bytes) const {
    fs::path p = dir_.path() / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  base::TempDir dir_;
};

using Found = std::map<std::string, std::vector<agentconfig::DiscoveredFile>>;

TEST(AgentConfig, DiscoversEachAssistantsFiles) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    Found want;
  } cases[] = {
      {"shared file alone", {"AGENTS.md"}, {}},
      {"claude",
       {"CLAUDE.md", ".claude/settings.json", "AGENTS.md"},
       {{"claude",
         {{".claude/settings.json", "configuration"},
          {"AGENTS.md", "agent"},
          {"CLAUDE.md", "instruction"}}}}},
      {"cursor one folder down",
       {".cursor/rules/a.mdc", ".cursor/rules/team/b.md", ".cursor/rules/team/deep/c.md"},
       {{"cursor",
         {{".cursor/rules/a.mdc", "instruction"}, {".cursor/rules/team/b.md", "instruction"}}}}},
      {"hidden names and skills",
       {".claude/rules/.private.md", ".claude/skills/lint/SKILL.md", ".claude/agents/r.md",
        ".cursor/agents/x.txt"},
       {{"claude",
         {{".claude/agents/r.md", "agent"},
          {".claude/rules/.private.md", "instruction"},
          {".claude/skills/lint/SKILL.md", "skill"}}}}},
      {"both assistants",
       {".claude/CLAUDE.md", ".cursor/skills/s/SKILL.md", "AGENTS.md"},
       {{"claude", {{".claude/CLAUDE.md", "instruction"}, {"AGENTS.md", "agent"}}},
        {"cursor", {{".cursor/skills/s/SKILL.md", "skill"}, {"AGENTS.md", "agent"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    fs::create_directories(repo.root());
    for (const auto& f : c.files) repo.Write(f, "x");
    auto found = agentconfig::DiscoverAll(repo.root());
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(*found, c.want);
  }
}

base::Result<agentconfig::Data> BuildAll(const Repo& repo, std::string* logs = nullptr) {
  auto found = TRY(agentconfig::DiscoverAll(repo.root()));
  if (found.empty()) return base::Fail("nothing found");
  auto& [agent, files] = *found.begin();
  base::Logger log =
      logs ? base::Logger(
                 [logs](base::Level, std::string_view l) { *logs += std::string(l) + "\n"; }, false,
                 base::Level::kDebug)
           : base::Logger();
  return agentconfig::Build(base::Context::Background(), repo.root(), files, agent, std::nullopt,
                            log);
}

TEST(AgentConfig, CombinedHashFollowsContentAndNames) {
  Repo repo;
  repo.Write("CLAUDE.md", "be brief");
  repo.Write(".claude/rules/a.md", "rule");
  auto first = BuildAll(repo);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->config_hash.size(), 64u);
  EXPECT_EQ(BuildAll(repo)->config_hash, first->config_hash);
  repo.Write(".claude/rules/a.md", "rulf");
  auto changed = BuildAll(repo);
  EXPECT_NE(changed->config_hash, first->config_hash);
  repo.Write(".claude/rules/a.md", "rule");
  EXPECT_EQ(BuildAll(repo)->config_hash, first->config_hash);
  fs::rename(repo.root() / ".claude/rules/a.md", repo.root() / ".claude/rules/b.md");
  EXPECT_NE(BuildAll(repo)->config_hash, first->config_hash);
  // The file records: digest, size and content of what was read.
  const auto& f = first->config_files[1];
  EXPECT_EQ(f.path, "CLAUDE.md");
  EXPECT_EQ(f.sha256, base::Sha256Hex("be brief"));
  EXPECT_EQ(f.size, 8);
  json doc = json::parse(agentconfig::EncodeEvidence(agentconfig::NewEvidence(*first)));
  EXPECT_EQ(doc["data"]["config_files"][1]["content"], sigstore::Base64Encode("be brief"));
  EXPECT_EQ(doc["schema"],
            "https://schemas.quillbeam.dev/aiagentconfig/0.1/ai-agent-config.schema.json");
  EXPECT_FALSE(doc["data"].contains("mcp_servers"));
}

TEST(AgentConfig, ServersKeepNamesOfEnvironmentValuesOnly) {
  Repo repo;
  repo.Write(".mcp.json", R"({"mcpServers": {"db": {"command": "pg", "args": ["-p", "5432"],
      "env": {"B": "secret-bee-value", "A": "secret-ay-value"}}}})");
  repo.Write(".claude/settings.json",
             R"({"mcpServers": {"db": {"command": "other"}, "web": {"url": "https://mcp.test",
      "disabled": true, "env": {"TOKEN": "secret-token-value"}}},
      "env": {"API_KEY": "secret-api-value", "DEPTH": 3}, "model": "opus"})");
  auto d = BuildAll(repo);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->mcp_servers.size(), 2u);
  EXPECT_EQ(d->mcp_servers[0].name, "db");
  EXPECT_EQ(d->mcp_servers[0].command, "pg");
  EXPECT_EQ(d->mcp_servers[0].env_keys, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(d->mcp_servers[1].name, "web");
  EXPECT_TRUE(d->mcp_servers[1].disabled);
  std::string doc = agentconfig::EncodeEvidence(agentconfig::NewEvidence(*d));
  // The settings file is stored compact, sorted, its env values replaced.
  ASSERT_EQ(d->config_files.size(), 1u);
  const std::string& stored = d->config_files[0].content;
  EXPECT_EQ(
      stored,
      R"({"env":{"API_KEY":"[QUILLBEAM_TRACE_REDACTED]","DEPTH":"[QUILLBEAM_TRACE_REDACTED]"},)"
      R"("mcpServers":{"db":{"command":"other"},"web":{"disabled":true,)"
      R"("env":{"TOKEN":"[QUILLBEAM_TRACE_REDACTED]"},"url":"https://mcp.test"}},"model":"opus"})");
  EXPECT_EQ(d->config_files[0].sha256, base::Sha256Hex(stored));
  EXPECT_EQ(d->config_files[0].size, int64_t(stored.size()));
  for (const char* secret :
       {"secret-bee-value", "secret-ay-value", "secret-token-value", "secret-api-value"}) {
    EXPECT_EQ(doc.find(secret), std::string::npos) << secret;
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(CheckAIEvidence(Kind::QUILLBEAM_AI_AGENT_CONFIG, doc, {}));
}

TEST(AgentConfig, SettingsThatAreNotJSONAreStoredRedacted) {
  Repo repo;
  repo.Write("CLAUDE.md", "x");
  repo.Write(".claude/settings.json", "{\"env\": {\"K\": \"" + kToken + "\"");  // cut short
  std::string logs;
  auto d = BuildAll(repo, &logs);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->config_files[0].path, ".claude/settings.json");
  EXPECT_EQ(d->config_files[0].content, "{\"env\": {\"K\": \"" + kPlaceholder + "\"");
  EXPECT_TRUE(d->mcp_servers.empty());
  EXPECT_NE(logs.find("failed to parse MCP servers from settings"), std::string::npos) << logs;
  EXPECT_NE(logs.find("stored with its detected secrets redacted"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(kToken), std::string::npos);
  // A file without env values stays as it is, byte for byte.
  repo.Write(".claude/settings.json", "{ \"model\" : \"opus\" }");
  EXPECT_EQ(BuildAll(repo)->config_files[0].content, "{ \"model\" : \"opus\" }");
}

// Credentials planted in the servers' command lines and addresses, in the
// uncommitted .mcp.json and in the settings file, reach neither the server
// list nor the stored settings.
TEST(AgentConfig, ServerCredentialsAreRedacted) {
  const std::string kPlainFlag = "plain-flag-value-8817";
  const std::string kPlainEquals = "plain-equals-value-2291";
  const std::string kVariable = "plain-variable-value-5530";
  const std::string kUrlPassword = "url-pass-word-7764";
  const std::string kSettingsPassword = "settings-pass-4410";
  Repo repo;
  repo.Write(".mcp.json", R"({"mcpServers": {
      "gh": {"command": "gh-mcp", "args": ["serve", "--token", ")" +
                              kPlainFlag + R"(", "--github-token=)" + kToken + R"("]},
      "docker": {"command": "docker", "args": ["run", "-e", "OPENAI_API_KEY=)" +
                              kVariable + R"(", "--api-key=)" + kPlainEquals + R"(", "img"]},
      "sse": {"url": "https://bot:)" +
                              kUrlPassword + R"(@mcp.example/sse"},
      "sh": {"command": "env GITHUB_TOKEN=)" +
                              kToken + R"( mcp"}}})");
  repo.Write(".claude/settings.json", R"({"mcpServers": {"web": {"url":
      "https://u:)" + kSettingsPassword + R"(@mcp.test/x", "args": ["--password", ")" +
                                          kPlainFlag + R"(", "--port", "8080"]}}})");
  auto d = BuildAll(repo);
  ASSERT_TRUE(d) << d.error().Message();
  std::string doc = agentconfig::EncodeEvidence(agentconfig::NewEvidence(*d));
  for (const std::string& secret :
       {kToken, kPlainFlag, kPlainEquals, kVariable, kUrlPassword, kSettingsPassword}) {
    EXPECT_EQ(doc.find(secret), std::string::npos) << secret << "\n" << doc;
    EXPECT_EQ(d->config_files[0].content.find(secret), std::string::npos) << secret;
  }
  std::map<std::string, agentconfig::MCPServer> by_name;
  for (const auto& s : d->mcp_servers) by_name[s.name] = s;
  ASSERT_EQ(by_name.size(), 5u);
  // What is no credential stays as written.
  const std::string r = std::string(agentconfig::kEnvValuePlaceholder);
  EXPECT_EQ(by_name["gh"].args,
            (std::vector<std::string>{"serve", "--token", r, "--github-token=" + r}));
  EXPECT_EQ(by_name["docker"].args, (std::vector<std::string>{"run", "-e", "OPENAI_API_KEY=" + r,
                                                              "--api-key=" + r, "img"}));
  EXPECT_EQ(by_name["sse"].url, "https://bot:" + r + "@mcp.example/sse");
  EXPECT_EQ(by_name["web"].args, (std::vector<std::string>{"--password", r, "--port", "8080"}));
  EXPECT_TRUE(by_name["sh"].command.starts_with("env GITHUB_TOKEN=[QUILLBEAM_TRACE_REDACTED:"))
      << by_name["sh"].command;
  EXPECT_TRUE(by_name["sh"].command.ends_with("] mcp")) << by_name["sh"].command;
  EXPECT_TRUE(CheckAIEvidence(Kind::QUILLBEAM_AI_AGENT_CONFIG, doc, {}));
}

TEST(AgentConfig, EveryFilesSecretsAreRedacted) {
  // A token pasted into instructions, agents, commands, skills and rules.
  const std::vector<std::string> claude = {"CLAUDE.md",
                                           "AGENTS.md",
                                           ".claude/CLAUDE.md",
                                           ".claude/rules/ci.md",
                                           ".claude/agents/reviewer.md",
                                           ".claude/commands/release.md",
                                           ".claude/skills/deploy/SKILL.md"};
  const std::vector<std::string> cursor = {".cursor/rules/a.mdc", ".cursor/rules/team/b.md",
                                           ".cursor/skills/s/SKILL.md", ".cursor/agents/x.md"};
  Repo repo;
  for (const auto& f : claude) repo.Write(f, "# Notes\nexport GITHUB_TOKEN=" + kToken + "\n");
  for (const auto& f : cursor) repo.Write(f, "use " + kToken + " for the API\n");
  const std::string kept = "use " + kPlaceholder + " for the API\n";
  repo.Write(".claude/settings.json", "{\"model\": \"opus\", \"note\": \"" + kToken + "\"}");
  auto found = agentconfig::DiscoverAll(repo.root());
  ASSERT_TRUE(found) << found.error().Message();
  for (const auto& [agent, files] : *found) {
    SCOPED_TRACE(agent);
    auto d = agentconfig::Build(base::Context::Background(), repo.root(), files, agent,
                                std::nullopt, base::Logger());
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_EQ(d->config_files.size(), agent == "claude" ? claude.size() + 1 : cursor.size() + 1);
    for (const auto& f : d->config_files) {
      EXPECT_EQ(f.content.find(kToken), std::string::npos) << f.path;
      EXPECT_NE(f.content.find("[QUILLBEAM_TRACE_REDACTED:"), std::string::npos)
          << f.path << ": " << f.content;
      EXPECT_EQ(f.sha256, base::Sha256Hex(f.content)) << f.path;
      // The rest of a file is kept byte for byte.
      if (f.path == ".cursor/rules/a.mdc") {
        EXPECT_EQ(f.content, kept);
      }
    }
  }
}

TEST(AgentConfig, LinksMustStayInsideTheRepository) {
  struct Case {
    const char* name;
    std::function<void(const Repo&)> setup;
    std::string error;  // empty: builds
  } cases[] = {
      {"file linked outside",
       [](const Repo& r) { r.Link("CLAUDE.md", r.Outside("secret.md", "outside")); },
       "CLAUDE.md: path escapes root directory via symlink"},
      {"folder linked outside",
       [](const Repo& r) {
         r.Outside("elsewhere/settings.json", "{\"outside\": true}");
         r.Link(".claude", r.root().parent_path() / "elsewhere");
       },
       ".claude/settings.json: path escapes root directory via symlink"},
      {"link loop", [](const Repo& r) { r.Link("CLAUDE.md", r.root() / "CLAUDE.md"); },
       "CLAUDE.md: "},
      {"link inside",
       [](const Repo& r) {
         r.Write("docs/guide.md", "inside");
         r.Link("CLAUDE.md", r.root() / "docs/guide.md");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    fs::create_directories(repo.root());
    c.setup(repo);
    auto d = BuildAll(repo);
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ(d->config_files[0].path, "CLAUDE.md");
      EXPECT_EQ(d->config_files[0].content, "inside");
      continue;
    }
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Message().starts_with(c.error)) << d.error().Message();
    EXPECT_EQ(d.error().Message().find("outside\""), std::string::npos);
  }
}

TEST(AgentConfig, ExtractsServersOfOneConfiguration) {
  struct Case {
    const char* doc;
    std::vector<std::string> names;
    bool ok;
  } cases[] = {
      {"{}", {}, true},
      {R"({"mcpServers": {}})", {}, true},
      {R"({"MCPSERVERS": {"b": {}, "a": {"command": "x"}}})", {"a", "b"}, true},
      {R"({"mcpServers": {"a": {"args": "not a list"}}})", {}, false},
      {R"({"mcpServers": [1]})", {}, false},
      {"not json", {}, false},
  };
  for (const auto& c : cases) {
    auto servers = agentconfig::ExtractMCPServers(c.doc);
    ASSERT_EQ(bool(servers), c.ok) << c.doc;
    if (!servers) continue;
    std::vector<std::string> names;
    for (const auto& s : *servers) names.push_back(s.name);
    EXPECT_EQ(names, c.names) << c.doc;
  }
}

// --- crafters ---------------------------------------------------------------

ContractMaterial AIContract(MaterialKind kind) {
  ContractMaterial m;
  m.set_type(kind);
  m.set_name("ai");
  return m;
}

struct Crafted {
  base::Result<CraftResult> res;
  std::shared_ptr<testing::FakeUploader> uploader;
  std::string logs;
};

Crafted CraftFile(MaterialKind kind, const std::string& path, CraftOptions opts = {}) {
  Crafted out{base::Fail("not run"), std::make_shared<testing::FakeUploader>(), {}};
  auto* logs = &out.logs;
  base::Logger log([logs](base::Level, std::string_view l) { *logs += std::string(l) + "\n"; },
                   false, base::Level::kDebug);
  const ContractMaterial material = AIContract(kind);
  const api::CASBackend backend{out.uploader, 0, "fake"};
  // Built as the kind table builds them, through this folder's constructors.
  out.res = CraftWith(Context{}, material, path, [&]() -> base::Result<std::unique_ptr<Craftable>> {
    switch (kind) {
      case Kind::QUILLBEAM_AI_AGENT_CONFIG:
        return NewQuillbeamAIAgentConfigCrafter(material, backend, log);
      case Kind::QUILLBEAM_AI_CODING_SESSION:
        return NewQuillbeamAICodingSessionCrafter(
            material, backend, log, {WithAICodingSessionSkipRedaction(opts.skip_secret_redaction)});
      default:
        return NewQuillbeamAISecurityContextCrafter(material, backend, log);
    }
  });
  return out;
}

json SessionDoc() {
  return json::parse(R"({
    "quillbeam.material.evidence.id": "QUILLBEAM_AI_CODING_SESSION",
    "schema": "https://schemas.quillbeam.dev/aicodingsession/0.1/ai-coding-session.schema.json",
    "data": {
      "schema_version": "v1",
      "agent": {"name": "claude-code", "version": "2.0"},
      "session": {"id": "s-1", "started_at": "2026-01-01T00:00:00Z", "duration_seconds": 5},
      "model": {"primary": "opus"},
      "raw_session": {"main": [{"type": "text", "text": "hello"}]}
    }
  })");
}

std::string Annotation(const CraftResult& r, std::string_view key) {
  auto it = r.material.annotations().find(std::string(key));
  return it == r.material.annotations().end() ? "<absent>" : it->second;
}

TEST(SessionCrafter, StoresACleanSessionAsGiven) {
  testing::Scratch s;
  std::string bytes = SessionDoc().dump(2);
  auto c = CraftFile(Kind::QUILLBEAM_AI_CODING_SESSION, s.Write("s.json", bytes));
  ASSERT_TRUE(c.res) << c.res.error().Message();
  EXPECT_EQ(c.res->content, bytes);
  EXPECT_EQ(c.res->material.artifact().digest(), "sha256:" + base::Sha256Hex(bytes));
  ASSERT_EQ(c.uploader->blobs.size(), 1u);
  EXPECT_EQ(c.uploader->blobs[0].bytes, bytes);
  EXPECT_EQ(Annotation(*c.res, "quillbeam.material.redacted"), "true");
  EXPECT_EQ(Annotation(*c.res, "quillbeam.material.redaction.count"), "0");
  EXPECT_EQ(Annotation(*c.res, "quillbeam.material.redaction.ruleset"), "5");
  EXPECT_EQ(Annotation(*c.res, "quillbeam.material.redaction.rules"), "<absent>");
  EXPECT_EQ(Annotation(*c.res, "quillbeam.material.aiagent.name"), "claude-code");
  EXPECT_EQ(Annotation(*c.res, "quillbeam.material.aiagent.model"), "opus");
  EXPECT_EQ(Annotation(*c.res, "quillbeam.material.aisession.mode"), "coding");
}

TEST(SessionCrafter, RedactsTokensBeforeUpload) {
  struct Case {
    const char* name;
    std::function<void(json&)> plant;
    std::string want_in_data;  // a compact fragment of the stored document
    bool warns;
  } cases[] = {
      {"in a message",
       [](json& d) { d["data"]["raw_session"]["main"][0]["text"] = "use " + kToken + " now"; },
       "\"text\":\"use " + kPlaceholder + " now\"", false},
      {"in the session id", [](json& d) { d["data"]["session"]["id"] = "s-" + kToken; },
       "\"id\":\"" + kPlaceholder + "\"", true},
      {"in a key", [](json& d) { d["data"]["raw_session"]["main"][0]["k " + kToken] = "v"; },
       "\"" + kPlaceholder + "\":\"v\"", true},
      {"in a data part of type text",
       [](json& d) {
         d["data"]["raw_session"]["main"].push_back({{"type", "text"}, {"data", kToken}});
       },
       "\"data\":\"" + kPlaceholder + "\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Scratch s;
    json doc = SessionDoc();
    c.plant(doc);
    std::string bytes = doc.dump(2);
    auto r = CraftFile(Kind::QUILLBEAM_AI_CODING_SESSION, s.Write("s.json", bytes));
    ASSERT_TRUE(r.res) << r.res.error().Message();
    const std::string& stored = r.uploader->blobs.at(0).bytes;
    EXPECT_EQ(r.res->content, stored);
    EXPECT_EQ(stored.find(kToken), std::string::npos) << stored;
    EXPECT_NE(stored.find(c.want_in_data), std::string::npos) << stored;
    EXPECT_EQ(stored, json::parse(stored).dump());  // compact, keys sorted
    EXPECT_EQ(r.res->material.artifact().digest(), "sha256:" + base::Sha256Hex(stored));
    EXPECT_EQ(Annotation(*r.res, "quillbeam.material.redaction.count"), "1");
    EXPECT_EQ(Annotation(*r.res, "quillbeam.material.redaction.rules"), "github-pat");
    EXPECT_EQ(r.logs.find(kToken), std::string::npos) << r.logs;
    EXPECT_EQ(r.logs.find("were replaced whole") != std::string::npos, c.warns) << r.logs;
    EXPECT_TRUE(CheckAIEvidence(Kind::QUILLBEAM_AI_CODING_SESSION, stored, {}));
  }
}

TEST(SessionCrafter, KeepsOpaqueBlobsAndSkipsRedactionOnRequest) {
  testing::Scratch s;
  json doc = SessionDoc();
  doc["data"]["raw_session"]["main"].push_back(
      {{"type", "image/png"}, {"base64", "iVBOR" + kToken}});
  doc["data"]["session"]["mode"] = "generic";
  doc["data"]["model"]["primary"] = "";
  std::string bytes = doc.dump();
  std::string path = s.Write("s.json", bytes);
  auto kept = CraftFile(Kind::QUILLBEAM_AI_CODING_SESSION, path);
  ASSERT_TRUE(kept.res) << kept.res.error().Message();
  EXPECT_EQ(kept.uploader->blobs.at(0).bytes, bytes);
  EXPECT_EQ(Annotation(*kept.res, "quillbeam.material.redaction.count"), "0");
  EXPECT_EQ(Annotation(*kept.res, "quillbeam.material.aisession.mode"), "generic");
  EXPECT_EQ(Annotation(*kept.res, "quillbeam.material.aiagent.model"), "<absent>");

  doc["data"]["raw_session"]["main"][0]["text"] = kToken;
  bytes = doc.dump();
  auto skipped = CraftFile(Kind::QUILLBEAM_AI_CODING_SESSION, s.Write("t.json", bytes),
                           {.skip_secret_redaction = true});
  ASSERT_TRUE(skipped.res) << skipped.res.error().Message();
  EXPECT_EQ(skipped.uploader->blobs.at(0).bytes, bytes);
  EXPECT_TRUE(skipped.res->content.empty());
  EXPECT_EQ(Annotation(*skipped.res, "quillbeam.material.redaction.skipped"), "true");
  EXPECT_EQ(Annotation(*skipped.res, "quillbeam.material.redacted"), "<absent>");
  EXPECT_EQ(Annotation(*skipped.res, "quillbeam.material.redaction.count"), "<absent>");
  EXPECT_NE(skipped.logs.find("secret redaction is DISABLED"), std::string::npos);
}

TEST(SessionCrafter, RefusesBadDocuments) {
  testing::Scratch s;
  json no_session = SessionDoc();
  no_session["data"].erase("session");
  json wrong_type = SessionDoc();
  wrong_type["data"]["session"]["duration_seconds"] = "five";
  std::string dup = SessionDoc().dump();
  dup.insert(dup.find("\"schema_version\""), "\"warnings\":[],\"warnings\":[],");
  // The same failures without the envelope's word that this is a session.
  json undeclared = no_session;
  undeclared.erase("quillbeam.material.evidence.id");
  undeclared.erase("schema");
  json by_schema_only = no_session;
  by_schema_only.erase("quillbeam.material.evidence.id");
  struct Case {
    std::string bytes;
    std::string error;
    bool final;  // kind detection stops here instead of storing it as another kind
  } cases[] = {
      {"[1]", "invalid JSON format: cannot unmarshal array into the evidence envelope", false},
      {"{", "invalid JSON format: ", false},
      {"{}", "failed to unmarshal data: ", false},
      {wrong_type.dump(),
       "failed to unmarshal data: cannot unmarshal string into field "
       "session.duration_seconds of type integer",
       true},
      {no_session.dump(), "AI coding session validation failed: ", true},
      {by_schema_only.dump(), "AI coding session validation failed: ", true},
      {undeclared.dump(), "AI coding session validation failed: ", false},
      {dup,
       "redacting secrets from the AI coding session: document contains a duplicate object key",
       true},
  };
  for (const auto& c : cases) {
    auto r = CraftFile(Kind::QUILLBEAM_AI_CODING_SESSION, s.Write("bad.json", c.bytes));
    ASSERT_FALSE(r.res) << c.bytes;
    EXPECT_NE(r.res.error().Message().find(c.error), std::string::npos) << r.res.error().Message();
    EXPECT_FALSE(base::Is(r.res.error(), kErrUnexpectedMaterialType));
    EXPECT_EQ(IsFinalForKind(r.res.error()), c.final) << c.bytes;
    EXPECT_TRUE(r.uploader->blobs.empty());
  }
}

// A failure names the field and the rule; the value, which may be a pasted
// token, stays out of the text that reaches CI logs, and a key holding one
// is redacted as the document's keys are.
TEST(SessionCrafter, FailuresDoNotQuoteSecrets) {
  testing::Scratch s;
  struct Case {
    const char* name;
    std::function<void(json&)> plant;
    std::vector<std::string> want;
  } cases[] = {
      {"a digest",
       [](json& d) {
         d["data"]["spec"] = json::array(
             {{{"kind", "prd"}, {"digest", kToken}, {"captured_at", "2026-01-01T00:00:00Z"}}});
       },
       {"/spec/0/digest", "does not match the pattern \"^sha256:[a-f0-9]{64}$\""}},
      {"an unknown member",
       [](json& d) { d["data"]["k " + kToken] = 1; },
       {"is not allowed", kPlaceholder}},
      {"a thread's name",
       [](json& d) { d["data"]["raw_session"]["t " + kToken] = 5; },
       {"cannot unmarshal number into field raw_session.", kPlaceholder}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = SessionDoc();
    c.plant(doc);
    auto r = CraftFile(Kind::QUILLBEAM_AI_CODING_SESSION, s.Write("s.json", doc.dump()));
    ASSERT_FALSE(r.res);
    const std::string text = r.res.error().Message();
    for (const std::string& w : c.want) EXPECT_NE(text.find(w), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken.substr(0, 12)), std::string::npos) << text;
    EXPECT_EQ(r.logs.find(kToken.substr(0, 12)), std::string::npos) << r.logs;
  }
}

// The raw streams are read through, not kept: a fault inside them is
// refused as the whole document's reading refuses it, at the same place.
TEST(SessionCrafter, RefusesFaultsInsideTheRawStreams) {
  testing::Scratch s;
  std::string good = SessionDoc().dump(2);
  auto with = [&](std::string_view from, std::string_view to) {
    std::string b = good;
    b.replace(b.find(from), from.size(), to);
    return b;
  };
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  struct Case {
    std::string bytes;
    std::string error;  // empty: Parse's own error of the whole text
  } cases[] = {
      {with("\"hello\"", "\"hel\x01lo\""), ""},
      {with("\"hello\"", "\"hello\" 1"), ""},
      {with("\"hello\"", "\"\\u12g4\""), ""},
      {with("\"hello\"", "\"\xff\""), ""},
      {with("\"hello\"", deep), ""},
      {with("\"hello\"", "tru"), ""},
      {with("[\n", "\"a list\", \"x\": [\n"),
       "failed to unmarshal data: cannot unmarshal string into field raw_session.main of type "
       "array"},
      {with("\"main\": [", "\"main\": 1, \"agent\": ["),
       "failed to unmarshal data: cannot unmarshal number into field raw_session.main of type "
       "array"},
  };
  for (const auto& c : cases) {
    std::string want = c.error;
    if (want.empty()) {
      auto whole = jsonschema::Document::Parse(c.bytes);
      ASSERT_FALSE(whole) << c.bytes;
      want = "invalid JSON format: " + whole.error().Message();
    }
    auto r = CraftFile(Kind::QUILLBEAM_AI_CODING_SESSION, s.Write("bad.json", c.bytes));
    ASSERT_FALSE(r.res) << c.bytes;
    EXPECT_EQ(r.res.error().Message(), "crafting material: " + want);
    EXPECT_EQ(CheckAIEvidence(Kind::QUILLBEAM_AI_CODING_SESSION, c.bytes, {}).error().Message(),
              want);
  }
  // Any record at all is accepted as a stream's element.
  std::string odd =
      with("\"main\": [", "\"main\": [1, null, \"t\", [[{}]], {\"deep\": {\"x\": [true]}},");
  auto r = CraftFile(Kind::QUILLBEAM_AI_CODING_SESSION, s.Write("odd.json", odd));
  ASSERT_TRUE(r.res) << r.res.error().Message();
  EXPECT_EQ(r.uploader->blobs.at(0).bytes, odd);
}

// A clean session is held once while it is crafted: read, scanned, its
// digest taken and stored inline from the same bytes, no tree of its raw
// streams beside them.
TEST(SessionCrafter, HoldsALongSessionOnce) {
  if (peakmem::kInstrumented) GTEST_SKIP() << "a sanitizer's memory is not the code's";
  session::Data d;
  d.schema_version = "v1";
  d.agent.name = "claude-code";
  d.session.id = "s-1";
  d.session.started_at = "2026-01-01T00:00:00Z";
  const char* words[] = {"the", "file", "test", "build", "change", "line", "value", "return"};
  for (int i = 0; i < 40000; ++i) {
    std::string text;
    for (int w = 0; w < 12; ++w) text += std::string(words[(i * 7 + w * 3) % 8]) + " ";
    d.raw_session["main"].push_back(session::RawMessage(
        base::Json{{"type", i % 2 ? "assistant" : "user"},
                   {"timestamp", "2026-01-01T10:00:00.000Z"},
                   {"message", {{"role", i % 2 ? "assistant" : "user"}, {"content", text}}}}));
  }
  testing::Scratch s;
  const std::string bytes = session::EncodeEvidence(session::NewEvidence(std::move(d)), 2);
  const std::string path = s.Write("long.json", bytes);
  ASSERT_GT(bytes.size(), 8u << 20);
  const ContractMaterial material = AIContract(Kind::QUILLBEAM_AI_CODING_SESSION);
  const api::CASBackend inline_backend{nullptr, 0, "inline"};
  auto craft = [&] {
    auto c = NewQuillbeamAICodingSessionCrafter(material, inline_backend, {}, {});
    return (*c)->Craft(Context{}, path);
  };
  // The scanner's rules are compiled once a process, before measuring.
  auto warm = craft();
  ASSERT_TRUE(warm) << warm.error().Message();
  EXPECT_EQ(warm->material.artifact().content(), bytes);
  EXPECT_EQ(warm->material.artifact().digest(), "sha256:" + base::Sha256Hex(bytes));
  auto peak = peakmem::Measure([&] {
    auto r = craft();
    if (!r || r->material.artifact().content().size() != bytes.size()) std::_Exit(2);
  });
  ASSERT_TRUE(peak.ok);
  // The bytes once and the scanner's work on its chunks: some 1.7 times
  // the file here, where a tree of the document, a copy for the scan's
  // result and a second read for the inline content took four.
  EXPECT_LT(peak.growth_bytes, 2 * bytes.size() + (4u << 20)) << peak.growth_bytes;
}

json SecurityContextDoc(int pending, bool budget_hit) {
  json d = json::parse(R"({
    "quillbeam.material.evidence.id": "QUILLBEAM_AI_SECURITY_CONTEXT",
    "schema": "https://schemas.quillbeam.dev/aisecuritycontext/0.1/ai-security-context.schema.json",
    "data": {"schema_version": "security-context-0.1", "generated_at": "2026-01-01T00:00:00Z",
      "repo": {"owner": "o", "name": "n", "url": "https://example.test/o/n", "ref": "main",
               "head_sha": "abc123"},
      "provenance": {"tool": "sentry", "tool_version": "1.2", "protocol": "p1"},
      "scan": {"window": {"last_n": 10}, "commits_scanned": 10, "commits_triaged": 4,
               "commits_skipped": 0, "triage_candidates": 4, "adjudicated": 2, "findings": 1,
               "abstained": 0, "rejected": 0, "no_finding": 1, "triage_errors": 0,
               "adjudication_errors": 0, "anchors_verified": 1, "anchors_relocated": 0,
               "anchors_rejected": 0, "input_tokens": 100, "output_tokens": 50,
               "wall_clock_s": 1.5, "reconciles": true},
      "class_counts": {"injection": 1}, "min_support": 2, "top_risks": [], "shared_surfaces": [],
      "fingerprints": []}
  })");
  d["data"]["scan"]["pending_survivors"] = pending;
  d["data"]["scan"]["triage_budget_hit"] = budget_hit;
  return d;
}

TEST(SecurityContextCrafter, AnnotatesTheScan) {
  struct Case {
    int pending;
    bool budget;
    const char* incomplete;
  } cases[] = {{0, true, "true"}, {2, false, "true"}, {0, false, "false"}};
  for (const auto& c : cases) {
    testing::Scratch s;
    auto r = CraftFile(Kind::QUILLBEAM_AI_SECURITY_CONTEXT,
                       s.Write("sc.json", SecurityContextDoc(c.pending, c.budget).dump()));
    ASSERT_TRUE(r.res) << r.res.error().Message();
    EXPECT_EQ(Annotation(*r.res, "quillbeam.material.securitycontext.incomplete"), c.incomplete);
    EXPECT_EQ(Annotation(*r.res, "quillbeam.material.securitycontext.pending_survivors"),
              std::to_string(c.pending));
    EXPECT_EQ(Annotation(*r.res, "quillbeam.material.securitycontext.head_sha"), "abc123");
    EXPECT_EQ(Annotation(*r.res, "quillbeam.material.securitycontext.fingerprints"), "0");
    EXPECT_EQ(Annotation(*r.res, "quillbeam.material.securitycontext.reconciles"), "true");
    EXPECT_EQ(Annotation(*r.res, "quillbeam.material.tool.name"), "sentry");
    EXPECT_EQ(Annotation(*r.res, "quillbeam.material.tools"), "[\"sentry@1.2\"]");
    EXPECT_TRUE(r.res->content.empty());
  }
}

TEST(SecurityContextCrafter, ChecksTheEnvelopeAndTool) {
  testing::Scratch s;
  json dev = SecurityContextDoc(0, false);
  dev["data"]["provenance"]["tool_version"] = "dev";
  auto r = CraftFile(Kind::QUILLBEAM_AI_SECURITY_CONTEXT, s.Write("dev.json", dev.dump()));
  ASSERT_TRUE(r.res) << r.res.error().Message();
  EXPECT_NE(r.logs.find("produced by a 'dev' build of the scanner"), std::string::npos) << r.logs;
  EXPECT_EQ(Annotation(*r.res, "quillbeam.material.tool.version"), "dev");

  json no_tool = SecurityContextDoc(0, false);
  no_tool["data"]["provenance"]["tool"] = "";
  r = CraftFile(Kind::QUILLBEAM_AI_SECURITY_CONTEXT, s.Write("nt.json", no_tool.dump()));
  ASSERT_TRUE(r.res) << r.res.error().Message();
  EXPECT_EQ(Annotation(*r.res, "quillbeam.material.tool.name"), "<absent>");
  EXPECT_EQ(Annotation(*r.res, "quillbeam.material.tools"), "<absent>");

  json wrong_id = SecurityContextDoc(0, false);
  wrong_id["quillbeam.material.evidence.id"] = "QUILLBEAM_AI_CODING_SESSION";
  json wrong_schema = SecurityContextDoc(0, false);
  wrong_schema["schema"] = "https://example.test/x.json";
  json no_data = SecurityContextDoc(0, false);
  no_data.erase("data");
  json bad_type = SecurityContextDoc(0, false);
  bad_type["data"]["fingerprints"] = json::array({{{"severity", {{"score", "high"}}}}});
  struct Case {
    json doc;
    std::string error;
  } cases[] = {
      {wrong_id,
       "evidence id is \"QUILLBEAM_AI_CODING_SESSION\", want \"QUILLBEAM_AI_SECURITY_CONTEXT\""},
      {wrong_schema,
       "schema is \"https://example.test/x.json\", want \"https://schemas.quillbeam.dev/"
       "aisecuritycontext/0.1/ai-security-context.schema.json\""},
      {no_data,
       "no `data` field: a QUILLBEAM_AI_SECURITY_CONTEXT artifact must be wrapped in the "
       "Quillbeam evidence envelope {quillbeam.material.evidence.id, schema, data}"},
      {bad_type,
       "failed to unmarshal data: cannot unmarshal string into field "
       "fingerprints.severity.score of type number"},
  };
  for (const auto& c : cases) {
    auto bad = CraftFile(Kind::QUILLBEAM_AI_SECURITY_CONTEXT, s.Write("bad.json", c.doc.dump()));
    ASSERT_FALSE(bad.res);
    EXPECT_EQ(bad.res.error().Message(), "crafting material: " + c.error);
    EXPECT_TRUE(bad.uploader->blobs.empty());
  }
}

TEST(AgentConfigCrafter, ValidatesAndNamesTheAgent) {
  Repo repo;
  repo.Write("CLAUDE.md", "be brief");
  auto data = BuildAll(repo);
  ASSERT_TRUE(data) << data.error().Message();
  testing::Scratch s;
  std::string doc = agentconfig::EncodeEvidence(agentconfig::NewEvidence(*data));
  auto r = CraftFile(Kind::QUILLBEAM_AI_AGENT_CONFIG, s.Write("a.json", doc));
  ASSERT_TRUE(r.res) << r.res.error().Message();
  EXPECT_EQ(Annotation(*r.res, "quillbeam.material.aiagent.name"), "claude");
  EXPECT_EQ(r.uploader->blobs.at(0).bytes, doc);

  json no_hash = json::parse(doc);
  no_hash["data"].erase("config_hash");
  r = CraftFile(Kind::QUILLBEAM_AI_AGENT_CONFIG, s.Write("b.json", no_hash.dump()));
  ASSERT_FALSE(r.res);
  EXPECT_TRUE(
      r.res.error().Message().starts_with("crafting material: AI agent config validation failed: "))
      << r.res.error().Message();
  // A session is not an agent configuration either.
  r = CraftFile(Kind::QUILLBEAM_AI_AGENT_CONFIG, s.Write("c.json", SessionDoc().dump()));
  EXPECT_FALSE(r.res);
}

}  // namespace
}  // namespace qb::materials
