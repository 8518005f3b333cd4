#include "crafter/collectors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "crafter/memory_store_for_test.h"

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

}  // namespace
}  // namespace qb::crafter
