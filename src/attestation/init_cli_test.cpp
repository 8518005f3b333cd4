// attestation init, add and push as a pipeline runs them, against the fake
// control plane: policy gates, policy groups that bring materials, run-time
// policy inputs and pull-request detection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "attestation/cli_test_fixture.h"
#include "attestation/deps.h"
#include "attestation/init_cmd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/fakecp.h"
#include "policies/engine/wasm/wat_testutil.h"
#include "sigstore/encoding.h"

namespace qb::attestation {
namespace {

namespace fs = std::filesystem;

using cli_test::Outcome;

// Fails when x is 1, or when x is above the "limit" argument.
const char* kPolicyJSON = R"({"apiVersion": "quillbeam.dev/v1", "kind": "Policy",
  "metadata": {"name": "no-bad-x"},
  "spec": {"inputs": [{"name": "limit", "default": "100"}],
    "policies": [{"kind": "EVIDENCE", "embedded":
      "package quillbeam.main\n\nimport rego.v1\n\nviolations contains \"x is bad\" if input.x == 1\n\nviolations contains \"x over limit\" if input.x > to_number(input.args.limit)\n"}]}})";

class InitCLI : public cli_test::CLIFixture {
 protected:
  // The attachment of the test policy, as a file reference.
  std::string PolicyRef() {
    return R"({"ref": "file://)" + WriteFile("policy.json", kPolicyJSON) + "\"";
  }

  base::Json StateFile() {
    auto text = base::ReadFile(state_);
    EXPECT_TRUE(text.has_value());
    return text ? base::Json::parse(*text) : base::Json::object();
  }
};

// Names of the policies with violations, per material, from a status.
std::map<std::string, std::vector<std::string>> Violated(const base::Json& status) {
  std::map<std::string, std::vector<std::string>> out;
  if (!status.contains("policy_evaluations")) return out;
  for (const auto& [material, evals] : status["policy_evaluations"].items()) {
    for (const auto& e : evals) {
      if (e.contains("violations") && !e["violations"].empty())
        out[material].push_back(e["name"].get<std::string>());
    }
  }
  return out;
}

TEST_F(InitCLI, ViolatedGateFailsPushWithCode4UnlessBypassed) {
  std::string contract = WriteFile("contract.json", std::string(R"({"schemaVersion": "v1",
        "materials": [{"type": "EVIDENCE", "name": "report"}],
        "policies": {"materials": [)") + PolicyRef() + R"(, "gate": true}]}})");
  std::string bad = WriteFile("report.json", R"({"x": 1})");
  struct Case {
    std::vector<std::string> push_flags;
    int code;
    bool stored;
  } cases[] = {
      {{}, 4, true},
      {{"--exception-bypass-policy-check"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.push_flags.empty() ? "no bypass" : "bypass");
    Outcome r = Init({"--replace", "--contract", contract});
    ASSERT_EQ(r.code, 0) << r.err;
    r = Add({"--name", "report", "--value", bad});
    ASSERT_EQ(r.code, 0) << "a gate is checked at push, not at add: " << r.err;
    EXPECT_EQ(Violated(Status())["report"], std::vector<std::string>{"no-bad-x"});

    size_t stored_before = att_->Stored().size();
    std::vector<std::string> push = {"attestation", "push",  "--local-state-path",
                                     state_,        "--key", Key()};
    push.insert(push.end(), c.push_flags.begin(), c.push_flags.end());
    r = Exec(push);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(att_->Stored().size(), stored_before + (c.stored ? 1 : 0));
    EXPECT_NE(r.out.find("no-bad-x"), std::string::npos) << "status printed first: " << r.out;
    bool gate_message = r.err.find(
                            "the policy \"no-bad-x\" is configured as a gate and has "
                            "violations") != std::string::npos;
    bool bypass_warning =
        r.err.find("You have opted to bypass the policy enforcement check") != std::string::npos;
    EXPECT_EQ(gate_message, c.code == 4) << r.err;
    EXPECT_EQ(bypass_warning, c.code == 0) << r.err;
  }
}

// A contract's policy whose script is a WebAssembly plug-in: it echoes the
// material, so the material's own "violations" come back from it.
TEST_F(InitCLI, AddEvaluatesAWebAssemblyPolicy) {
  namespace wt = policies::engine::wasm::testing;
  if (!wt::HaveWat2Wasm()) GTEST_SKIP() << "wat2wasm is not installed";
  auto wasm = wt::Assemble(wt::EchoModule());
  ASSERT_TRUE(wasm);
  WriteFile("echo.wasm", *wasm);
  std::string policy = WriteFile("wasm-policy.json", R"({"apiVersion": "quillbeam.dev/v1",
    "kind": "Policy", "metadata": {"name": "echo-wasm"},
    "spec": {"policies": [{"kind": "EVIDENCE", "path": "echo.wasm"}]}})");
  std::string contract = WriteFile("contract.json", R"({"schemaVersion": "v1",
        "materials": [{"type": "EVIDENCE", "name": "report"}],
        "policies": {"materials": [{"ref": "file://)" + policy +
                                                        R"("}]}})");
  ASSERT_EQ(Init({"--contract", contract}).code, 0);
  Outcome r = Add({"--name", "report", "--value",
                   WriteFile("r.json", R"({"violations": ["reported by the plug-in"]})")});
  ASSERT_EQ(r.code, 0) << r.err;
  base::Json status = Status();
  EXPECT_EQ(Violated(status)["report"], std::vector<std::string>{"echo-wasm"}) << status.dump();
  EXPECT_NE(status.dump().find("reported by the plug-in"), std::string::npos) << status.dump();
}

// A policy that would build gigabytes fails its evaluation at the memory
// bound: the command says so and the process never aborts.
TEST_F(InitCLI, PolicyPastItsMemoryBoundFailsTheEvaluationOnly) {
  const char* policy = R"({"apiVersion": "quillbeam.dev/v1", "kind": "Policy",
    "metadata": {"name": "greedy"},
    "spec": {"policies": [{"kind": "EVIDENCE", "embedded":
      "package quillbeam.main\n\nimport rego.v1\n\nrow := concat(\"\", [\"x\" | some _ in numbers.range(1, 100000)])\n\nviolations contains \"too big\" if count(concat(\"\", [row | some _ in numbers.range(1, 100000)])) > 0\n"}]}})";
  std::string contract = WriteFile("contract.json", std::string(R"({"schemaVersion": "v1",
        "materials": [{"type": "EVIDENCE", "name": "report"}],
        "policies": {"materials": [{"embedded": )") + policy +
                                                        "}]}}");
  ASSERT_EQ(Init({"--contract", contract}).code, 0);
  std::string report = WriteFile("r.json", R"({"x": 1})");
  for (bool graceful : {false, true}) {
    SCOPED_TRACE(graceful ? "graceful" : "plain");
    std::vector<std::string> flags = {"--name", "report", "--value", report};
    if (graceful) flags.push_back("--graceful-exit");
    // As any failed evaluation of an add, with or without the flag.
    Outcome r = Add(flags);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("failed to evaluate policy: memory limit of"), std::string::npos) << r.err;
  }
}

TEST_F(InitCLI, ViolationWithoutGatePushesCleanly) {
  std::string contract = WriteFile("contract.json", std::string(R"({"schemaVersion": "v1",
        "materials": [{"type": "EVIDENCE", "name": "report"}],
        "policies": {"materials": [)") + PolicyRef() + "}]}}");
  ASSERT_EQ(Init({"--contract", contract}).code, 0);
  ASSERT_EQ(Add({"--name", "report", "--value", WriteFile("r.json", R"({"x": 1})")}).code, 0);
  Outcome r = Exec({"attestation", "push", "--local-state-path", state_, "--key", Key()});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(InitCLI, RuntimeInputsReachTheMaterialPolicy) {
  // The contract's own value lets x = 5 pass; run-time values change that.
  std::string contract = WriteFile("contract.json", std::string(R"({"schemaVersion": "v1",
        "materials": [{"type": "EVIDENCE", "name": "report"}],
        "policies": {"materials": [)") + PolicyRef() + R"(, "with": {"limit": "10"}}]}})");
  std::string five = WriteFile("five.json", R"({"x": 5})");
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool violated;
  } cases[] = {
      {"contract value", {}, false},
      {"global override", {"--policy-input", "limit=3"}, true},
      {"scoped override", {"--policy-input", "no-bad-x:limit=4"}, true},
      {"override for another policy", {"--policy-input", "other:limit=3"}, false},
      {"override that loosens", {"--policy-input", "limit=50"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Init({"--replace", "--contract", contract}).code, 0);
    std::vector<std::string> add = {"--name", "report", "--value", five};
    add.insert(add.end(), c.flags.begin(), c.flags.end());
    Outcome r = Add(add);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Violated(Status()).count("report") == 1, c.violated);
  }
}

TEST_F(InitCLI, PolicyGroupMaterialsJoinTheContract) {
  std::string group = WriteFile("group.yaml", R"(apiVersion: quillbeam.dev/v1
kind: PolicyGroup
metadata:
  name: supply-chain
spec:
  inputs:
    - name: prefix
      default: ci
  policies:
    materials:
      - type: EVIDENCE
        name: "{{ inputs.prefix }}-scan"
        optional: true
      - type: EVIDENCE
        name: bin
      - type: ARTIFACT
        name: kept
      - name: ""
        type: SARIF
)");
  std::string contract = WriteFile("contract.json",
                                   R"({"schemaVersion": "v1",
          "materials": [{"type": "ARTIFACT", "name": "bin"}, {"type": "ARTIFACT", "name": "kept"}],
          "policyGroups": [{"ref": "file://)" +
                                       group + R"(", "with": {"prefix": "nightly"}}]})");
  Outcome r = Init({"--contract", contract});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("material 'bin' is declared in both the contract (ARTIFACT) and policy "
                       "group 'supply-chain' (EVIDENCE); using the contract definition"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("material 'kept'"), std::string::npos) << "same kind: silent";

  base::Json st = Status();
  std::vector<std::pair<std::string, std::string>> got;
  std::map<std::string, bool> required;
  for (const auto& m : st["materials"]) {
    got.emplace_back(m["name"], m["type"]);
    required[m["name"]] = m["Required"];
  }
  std::sort(got.begin(), got.end());
  std::vector<std::pair<std::string, std::string>> want = {
      {"bin", "ARTIFACT"}, {"kept", "ARTIFACT"}, {"nightly-scan", "EVIDENCE"}};
  EXPECT_EQ(got, want) << st.dump();
  EXPECT_FALSE(required["nightly-scan"]);
}

TEST_F(InitCLI, UnloadablePolicyGroupFailsInit) {
  std::string contract =
      WriteFile("contract.json", R"({"schemaVersion": "v1", "policyGroups": [{"ref": "file://)" +
                                     (Home() / "missing.yaml").string() + R"("}]})");
  Outcome r = Init({"--contract", contract});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("failed to apply materials from policy groups: failed to load policy "
                       "group"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(state_)) << "no crafting state before the contract is complete";
}

TEST_F(InitCLI, PullRequestModeDetectedOrForced) {
  std::string event =
      WriteFile("event.json", R"({"pull_request": {"number": 42, "title": "Fix", "body": "b",
                         "html_url": "https://example.test/pr/42",
                         "user": {"login": "dev", "type": "User"}}})");
  std::vector<std::string> pr_env = {"QUILLBEAM_DAGGER_CLIENT=v0.1",
                                     "GITHUB_EVENT_NAME=pull_request",
                                     "GITHUB_EVENT_PATH=" + event};
  const std::string key = "quillbeam.dev/is-pull-request";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    bool pr;
    bool pr_material;
  } cases[] = {
      {"detected", {}, pr_env, true, true},
      {"forced off", {"--pr=false"}, pr_env, false, true},
      {"forced on outside CI", {"--pr"}, {}, true, false},
      {"plain run", {}, {}, false, false},
      {"push event", {}, {"QUILLBEAM_DAGGER_CLIENT=v0.1", "GITHUB_EVENT_NAME=push"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = {"--replace"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    Outcome r = Init(flags, c.env);
    ASSERT_EQ(r.code, 0) << r.err;
    base::Json anns = StateFile()["attestation"].value("annotations", base::Json::object());
    EXPECT_EQ(anns.contains(key) && anns[key] == "true", c.pr) << anns.dump();
    // The pull-request collector runs whatever --pr says and records the
    // request's information when the event names one.
    EXPECT_EQ(r.err.find("collector failed"), std::string::npos) << r.err;
    const std::string materials =
        StateFile()["attestation"].value("materials", base::Json::object()).dump();
    EXPECT_EQ(materials.find("QUILLBEAM_PR_INFO") != std::string::npos, c.pr_material) << materials;
  }
}

TEST_F(InitCLI, BrokenEventFileOnlyWarns) {
  Outcome r = Init({}, {"QUILLBEAM_DAGGER_CLIENT=v0.1", "GITHUB_EVENT_NAME=pull_request_target",
                        "GITHUB_EVENT_PATH=" + (Home() / "none.json").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("failed to detect PR context"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("detecting PR/MR context: failed to read event file"), std::string::npos)
      << r.err;
}

TEST_F(InitCLI, AIAgentCollectorRunsOnceWhenAskedOrEnabled) {
  // A repository with an assistant's file, so that every run collects.
  cwd_ = (Home() / "repo").string();
  std::filesystem::create_directories(cwd_);
  ASSERT_TRUE(base::WriteFileAtomic(std::filesystem::path(cwd_) / "CLAUDE.md", "be brief"));
  struct Case {
    const char* name;
    bool org_enabled;
    std::vector<std::string> flags;
    size_t runs;
  } cases[] = {
      {"neither", false, {}, 0},
      {"asked", false, {"--collectors", "aiconfig"}, 1},
      {"organisation", true, {}, 1},
      {"both", true, {"--collectors", "aiconfig"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    att_ = fakecp::AttestationFake::Install(
        *cp_, cas_, {.cas_address = cas_->Address(), .enable_ai_agent_collector = c.org_enabled});
    std::vector<std::string> flags = {"--replace"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    Outcome r = Init(flags);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string done = "successfully collected AI agent configuration";
    size_t runs = 0;
    for (size_t at = r.err.find(done); at != std::string::npos; at = r.err.find(done, at + 1))
      runs++;
    EXPECT_EQ(runs, c.runs) << r.err;
  }
  Outcome r = Init({"--replace", "--collectors", "aiconfig,other"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("unknown collector \"other\", valid options: aiconfig"), std::string::npos)
      << r.err;
}

// Runs git in `dir` with a fixed identity.
void Git(const std::filesystem::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string(), "-c", "user.name=t", "-c",
                             "user.email=t@example.test", "-c", "commit.gpgsign=false"});
  auto r = base::RunProcess({.argv = args});
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : r.error().Message());
}

TEST_F(InitCLI, AIAgentConfigurationIsRecordedWithoutItsSecrets) {
  namespace fs = std::filesystem;
  fs::path repo = Home() / "agents";
  fs::path tmp = Home() / "tmp";
  fs::create_directories(repo / ".claude");
  fs::create_directories(repo / ".cursor/rules");
  fs::create_directories(tmp);
  const std::string planted = std::string("planted-") + "mcp-password-0815";
  ASSERT_TRUE(base::WriteFileAtomic(repo / "CLAUDE.md", "be brief"));
  ASSERT_TRUE(base::WriteFileAtomic(repo / ".cursor/rules/style.mdc", "tabs"));
  ASSERT_TRUE(base::WriteFileAtomic(repo / ".claude/settings.json",
                                    R"({"env": {"ANTHROPIC_API_KEY": ")" + planted +
                                        R"("}, "mcpServers": {"db": {"command": "pg",
          "env": {"PGPASSWORD": ")" + planted +
                                        R"("}}}})"));
  Git(repo, {"init", "-q"});
  Git(repo, {"add", "-A"});
  Git(repo, {"commit", "-q", "-m", "agents"});
  Git(repo,
      {"remote", "add", "origin", "https://ci:" + std::string("secr") + "et@example.test/a.git"});
  auto head = base::RunProcess({.argv = {"git", "-C", repo.string(), "rev-parse", "HEAD"}});
  ASSERT_TRUE(head && head->exit_code == 0);
  std::string sha = head->stdout_text.substr(0, 40);
  fs::path victim = Home() / "victim";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "untouched"));
  fs::create_symlink(victim, tmp / "ai-agent-config-cursor.json");

  cwd_ = repo.string();
  Outcome r = Init({"--replace", "--collectors", "aiconfig"}, {"TMPDIR=" + tmp.string()});
  ASSERT_EQ(r.code, 0) << r.err;
  base::Json state = StateFile();
  for (const std::string agent : {"claude", "cursor"}) {
    SCOPED_TRACE(agent);
    const base::Json& m = state["attestation"]["materials"]["ai-agent-config-" + agent];
    ASSERT_TRUE(m.is_object()) << state.dump();
    EXPECT_EQ(m["materialType"], "QUILLBEAM_AI_AGENT_CONFIG");
    EXPECT_EQ(m["annotations"]["quillbeam.material.aiagent.name"], agent);
    std::string digest = m["artifact"]["digest"].get<std::string>();
    auto blob = cas_->Blob(digest.substr(digest.find(':') + 1));
    ASSERT_TRUE(blob) << digest;
    base::Json doc = base::Json::parse(*blob);
    EXPECT_EQ(doc["quillbeam.material.evidence.id"], "QUILLBEAM_AI_AGENT_CONFIG");
    EXPECT_EQ(doc["data"]["git_context"]["commit_sha"], sha);
    EXPECT_EQ(doc["data"]["git_context"]["repository"], "https://example.test/a.git");
    for (const auto& f : doc["data"]["config_files"]) {
      auto content = sigstore::Base64Decode(f["content"].get<std::string>());
      ASSERT_TRUE(content);
      EXPECT_EQ(content->find(planted), std::string::npos) << f["path"];
    }
  }
  EXPECT_EQ(state.dump().find(planted), std::string::npos);
  EXPECT_EQ(r.err.find(planted), std::string::npos);
  EXPECT_EQ(base::ReadFile(victim).value(), "untouched");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"ai-agent-config-cursor.json"});

  Outcome pushed = Exec({"attestation", "push", "--local-state-path", state_, "--key", Key()});
  ASSERT_EQ(pushed.code, 0) << pushed.err;
  ASSERT_FALSE(att_->Stored().empty());
  EXPECT_EQ(att_->Stored().back().bundle.find(planted), std::string::npos);
  EXPECT_EQ(pushed.err.find(planted), std::string::npos);

  // Only the shared instructions: nothing to collect.
  fs::path shared = Home() / "shared";
  fs::create_directories(shared);
  ASSERT_TRUE(base::WriteFileAtomic(shared / "AGENTS.md", "shared"));
  cwd_ = shared.string();
  r = Init({"--replace", "--collectors", "aiconfig", "--debug"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("no AI agent config files found, skipping"), std::string::npos) << r.err;
}

TEST(MergePolicyGroupMaterials, LaterGroupsSeeEarlierOnes) {
  auto dir = base::TempDir::Create("qb-groups");
  ASSERT_TRUE(dir);
  auto group = [&](const std::string& name, const std::string& materials) {
    auto p = dir->path() / (name + ".yaml");
    std::string y = "apiVersion: quillbeam.dev/v1\nkind: PolicyGroup\nmetadata:\n  name: " + name +
                    "\nspec:\n  policies:\n    materials:\n" + materials;
    EXPECT_TRUE(base::WriteFileAtomic(p, y).has_value());
    workflowcontract::v1::PolicyGroupAttachment att;
    att.set_ref("file://" + p.string());
    return att;
  };
  google::protobuf::RepeatedPtrField<workflowcontract::v1::PolicyGroupAttachment> groups;
  // One group may list a name twice; only the list before the group counts.
  *groups.Add() =
      group("first", "      - {type: EVIDENCE, name: a}\n      - {type: EVIDENCE, name: a}\n");
  *groups.Add() =
      group("second", "      - {type: SARIF, name: a}\n      - {type: STRING, name: b}\n");
  google::protobuf::RepeatedPtrField<workflowcontract::v1::CraftingSchema::Material> contract;
  auto* own = contract.Add();
  own->set_name("b");
  own->set_type(workflowcontract::v1::CraftingSchema::Material::STRING);

  std::vector<std::string> logged;
  base::Logger log([&](base::Level, std::string_view line) { logged.emplace_back(line); }, false,
                   base::Level::kDebug);
  auto merged = MergePolicyGroupMaterials(groups, contract, log, nullptr);
  ASSERT_TRUE(merged) << merged.error().Message();
  std::vector<std::string> names;
  for (const auto& m : *merged)
    names.push_back(m.name() + ":" +
                    workflowcontract::v1::CraftingSchema::Material::MaterialType_Name(m.type()));
  EXPECT_EQ(names, (std::vector<std::string>{"b:STRING", "a:EVIDENCE", "a:EVIDENCE"}));
  size_t warnings = 0;
  for (const auto& l : logged)
    warnings += l.find(
                    "material 'a' is declared in both the contract (EVIDENCE) and policy group "
                    "'second' (SARIF)") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
}

}  // namespace
}  // namespace qb::attestation
