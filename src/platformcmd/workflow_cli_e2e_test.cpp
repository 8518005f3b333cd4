// The core `workflow` commands routed through the platform, as a person
// runs them: the built executable against the fake control plane and the
// local platform, with the built-in template "sast-scan".
#include <gtest/gtest.h>

#include "backend/v1/workflows.pb.h"
#include "base/json.h"
#include "fakecp/admin_fake.h"
#include "platformcmd/platform_cli_fixture_test.h"

namespace qb::platformcmd {
namespace {

namespace pb = backend::v1;
using testing::Has;
using testing::Outcome;
using testing::PlatformCLI;
using testing::PtyRun;

const std::string kCreateFromTemplate = "/backend.v1.WorkflowService/CreateFromTemplate";
const std::string kDescribeWorkflows = "/backend.v1.WorkflowService/DescribeWorkflows";
const std::string kTemplateList = "/backend.v1.WorkflowTemplateService/List";
const std::string kTemplateDescribe = "/backend.v1.WorkflowTemplateService/Describe";
const std::string kDeleteContract = "/backend.v1.WorkflowTemplateService/DeleteContract";

class WorkflowCLI : public PlatformCLI {
 protected:
  std::vector<std::string> Create(std::string name, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"workflow", "create", "--name", name, "--project", "p"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  size_t Workflows() {
    std::lock_guard l(platform_.model->mu);
    return platform_.model->workflows.size();
  }
};

TEST_F(WorkflowCLI, CreateChecksItsFlagsBeforeAnyCall) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {{"--every", "24h"}, "--every requires --template"},
      {{"--every", "24h", "--run-pr", "--input", "a=b"}, "--every requires --template"},
      {{"--run-pr"}, "--run-pr requires --template"},
      {{"--input", "a=b"}, "--input requires --template"},
      {{"--template", "sast-scan", "--every", "12h", "--input", "bad"},
       "invalid --every value \"12h\": only \"24h\" is supported today"},
      {{"--template", "sast-scan", "--input", "severity", "--team", "t"},
       "invalid --input value \"severity\": expected key=value"},
      {{"--template", "sast-scan", "--team", "t"}, "--team cannot be used with --template"},
      {{"--template", "sast-scan", "--team", "t", "--contract", "c"},
       "--contract cannot be used with --template: the template renders its own contract"},
      {{"--template", "sast-scan", "--skip-if-exists=false"},
       "--skip-if-exists cannot be used with --template"},
  };
  for (const auto& c : cases) {
    Outcome r = Exec(Create("w", c.flags));
    EXPECT_EQ(r.code, 1) << c.error;
    EXPECT_TRUE(Has(r.err, c.error)) << r.err;
  }
  EXPECT_EQ(AllCalls(), 0u);
  EXPECT_EQ(Workflows(), 0u);

  Outcome r = Exec(Create("w", {"--template", "nope"}));
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "workflow template \"nope\" not found. Available templates: sast-scan"))
      << r.err;
  EXPECT_EQ(Calls(kCreateFromTemplate), 0u);

  // Without a template the core create runs, --run-pr=false included.
  r = Exec(Create("plain", {"--run-pr=false"}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "To Attest this workflow you'll need to provide an API token")) << r.err;
  EXPECT_EQ(Calls(kTemplateList), 1u);
  EXPECT_EQ(Workflows(), 1u);
}

TEST_F(WorkflowCLI, CreateFromTemplateRequestsDeliveryAndInputs) {
  const int kManaged = pb::PlatformWorkflowTemplate::DELIVERY_MODE_MANAGED;
  const int kPR = pb::PlatformWorkflowTemplate::DELIVERY_MODE_PULL_REQUEST;
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::vector<int> modes;
    std::string line;
  } cases[] = {
      {"both", {}, {kManaged, kPR}, "(run periodically, run in prs); no API token is needed."},
      {"scheduled", {"--run-pr=false"}, {kManaged}, "(run periodically); no API token"},
      {"manual",
       {"--every", "", "--run-pr=false"},
       {},
       "To Attest this workflow you'll need to provide an API token."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> flags = {"--template", "sast-scan"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    Outcome r = Exec(Create(c.name, flags));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Has(r.err, "Workflow '" + c.name +
                               "' created from template 'sast-scan' in "
                               "project 'p'"))
        << r.err;
    EXPECT_TRUE(Has(r.err, c.line)) << r.err;
    auto sent = Requests<pb::WorkflowServiceCreateFromTemplateRequest>(kCreateFromTemplate).back();
    EXPECT_EQ(std::vector<int>(sent.modes().begin(), sent.modes().end()), c.modes) << c.name;
    EXPECT_EQ(sent.name(), c.name);
    EXPECT_EQ(sent.project_name(), "p");
  }

  Outcome r = Exec(
      Create("inputs", {"--template", "sast-scan", "--description", "d", "--input", "severity=high",
                        "--input", "expr=a=b,c", "--input", "empty=", "-o", "json"}));
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = base::Json::parse(r.out);
  EXPECT_EQ(j["name"], "inputs");
  EXPECT_EQ(j["projectName"], "p");
  EXPECT_FALSE(j["id"].get<std::string>().empty());
  EXPECT_FALSE(Has(r.err, "created from template")) << r.err;
  auto sent = Requests<pb::WorkflowServiceCreateFromTemplateRequest>(kCreateFromTemplate).back();
  EXPECT_EQ(sent.description(), "d");
  EXPECT_EQ(sent.inputs().at("severity"), "high");
  EXPECT_EQ(sent.inputs().at("expr"), "a=b,c");
  EXPECT_EQ(sent.inputs().at("empty"), "");
}

TEST_F(WorkflowCLI, ListAndDescribeShowTheTemplate) {
  ASSERT_EQ(Exec(Create("plain")).code, 0);
  ASSERT_EQ(Exec(Create("sast", {"--template", "sast-scan", "--input", "severity=high"})).code, 0);
  ASSERT_EQ(
      Exec(Create("setup", {"--template", "sast-scan", "--every", "", "--run-pr=false"})).code, 0);

  // A plain table needs nothing of the platform.
  size_t before = AllCalls();
  Outcome r = Exec({"workflow", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Has(r.out, "TEMPLATE")) << r.out;
  EXPECT_TRUE(Has(r.out, "sast")) << r.out;
  EXPECT_EQ(AllCalls(), before);

  // One describe per distinct template, one onboarding call for all.
  r = Exec({"workflow", "list", "--full"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "TEMPLATE")) << r.out;
  EXPECT_TRUE(Has(r.out, "sast-scan (periodic, pr)")) << r.out;
  EXPECT_TRUE(Has(r.out, "sast-scan (manual)")) << r.out;
  EXPECT_EQ(Calls(kTemplateDescribe), 1u);
  EXPECT_EQ(Calls(kDescribeWorkflows), 1u);
  EXPECT_TRUE(Has(r.err, "Showing [1-3] out of 3")) << r.err;

  r = Exec({"workflow", "list", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto list = base::Json::parse(r.out)["workflows"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0].contains("template"));
  EXPECT_EQ(list[1]["template"]["name"], "sast-scan");
  EXPECT_EQ(list[1]["template"]["displayName"], "SAST Scan");
  EXPECT_EQ(list[1]["template"]["inputs"]["severity"], "high");
  EXPECT_EQ(list[1]["template"]["managed"], true);
  EXPECT_EQ(list[1]["name"], "sast");

  r = Exec({"workflow", "describe", "--name", "plain", "--project", "p"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(Has(r.out, "Template")) << r.out;
  r = Exec({"workflow", "describe", "--name", "sast", "--project", "p"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* want : {"Template", "sast-scan (SAST Scan)", "Run periodically, Run in PRs",
                           "Input \"severity\"", "high", "Pull Request"})
    EXPECT_TRUE(Has(r.out, want)) << want << "\n" << r.out;
  EXPECT_FALSE(Has(r.out, "Setup required")) << r.out;
  r = Exec({"workflow", "describe", "--name", "setup", "--project", "p"});
  EXPECT_TRUE(
      Has(r.out, "Setup required: trigger this workflow from your CI to complete the setup"))
      << r.out;
  r = Exec({"workflow", "describe", "--name", "sast", "--project", "p", "-o", "json"});
  EXPECT_EQ(base::Json::parse(r.out)["template"]["pullRequest"], true) << r.out;

  // A deleted template leaves its identifier.
  std::string id;
  {
    std::lock_guard l(model_->mu());
    id = model_->store.templates.at(0).item.id();
    model_->store.templates.clear();
  }
  r = Exec({"workflow", "list", "--full"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, id + " (periodic, pr)")) << r.out;

  // The platform out of reach: the core output, noted in the debug log.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"workflow", "list", "--full"},
        std::vector<std::string>{"workflow", "describe", "--name", "sast", "--project", "p"}}) {
    args.insert(args.begin(), {"--platform", "http://127.0.0.1:1", "--debug"});
    r = Exec(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "workflow template enrichment unavailable, rendering base output"))
        << r.err;
    EXPECT_TRUE(Has(r.out, "sast")) << r.out;
    EXPECT_FALSE(Has(r.out, "(periodic")) << r.out;
  }
}

// A template the organisation applies serves as the built-in one does.
TEST_F(WorkflowCLI, AnAppliedTemplateKeepsItsDeliveryAndInputs) {
  const std::string doc = R"(apiVersion: quillbeam.dev/v1
kind: WorkflowTemplate
metadata:
  name: sbom-build
  displayName: SBOM Build
  description: Builds with an SBOM
spec:
  delivery: [DELIVERY_MODE_PULL_REQUEST, DELIVERY_MODE_MANAGED]
  singleton: true
  scmProviders: [GITHUB]
  prerequisites: [PREREQUISITE_SCM_REPOSITORY]
  contract: |
    schemaVersion: v1
  inputs:
    - name: severity
      description: Lowest severity reported
      type: string
      enum: [low, high]
      default: low
      required: true
)";
  Outcome r = Exec({"apply", "-f", cli_.Write("templates/sbom.yaml", doc)});
  ASSERT_EQ(r.code, 0) << r.err;

  r = Exec({"workflow-template", "list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "SBOM Build")) << r.out;
  r = Exec({"workflow-template", "describe", "--name", "sbom-build"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* want :
       {"sbom-build (SBOM Build)", "custom", "Builds with an SBOM", "Run periodically, Run in PRs",
        "SCM_REPOSITORY", "GITHUB", "Input \"severity\"",
        "Lowest severity reported (string, required, default: low, one of: low|high)"})
    EXPECT_TRUE(Has(r.out, want)) << want << "\n" << r.out;

  const int kManaged = pb::PlatformWorkflowTemplate::DELIVERY_MODE_MANAGED;
  const int kPR = pb::PlatformWorkflowTemplate::DELIVERY_MODE_PULL_REQUEST;
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::vector<int> modes;
    std::string cell;
  } cases[] = {
      {"both", {}, {kManaged, kPR}, "sbom-build (periodic, pr)"},
      {"scheduled", {"--run-pr=false"}, {kManaged}, "sbom-build (periodic)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> flags = {"--template", "sbom-build", "--input", "severity=high"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    r = Exec(Create(c.name, flags));
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "created from template 'sbom-build'")) << r.err;
    auto sent = Requests<pb::WorkflowServiceCreateFromTemplateRequest>(kCreateFromTemplate).back();
    EXPECT_EQ(std::vector<int>(sent.modes().begin(), sent.modes().end()), c.modes) << c.name;
  }
  r = Exec({"workflow", "list", "--full"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const auto& c : cases) EXPECT_TRUE(Has(r.out, c.cell)) << c.cell << "\n" << r.out;

  r = Exec({"workflow", "describe", "--name", "scheduled", "--project", "p"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* want :
       {"Template", "sbom-build (SBOM Build)", "Run periodically", "Input \"severity\"", "high"})
    EXPECT_TRUE(Has(r.out, want)) << want << "\n" << r.out;
  EXPECT_FALSE(Has(r.out, "Run in PRs")) << r.out;
}

TEST_F(WorkflowCLI, ListPaginationHints) {
  ASSERT_EQ(Exec(Create("wf-0", {"--template", "sast-scan"})).code, 0);
  {
    std::lock_guard l(platform_.model->mu);
    fakecp::FakeWorkflow w = platform_.model->workflows.at(0);
    for (int i = 1; i < 25; i++) {
      w.id = fakecp::NewUUID();
      w.name = "wf-" + std::to_string(i);
      platform_.model->workflows.push_back(w);
    }
  }
  Outcome r = Exec({"workflow", "list", "--page", "3", "--limit", "10", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Showing [21-25] out of 25")) << r.err;
  EXPECT_FALSE(Has(r.err, "Next page available")) << r.err;
  EXPECT_EQ(base::Json::parse(r.out)["workflows"].size(), 5u);
  r = Exec({"workflow", "list", "--page", "1", "--limit", "10", "--full"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Showing [1-10] out of 25")) << r.err;
  EXPECT_TRUE(Has(r.err, "Next page available: 2")) << r.err;
}

TEST_F(WorkflowCLI, ContractDeleteConfirmsThroughThePlatform) {
  ASSERT_EQ(Exec({"workflow", "contract", "create", "--name", "web"}).code, 0);
  ASSERT_EQ(Exec(Create("site", {"--contract", "web"})).code, 0);

  // No console and no --yes: refused before anything is sent.
  Outcome r = Exec({"workflow", "contract", "delete", "--name", "web"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "re-run with --yes to confirm")) << r.err;
  EXPECT_EQ(Calls(kDeleteContract), 0u);

  {
    PtyRun pty(cli_, {"workflow", "contract", "delete", "--name", "web"}, Env());
    ASSERT_TRUE(pty.WaitShown("Please confirm to continue y/N")) << pty.Shown();
    EXPECT_TRUE(Has(pty.Shown(), "Are you sure you want to delete contract 'web'?"));
    pty.Type("n\n");
    EXPECT_EQ(pty.Wait(), 0) << pty.Shown();
    EXPECT_TRUE(Has(pty.Shown(), "Contract deletion cancelled")) << pty.Shown();
  }
  EXPECT_EQ(Calls(kDeleteContract), 0u);

  r = Exec({"workflow", "contract", "delete", "--name", "web", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(Has(r.err, "contract web is in use by workflow p/site")) << r.err;
  ASSERT_EQ(Exec({"workflow", "delete", "--name", "site", "--project", "p"}).code, 0);
  r = Exec({"workflow", "contract", "delete", "--name", "web", "--yes"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "Contract 'web' deleted")) << r.err;
  EXPECT_EQ(Calls(kDeleteContract), 2u);
}

}  // namespace
}  // namespace qb::platformcmd
