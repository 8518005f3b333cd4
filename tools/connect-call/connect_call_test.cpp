// qb-connect-call run as a program against the local platform server.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "fakebackend/connect_server.h"
#include "fakebackend/status_fake.h"
#include "harness/command_line.h"

namespace qb::fakebackend {
namespace {

// A framework whose sections nest deeper than the JSON parser goes.
std::string DeepFramework() {
  // Each turn opens an object and its "sections" array and queues the matching "]}". Two turns
  // would give {"spec":{"sections":[{"name":"s0","sections":[{"name":"s1","sections":[]}]}]}}, so
  // 200 turns nest 400 levels, plus three for the outer object, "spec" and its array. The text
  // stays well-formed JSON, so depth is the reason for the failure the case expects.
  std::string open, close;
  for (int i = 0; i < 200; i++) {
    open += R"({"name":"s)" + std::to_string(i) + R"(","sections":[)";
    close += "]}";
  }
  return R"({"spec":{"sections":[)" + open + close + "]}}";
}

// Every method of every client, clients in the order of the client table
// (by constructor name), methods in their service's order.
std::string ClientList() {
  // The order here is part of the expected output, because the list case compares stdout whole. It
  // is not alphabetical by service name: WorkflowTemplateService comes before WorkflowService, and
  // sorting the table would break the test.
  const std::pair<const char*, std::vector<const char*>> kServices[] = {
      {"AgentsService", {"EvaluateEvidence"}},
      {"AssessmentService",
       {"Create", "Get", "List", "Summary", "Update", "Delete", "TriggerAutoAssessment",
        "ListAssessmentRevisions", "ApproveAssessmentRevision", "RejectAssessmentRevision",
        "ListEffective"}},
      {"AsyncOperationsService",
       {"GetOperation", "ListOperations", "DispatchWorkflowScan", "GetWorkflowScanSchedule"}},
      {"ComplianceService",
       {"GetFrameworkCompliance",
        "GetProductFrameworkCompliance",
        "GetEvaluationsForWorkflow",
        "ListPolicyEvaluationViolations",
        "ListPolicyEvaluationsForRun",
        "GetEvaluationsTimeline",
        "GetProductEvaluationsTimeline",
        "SubmitManualEvidence",
        "DeleteManualEvidence",
        "ResetRequirementEvaluations",
        "UpgradeRequirement",
        "OverrideRequirementEvaluation",
        "RemoveOverride",
        "PreviewMatchingContractsByProject",
        "SetOverrideStatus",
        "AddOverrideEvidence",
        "RemoveOverrideEvidence",
        "GetOverride",
        "UpdateManualEvidenceApprovalStatus",
        "RunManualEvidenceAssessment",
        "GetProductComplianceSummary",
        "GetProductRequirementComplianceDetail"}},
      {"EnvironmentsService",
       {"Create", "List", "Update", "Describe", "Delete", "RecordDeployment",
        "ListDeploymentRecords", "ListDeploymentNames"}},
      {"EvidenceService", {"List", "Describe"}},
      {"FeatureFlagService", {"Set", "Remove", "List"}},
      {"FindingService",
       {"List", "Describe", "Summary", "Update", "Delete", "TriggerAutoRemediation",
        "IngestSBOMFindings"}},
      {"FrameworksService",
       {"List", "Describe", "Create", "Update", "Delete", "AttachRequirements",
        "DetachRequirements", "Apply", "ReorderRequirements"}},
      {"InstanceAPITokenService", {"Create", "List", "Revoke"}},
      {"IntegrationsService",
       {"List", "ListRegistrations", "Register", "Unregister", "DescribeRegistration", "Attach",
        "Detach", "ListAttachments", "DescribeAttachment"}},
      {"KnowledgeBaseService", {"Register", "List", "Describe", "Delete", "Download"}},
      {"LogicalEnvironmentsService", {"Create", "List", "Update", "Describe", "Delete"}},
      {"OrganizationSettingsService",
       {"Get", "Update", "UploadOrgAsset", "GetOrgAsset", "DeleteOrgAsset"}},
      {"PolicyService",
       {"List", "Get", "Validate", "Create", "Update", "UnList", "ListGroups", "GetGroup",
        "CreateGroup", "UpdateGroup", "UnListGroup", "Apply", "ApplyGroup"}},
      {"ProductAPITokenService", {"Create", "List", "Revoke"}},
      {"ProductsService",
       {"Create", "List", "Update", "Describe", "Delete", "ListMembers", "AddMember",
        "RemoveMember", "UpdateMemberRole", "ListPendingInvitations",
        "SetFrameworkApplicabilityExceptions", "GetFrameworkApplicabilityExceptions",
        "CreateVersion", "GetVersion", "RemoveVersion", "EditVersion", "ListVersions",
        "ListProjects"}},
      {"ProjectsService",
       {"List", "Describe", "Create", "Update", "Delete", "ListProjectVersion",
        "DescribeProjectVersion", "CreateProjectVersion", "UpdateProjectVersion",
        "UnlistProjectVersion", "ListProductVersionsForProjectVersion", "GetLinkedRepository"}},
      {"RequirementsService",
       {"List", "Create", "Update", "Delete", "DescribeRequirement", "DescribeRequirementVersion",
        "DuplicateRequirement", "Apply"}},
      {"SAMLIDPService", {"Create", "List", "Get", "Update", "Delete"}},
      {"StatusService", {"Infoz", "Statusz", "ListIncidents"}},
      {"WorkflowTemplateService", {"List", "Describe", "Apply", "Delete", "DeleteContract"}},
      {"WorkflowService",
       {"DescribeWorkflows", "ListWorkflowIDs", "ChangeProject", "UpdateWorkflowOnboarding",
        "CreateFromTemplate", "GetPullRequestForRun"}},
  };
  std::string out;
  for (const auto& [service, methods] : kServices)
    for (const char* m : methods)
      out += std::string("https://api.example.com/backend.v1.") + service + "/" + m + "\n";
  return out;
}

// Runs the tool once per table row against one shared server, then looks at what the server
// recorded. The calls made by the early rows are evidence for the last assertions, so rows and
// final checks belong together.
TEST(ConnectCallTool, CallsPrintsAndExits) {
  auto srv = ConnectServer::Start();
  // An assert, not an expect: the lines below dereference srv, which holds no server after a
  // failed start.
  ASSERT_TRUE(srv) << srv.error().Message();
  // The version given here comes back in the Infoz reply, which the first case compares to the
  // last byte.
  InstallStatus(**srv, std::make_shared<Model>(), {.version = "3.1.4"});
  (*srv)->SetDelay(kStatusz, std::chrono::milliseconds(1500));
  harness::CommandLine tool(harness::Executable("qb-connect-call"));
  // The doubled slash makes each case that uses url cover a base address with trailing slashes.
  // The second case also puts a slash before the procedure name, and both spellings have to reach
  // the same method.
  std::string url = (*srv)->URL() + "//";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // Across the table, 1 stands for a call the server refused or that timed out, or for a
    // document that fails --check. 2 stands for input the tool cannot act on: bad flags, missing
    // arguments, an unknown procedure or message, or a request that is not JSON.
    int code;
    std::string out;  // printed on stdout, whole; "" to skip
    std::string err;  // found in stderr; "" to skip
  };
  // The first two rows must stay first and in this order, since the end of the test takes the
  // second recorded Infoz call to be the one sent with --json and the header. The deadline row
  // allows 200 ms against the 1500 ms delay set on Statusz, so the reply cannot arrive in time.
  const Case kCases[] = {
      {"proto",
       {url, "backend.v1.StatusService/Infoz"},
       0,
       R"({"version":"3.1.4","backend_db_ok":true,"quillbeam_db_ok":true,"chartVersion":"0.0.0-fake","commit":"0000000"})"
       "\n",
       ""},
      {"json with a header",
       {"--json", "-H", "X-Secret: s3cr3t", url, "/backend.v1.StatusService/Infoz", "{}"},
       0,
       "",
       ""},
      {"invalid request",
       {url, "backend.v1.StatusService/ListIncidents", R"({"pagination":{"page":0}})"},
       1,
       "",
       "invalid_argument: "},
      {"a model that checks no caller", {url, "backend.v1.StatusService/ListIncidents"}, 0, "", ""},
      {"deadline",
       {"--timeout-ms", "200", url, "backend.v1.StatusService/Statusz"},
       1,
       "",
       "deadline_exceeded"},
      {"unknown procedure", {url, "backend.v1.StatusService/Nope"}, 2, "", "unknown procedure"},
      {"other package", {url, "controlplane.v1.StatusService/Infoz"}, 2, "", "unknown procedure"},
      {"bad request JSON", {url, "backend.v1.StatusService/Infoz", "{"}, 2, "", ""},
      {"usage", {url}, 2, "", "usage:"},
      {"bad flag", {"--nope", url, "backend.v1.StatusService/Infoz"}, 2, "", "usage:"},
      {"list", {"--list-clients", "https://api.example.com/"}, 0, ClientList(), ""},
      {"check a framework",
       {"--check", "backend.v1.PlatformFramework",
        R"({"apiVersion":"quillbeam.dev/v1","kind":"Framework","metadata":{"name":"f"},"spec":{}})"},
       0,
       "ok\n",
       ""},
      {"check a framework with a repeated section",
       {"--check", "backend.v1.PlatformFramework",
        R"({"apiVersion":"quillbeam.dev/v1","kind":"Framework","metadata":{"name":"f"},)"
        R"("spec":{"sections":[{"name":"controls"},{"name":"controls"}]}})"},
       1,
       "failed to validate unique section names: duplicate section name found: controls\n",
       ""},
      {"check a rule",
       {"--check", "backend.v1.ProjectsServiceDescribeRequest", "{}"},
       1,
       "validation error: either project_name or project_id must be provided\n",
       ""},
      {"check an unknown key", {"--check", "backend.v1.Metadata", R"({"nope":1})"}, 1, "", ""},
      {"check an unknown message", {"--check", "backend.v1.Nope", "{}"}, 2, "", "unknown message"},
      {"check invalid UTF-8",
       {"--check", "backend.v1.Metadata", "{\"name\":\"a\xff\"}"},
       1,
       "",
       ""},
      {"check nesting past the parser's depth",
       {"--check", "backend.v1.PlatformFramework", DeepFramework()},
       1,
       "",
       ""},
      {"check without a message", {"--check"}, 2, "", "usage:"},
  };
  for (const auto& c : kCases) {
    // A separate run per row, so no flag or header carries over from one case to the next.
    harness::Outcome r = tool.Run(c.args);
    // Expectations do not stop the loop: one failing row still lets the others run, and stderr is
    // printed to show why the code differs.
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.err;
    if (!c.out.empty()) {
      // Compared whole, including the final newline, so any extra line on stdout fails the row.
      EXPECT_EQ(r.out, c.out) << c.name;
    }
    if (!c.err.empty()) {
      // Only a fragment has to appear, which leaves the rest of the wording free to change.
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    }
    // The header value must not reach either stream. Just one row sends it, but checking after
    // each run needs no special case.
    EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << c.name;
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos) << c.name;
  }
  auto calls = (*srv)->CallsOf(kInfoz);
  // Guards the index below. At least two calls are required rather than exactly two, so more rows
  // may call Infoz as long as they come after the first two.
  ASSERT_GE(calls.size(), 2u);
  // Index 1 is the second row's call, and this shows that --json changed the encoding on the wire
  // and not just the printed text.
  EXPECT_EQ(calls[1].content_type, "application/json");
  // Sent as "X-Secret: s3cr3t" and looked up in lower case. The equality also shows that the blank
  // after the colon is not part of the value.
  EXPECT_EQ(calls[1].call.Header("x-secret"), "s3cr3t");
}

// Makes the same call twice over TLS, with and without the test authority. The first run shows
// that the server is reachable, so the failure of the second can be put down to the missing --ca.
TEST(ConnectCallTool, HttpsWithTheGivenAuthority) {
  // The keys and certificates are made under this directory and the tool is handed a path from
  // them later, so dir has to stay in scope until the last run.
  auto dir = base::TempDir::Create("qb-connect-call-tls");
  ASSERT_TRUE(dir);
  auto pki = fakecp::MakeTestPKI(dir->path());
  ASSERT_TRUE(pki) << pki.error().Message();
  auto srv = ConnectServer::Start({.tls = *pki});
  ASSERT_TRUE(srv) << srv.error().Message();
  InstallStatus(**srv, std::make_shared<Model>(), {.version = "2.7.1"});
  // Checked before the tool runs: over plain HTTP the --ca flag would prove nothing.
  ASSERT_TRUE((*srv)->URL().starts_with("https://127.0.0.1:"));
  harness::CommandLine tool(harness::Executable("qb-connect-call"));
  auto ok =
      tool.Run({"--ca", pki->ca_file.string(), (*srv)->URL(), "backend.v1.StatusService/Infoz"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  // The quotes belong to the search, so the version must be a whole JSON string; "12.7.1" would
  // not match.
  EXPECT_NE(ok.out.find("\"2.7.1\""), std::string::npos);
  // Without the authority the certificate does not verify: unavailable.
  auto untrusted = tool.Run({(*srv)->URL(), "backend.v1.StatusService/Infoz"});
  // 1 and not 2: the arguments are fine, and it is the call that fails.
  EXPECT_EQ(untrusted.code, 1);
  EXPECT_TRUE(untrusted.err.starts_with("unavailable: ")) << untrusted.err;
}

// qb-fakecp names the local platform server right after the artifact store.
TEST(ConnectCallTool, FakeControlPlaneNamesThePlatformServer) {
  // The exit code is not looked at. The test reads just what the program printed within the three
  // seconds it is given.
  auto r =
      base::RunProcess({.argv = {harness::Executable("qb-fakecp"), "--platform-version", "8.8.8"},
                        .timeout = std::chrono::seconds(3)});
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::string> lines;
  // Splits at newlines and keeps complete lines only: "a\nb\nc" yields "a" and "b", and the
  // unfinished "c" is dropped. nl is set by the condition before the body or the step reads it.
  for (size_t at = 0, nl; (nl = r->stdout_text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r->stdout_text.substr(at, nl - at));
  // Stops here with both streams in the message when lines are missing, since the next checks
  // index up to 2.
  ASSERT_GE(lines.size(), 3u) << r->stdout_text << r->stderr_text;
  // Prefixes only, as the port after the colon is not fixed. The positions matter: each line is
  // identified by its place in the output as well as its label.
  EXPECT_TRUE(lines[0].starts_with("control-plane 127.0.0.1:"));
  EXPECT_TRUE(lines[1].starts_with("artifact-cas 127.0.0.1:"));
  EXPECT_TRUE(lines[2].starts_with("platform http://127.0.0.1:")) << lines[2];
}

// The policy document as the policy loader checks it, whole outputs.
TEST(ConnectCallTool, ChecksPolicyDocuments) {
  // No server is started in this test; --check is given the message name and the document alone.
  harness::CommandLine tool(harness::Executable("qb-connect-call"));
  // spec is pasted in as raw JSON, so the caller passes a complete object.
  // doc(R"({"embedded":"x"})") gives
  // {"apiVersion":"quillbeam.dev/v1","kind":"Policy","metadata":{"name":"p"},"spec":{"embedded":"x"}}.
  auto doc = [](const std::string& spec, const std::string& api = "quillbeam.dev/v1") {
    return R"({"apiVersion":")" + api + R"(","kind":"Policy","metadata":{"name":"p"},"spec":)" +
           spec + "}";
  };
  // There is no exit code field, because the loop derives it from out.
  struct Case {
    const char* name;
    std::string json;
    std::string out;
  };
  // Several rows are near pairs that pin down a boundary. EVIDENCE is refused as spec.type but
  // accepted as the kind of a policies entry, while ARTIFACT is refused in both places. An
  // embedded source that is present but empty counts as a source; leaving it out does not.
  const Case kCases[] = {
      {"only policies", doc(R"({"policies":[{"embedded":"package p"}]})"), "ok\n"},
      {"only embedded", doc(R"({"embedded":"package p"})"), "ok\n"},
      {"type and inputs without a source",
       doc(R"({"type":"SBOM_SPDX_JSON","inputs":[{"name":"a"}]})"),
       "validation error: spec: either spec source or policies fields must be provided\n"},
      {"empty type", doc(R"({"embedded":"x","type":""})"), "ok\n"},
      {"type STRING", doc(R"({"embedded":"x","type":"STRING"})"),
       "validation error: spec.type: value must not be in list [MATERIAL_TYPE_UNSPECIFIED, "
       "STRING, ARTIFACT, EVIDENCE]\n"},
      {"v2 kind EVIDENCE", doc(R"({"policies":[{"embedded":"x","kind":"EVIDENCE"}]})"), "ok\n"},
      {"v2 kind ARTIFACT", doc(R"({"policies":[{"embedded":"x","kind":"ARTIFACT"}]})"),
       "validation error: spec.policies[0].kind: value must not be in list [ARTIFACT]\n"},
      {"v2 with an empty embedded", doc(R"({"policies":[{"embedded":""}]})"), "ok\n"},
      {"v2 without a source", doc(R"({"policies":[{"kind":"EVIDENCE"}]})"),
       "validation error: spec.policies[0].source: exactly one field is required in oneof\n"},
      {"trailing slash", doc(R"({"embedded":"x"})", "quillbeam.dev/v1/"),
       "validation error: api_version: value must be in list [quillbeam.dev/v1, "
       "workflowcontract.quillbeam.dev/v1]\n"},
      {"version 2", doc(R"({"embedded":"x"})", "quillbeam.dev/v2"),
       "validation error: api_version: value must be in list [quillbeam.dev/v1, "
       "workflowcontract.quillbeam.dev/v1]\n"},
      {"contract api version", doc(R"({"embedded":"x"})", "workflowcontract.quillbeam.dev/v1"),
       "ok\n"},
      {"input _x", doc(R"({"embedded":"x","inputs":[{"name":"_x"}]})"),
       "validation error: spec.inputs[0].name: must contain only letters, numbers, and "
       "underscores.\n"},
      {"phase 2", doc(R"({"policies":[{"embedded":"x","attestationPhases":[2]}]})"), "ok\n"},
  };
  for (const auto& c : kCases) {
    harness::Outcome r = tool.Run({"--check", "backend.v1.Policy", c.json});
    EXPECT_EQ(r.out, c.out) << c.name;
    // "ok\n" goes with exit code 0 and any violation text with 1, so a row cannot state an output
    // and a code that disagree.
    EXPECT_EQ(r.code, c.out == "ok\n" ? 0 : 1) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace qb::fakebackend
