#include "crafter/collectors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/process.h"
#include "crafter/memory_store_for_test.h"
#include "sigstore/encoding.h"

namespace qb::crafter {
namespace {

namespace fs = std::filesystem;
using Runner = workflowcontract::v1::CraftingSchema::Runner;

class EnvRunner : public runners::Generic {
 public:
  EnvRunner(runners::RunnerType id, std::map<std::string, std::string> env)
      : id_(id), env_(std::move(env)) {}
  runners::RunnerType ID() const override { return id_; }
  runners::ResolvedEnvVars ResolveEnvVars() const override { return {env_, {}}; }

 private:
  runners::RunnerType id_;
  std::map<std::string, std::string> env_;
};

// Every entry below `dir`, recursively.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().string());
  return out;
}

TEST(PRMetadataCollector, LeavesNoFileBehind) {
  auto root = base::TempDir::Create("qb-collect");
  ASSERT_TRUE(root);
  fs::path tmp = root->path() / "a" / "tmp";
  fs::create_directories(tmp);
  const char* old = std::getenv("TMPDIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TMPDIR", tmp.c_str(), 1);

  auto store = std::make_shared<MemoryStore>();
  auto c = NewCrafter(store, nullptr, {WithWorkingDir(root->path().string())}).value();
  workflowcontract::v1::CraftingSchema contract;
  ::attestation::v1::WorkflowMetadata wf;
  runners::Generic plain;
  ASSERT_TRUE(c->Init(kNoDeadline, {.wf_info = &wf, .schema_v1 = &contract, .runner = &plain}));

  struct Case {
    const char* name;
    runners::RunnerType id;
    std::map<std::string, std::string> env;
    std::string error_prefix;  // empty: success
  } cases[] = {
      {"not a change request", Runner::GITLAB_PIPELINE, {{"CI_PIPELINE_SOURCE", "push"}}, ""},
      {"detection fails",
       Runner::GITLAB_PIPELINE,
       {{"CI_PIPELINE_SOURCE", "merge_request_event"}},
       "detecting PR/MR context: "},
      // Whether the material can be recorded or not, the file never stays.
      {"hostile iid",
       Runner::GITLAB_PIPELINE,
       {{"CI_PIPELINE_SOURCE", "merge_request_event"}, {"CI_MERGE_REQUEST_IID", "../../x"}},
       "*"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PRMetadataCollector collector(std::make_shared<EnvRunner>(tc.id, tc.env));
    EXPECT_EQ(collector.ID(), "pr-metadata");
    auto st = collector.Collect(kNoDeadline, *c, "", api::CASBackend{});
    if (tc.error_prefix.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else if (tc.error_prefix != "*") {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message().rfind(tc.error_prefix, 0), 0u) << st.error().Message();
    }
    std::vector<std::string> left = Entries(root->path());
    EXPECT_EQ(left, (std::vector<std::string>{(root->path() / "a").string(), tmp.string()}));
  }
  if (saved)
    setenv("TMPDIR", saved->c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// TMPDIR pointed at a folder of the test for its lifetime.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const fs::path& dir) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (saved_)
      setenv("TMPDIR", saved_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

void Git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string(), "-c", "user.name=t", "-c",
                             "user.email=t@example.test", "-c", "commit.gpgsign=false"});
  auto r = base::RunProcess({.argv = args});
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : r.error().Message());
}

void WriteAt(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(AIAgentConfigCollector, RecordsOneMaterialPerAgent) {
  auto root = base::TempDir::Create("qb-collect-ai");
  ASSERT_TRUE(root);
  fs::path repo = root->path() / "repo";
  fs::path tmp = root->path() / "tmp";
  fs::create_directories(tmp);
  ScopedTmpDir scoped(tmp);
  const std::string planted = std::string("planted-") + "env-value-4711";
  WriteAt(repo / "CLAUDE.md", "be brief");
  WriteAt(repo / "AGENTS.md", "shared");
  WriteAt(repo / ".claude/settings.json", "{\"env\": {\"API_KEY\": \"" + planted +
                                              "\"}, \"mcpServers\": {\"db\": "
                                              "{\"command\": \"pg\", \"env\": {\"PGPASSWORD\": \"" +
                                              planted + "\"}}}}");
  WriteAt(repo / ".cursor/rules/a.mdc", "rule");
  Git(repo, {"init", "-q"});
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "init"});
  Git(repo,
      {"remote", "add", "origin", "https://user:" + std::string("tok") + "en@example.test/r.git"});
  // A link planted under the name the collector writes is never followed.
  fs::path victim = root->path() / "victim";
  WriteAt(victim, "untouched");
  fs::create_symlink(victim, tmp / "ai-agent-config-claude.json");

  std::string logs;
  base::Logger log([&logs](base::Level, std::string_view l) { logs += std::string(l) + "\n"; },
                   false, base::Level::kDebug);
  auto store = std::make_shared<MemoryStore>();
  auto c = NewCrafter(store, nullptr, {WithWorkingDir(repo.string()), WithLogger(log)}).value();
  workflowcontract::v1::CraftingSchema contract;
  ::attestation::v1::WorkflowMetadata wf;
  runners::Generic plain;
  ASSERT_TRUE(c->Init(kNoDeadline, {.wf_info = &wf, .schema_v1 = &contract, .runner = &plain}));
  const auto& head = c->crafting_state()->get()->attestation().head();
  ASSERT_FALSE(head.hash().empty());

  AIAgentConfigCollector collector;
  EXPECT_EQ(collector.ID(), "ai-agent-config");
  auto st = collector.Collect(kNoDeadline, *c, "", api::CASBackend{});
  ASSERT_TRUE(st) << st.error().Message();

  const auto& state = *c->crafting_state()->get();
  for (const std::string agent : {"claude", "cursor"}) {
    SCOPED_TRACE(agent);
    auto it = state.attestation().materials().find("ai-agent-config-" + agent);
    ASSERT_NE(it, state.attestation().materials().end());
    const auto& m = it->second;
    EXPECT_EQ(m.material_type(),
              workflowcontract::v1::CraftingSchema::Material::QUILLBEAM_AI_AGENT_CONFIG);
    EXPECT_EQ(m.annotations().at("quillbeam.material.aiagent.name"), agent);
    EXPECT_EQ(m.artifact().name(), "ai-agent-config-" + agent + ".json");
    auto doc = nlohmann::json::parse(m.artifact().content());
    EXPECT_EQ(doc["data"]["git_context"]["commit_sha"], head.hash());
    EXPECT_EQ(doc["data"]["git_context"]["repository"], "https://example.test/r.git");
    for (const auto& f : doc["data"]["config_files"]) {
      std::string content = sigstore::Base64Decode(f["content"].get<std::string>()).value();
      EXPECT_EQ(content.find(planted), std::string::npos) << f["path"];
    }
  }
  EXPECT_EQ(state.DebugString().find(planted), std::string::npos);
  EXPECT_EQ(logs.find(planted), std::string::npos);
  EXPECT_NE(logs.find("successfully collected AI agent configuration agent=claude"),
            std::string::npos)
      << logs;
  EXPECT_EQ(base::ReadFile(victim).value(), "untouched");
  EXPECT_EQ(Entries(tmp),
            (std::vector<std::string>{(tmp / "ai-agent-config-claude.json").string()}));

  // Only the shared file: nothing to collect.
  fs::path shared = root->path() / "shared";
  WriteAt(shared / "AGENTS.md", "shared");
  logs.clear();
  auto c2 = NewCrafter(std::make_shared<MemoryStore>(), nullptr,
                       {WithWorkingDir(shared.string()), WithLogger(log)})
                .value();
  ASSERT_TRUE(c2->Init(kNoDeadline, {.wf_info = &wf, .schema_v1 = &contract, .runner = &plain}));
  ASSERT_TRUE(collector.Collect(kNoDeadline, *c2, "", api::CASBackend{}));
  EXPECT_NE(logs.find("no AI agent config files found, skipping"), std::string::npos) << logs;
  EXPECT_TRUE(c2->crafting_state()->get()->attestation().materials().empty());
}

TEST(AIAgentConfigCollector, FirstFailingAgentEndsTheCollector) {
  auto root = base::TempDir::Create("qb-collect-ai");
  ASSERT_TRUE(root);
  fs::path repo = root->path() / "repo";
  WriteAt(root->path() / "outside.md", "secret");
  fs::create_directories(repo);
  fs::create_symlink(root->path() / "outside.md", repo / "CLAUDE.md");
  WriteAt(repo / ".cursor/rules/a.mdc", "rule");
  auto c =
      NewCrafter(std::make_shared<MemoryStore>(), nullptr, {WithWorkingDir(repo.string())}).value();
  workflowcontract::v1::CraftingSchema contract;
  ::attestation::v1::WorkflowMetadata wf;
  runners::Generic plain;
  ASSERT_TRUE(c->Init(kNoDeadline, {.wf_info = &wf, .schema_v1 = &contract, .runner = &plain}));
  auto st = AIAgentConfigCollector().Collect(kNoDeadline, *c, "", api::CASBackend{});
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "building AI agent config for claude: CLAUDE.md: path escapes root directory via symlink");
  EXPECT_TRUE(c->crafting_state()->get()->attestation().materials().empty());
}

}  // namespace
}  // namespace qb::crafter
