// The attestation commands run as a person would run them: the built
// executable against the fake control plane and artifact store, with a
// private home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "attestation/add_cmd.h"
#include "attestation/cli_test_fixture.h"
#include "attestation/deps.h"
#include "attestation/policy_inputs.h"
#include "attestation/push_cmd.h"
#include "attestation/run_events.h"
#include "base/files.h"
#include "base/process.h"
#include "controlplane/v1/workflow_run.pb.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/fakecp.h"
#include "fakeregistry/fake_registry.h"
#include "frame/errors.h"

namespace qb::attestation {
namespace {

namespace fs = std::filesystem;
namespace pb = controlplane::v1;

using cli_test::Outcome;

class AttestationCLI : public cli_test::CLIFixture {};

TEST_F(AttestationCLI, WholeRoadStoresOnceAndWritesPrivateBundle) {
  Outcome r = Init();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("Attestation ID"), std::string::npos) << r.out;
  ASSERT_EQ(att_->Runs().size(), 1u);

  std::string art = WriteFile("app.bin", "binary bytes");
  r = Exec({"attestation", "add", "--local-state-path", state_, "--kind", "ARTIFACT", "--name",
            "app", "--value", art});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("app"), std::string::npos);

  r = Exec({"attestation", "status", "--local-state-path", state_, "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto status = base::Json::parse(r.out);
  EXPECT_EQ(status["attestationID"], att_->Runs()[0].id);
  ASSERT_EQ(status["materials"].size(), 1u);
  EXPECT_EQ(status["materials"][0]["name"], "app");
  EXPECT_EQ(status["materials"][0]["Set"], true);
  EXPECT_TRUE(status["workflowMeta"].contains("ContractName"));
  EXPECT_EQ(status["runnerContext"]["RawRunner"], base::Json::object());

  std::string bundle = (Home() / "bundle.json").string();
  r = Exec(
      {"attestation", "push", "--local-state-path", state_, "--key", Key(), "--bundle", bundle});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(att_->Stored().size(), 1u);
  EXPECT_NE(r.out.find(att_->Stored()[0].digest), std::string::npos) << r.out;
  EXPECT_TRUE(att_->Stored()[0].mark_version_as_released.has_value());
  struct stat st;
  ASSERT_EQ(stat(bundle.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(state_));

  r = Exec({"attestation", "status", "--local-state-path", state_});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("attestation not yet initialized"), std::string::npos) << r.err;
}

TEST_F(AttestationCLI, SecondInitRefusedEvenWithGracefulExit) {
  ASSERT_EQ(Init().code, 0);
  for (bool graceful : {false, true}) {
    Outcome r = graceful ? Init({"--graceful-exit"}) : Init();
    EXPECT_EQ(r.code, 1) << graceful;
    EXPECT_NE(r.err.find("attestation already initialized"), std::string::npos) << r.err;
  }
  EXPECT_EQ(att_->Runs().size(), 1u);
  EXPECT_EQ(Init({"--replace"}).code, 0);
}

TEST_F(AttestationCLI, RetriesOpenOneRunAndStoreOnce) {
  // The first save of the remote state fails as unavailable: the retried
  // init must reuse the run it opened.
  cp_->SetFault(fakecp::kStateSave,
                {.code = grpc::StatusCode::UNAVAILABLE, .message = "blip", .times = 1});
  Outcome r = Init({"--remote-state", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(att_->Runs().size(), 1u);
  std::string id = att_->Runs()[0].id;
  EXPECT_TRUE(att_->HasRemoteState(id));

  // The reset after the store fails once: the retried push must not store
  // the attestation a second time.
  cp_->SetFault(fakecp::kStateReset,
                {.code = grpc::StatusCode::UNAVAILABLE, .message = "blip", .times = 1});
  r = Exec({"attestation", "push", "--attestation-id", id, "--key", Key()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(att_->Stored().size(), 1u);
  EXPECT_FALSE(att_->HasRemoteState(id));
}

TEST_F(AttestationCLI, DryRunWithRemoteStateRefusedBeforeAnyCall) {
  cp_->ClearCalls();
  Outcome r = Init({"--dry-run", "--remote-state"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("remote state is not compatible with dry-run mode"), std::string::npos)
      << r.err;
  EXPECT_TRUE(cp_->Calls(fakecp::kFindOrCreateWorkflow).empty());
  EXPECT_TRUE(cp_->Calls(fakecp::kAttestationInit).empty());
}

TEST_F(AttestationCLI, MarkLatestSentOnlyWhenGiven) {
  struct Case {
    std::vector<std::string> flags;
    std::optional<bool> want;
  };
  const Case kCases[] = {
      {{}, std::nullopt}, {{"--mark-latest"}, true}, {{"--mark-latest=false"}, false}};
  for (const auto& c : kCases) {
    std::vector<std::string> flags = c.flags;
    flags.push_back("--replace");
    ASSERT_EQ(Init(flags).code, 0);
    auto req =
        cp_->Calls(fakecp::kAttestationInit).back().Request<pb::AttestationServiceInitRequest>();
    EXPECT_EQ(req.has_mark_as_latest(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(req.mark_as_latest(), *c.want);
    }
  }
}

TEST_F(AttestationCLI, KeylessSigningUnimplementedGivesKeyHint) {
  ASSERT_EQ(Init().code, 0);
  Outcome r = Exec({"attestation", "push", "--local-state-path", state_, "--graceful-exit"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("keyless signing not supported, please provide a private key reference "
                       "with --key instead"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(att_->Stored().empty());
}

TEST_F(AttestationCLI, BadOutputRefusedBeforeStore) {
  ASSERT_EQ(Init().code, 0);
  Outcome r = Exec(
      {"attestation", "push", "--local-state-path", state_, "--key", Key(), "--output", "yaml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("format not implemented"), std::string::npos) << r.err;
  EXPECT_TRUE(att_->Stored().empty());
  EXPECT_TRUE(fs::exists(state_));
}

TEST_F(AttestationCLI, ResetSendsTriggerAndRemovesStateOnNotFound) {
  ASSERT_EQ(Init().code, 0);
  Outcome r = Exec({"attestation", "reset", "--local-state-path", state_, "--trigger",
                    "cancellation", "--reason", "stopped"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto req =
      cp_->Calls(fakecp::kAttestationCancel).back().Request<pb::AttestationServiceCancelRequest>();
  EXPECT_EQ(req.trigger(), pb::AttestationServiceCancelRequest::TRIGGER_TYPE_CANCELLATION);
  EXPECT_EQ(req.reason(), "stopped");
  EXPECT_FALSE(fs::exists(state_));

  ASSERT_EQ(Init().code, 0);
  cp_->SetFault(fakecp::kAttestationCancel,
                {.code = grpc::StatusCode::NOT_FOUND, .message = "gone"});
  r = Exec({"attestation", "reset", "--local-state-path", state_});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("workflow run not found in the control plane"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(state_));

  r = Exec({"attestation", "reset", "--local-state-path", state_, "--trigger", "oops"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--trigger value is invalid"), std::string::npos) << r.err;
}

TEST_F(AttestationCLI, UploadTokenRefreshedNearExpiry) {
  struct Case {
    int ttl_seconds;
    bool refreshed;
  };
  for (const Case& c : {Case{300, false}, Case{10, true}}) {
    ASSERT_EQ(Init({"--replace"}).code, 0);
    att_->SetUploadTokenTTL(std::chrono::seconds(c.ttl_seconds));
    int before = att_->UploadCredsCalls();
    std::string art = WriteFile("a" + std::to_string(c.ttl_seconds), "content");
    Outcome r = Exec(
        {"attestation", "add", "--local-state-path", state_, "--kind", "ARTIFACT", "--value", art});
    ASSERT_EQ(r.code, 0) << r.err;
    int calls = att_->UploadCredsCalls() - before;
    if (c.refreshed)
      EXPECT_GE(calls, 2) << "a token with 10 s left is fetched again";
    else
      EXPECT_EQ(calls, 1);
  }
}

TEST_F(AttestationCLI, GracefulExitCoversFailuresOfTheAction) {
  cp_->SetFault(fakecp::kAttestationInit,
                {.code = grpc::StatusCode::FAILED_PRECONDITION, .message = "no runs today"});
  EXPECT_EQ(Init().code, 1);
  EXPECT_EQ(Init({"--graceful-exit"}).code, 0);
  cp_->ClearFault(fakecp::kAttestationInit);

  ASSERT_EQ(Init().code, 0);
  cp_->SetFault(fakecp::kAttestationStore,
                {.code = grpc::StatusCode::PERMISSION_DENIED, .message = "read only"});
  std::string key = Key();
  Outcome r = Exec({"attestation", "push", "--local-state-path", state_, "--key", key});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("read only"), std::string::npos) << r.err;
  r = Exec({"attestation", "push", "--local-state-path", state_, "--key", key, "--graceful-exit"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(state_)) << "a failed push keeps the attestation for another try";

  r = Exec({"attestation", "push", "--local-state-path", (Home() / "none").string(), "--key", key,
            "--graceful-exit"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("attestation not yet initialized"), std::string::npos) << r.err;
}

TEST_F(AttestationCLI, ContractMaterialsAndAnnotations) {
  std::string contract =
      WriteFile("contract.json",
                R"({"schemaVersion": "v1", "materials": [{"type": "ARTIFACT", "name": "bin"}],
          "annotations": [{"name": "team"}, {"name": "fixed", "value": "yes"}]})");
  ASSERT_EQ(Init({"--contract", contract}).code, 0);
  auto wreq =
      cp_->Calls(fakecp::kFindOrCreateWorkflow).back().Request<pb::FindOrCreateWorkflowRequest>();
  EXPECT_FALSE(wreq.contract_bytes().empty());
  EXPECT_TRUE(wreq.contract_name().empty());

  Outcome r = Exec({"attestation", "status", "--local-state-path", state_, "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto st = base::Json::parse(r.out);
  ASSERT_EQ(st["materials"].size(), 1u);
  EXPECT_EQ(st["materials"][0]["name"], "bin");
  EXPECT_EQ(st["materials"][0]["Set"], false);
  EXPECT_EQ(st["materials"][0]["Required"], true);
  EXPECT_EQ(st["annotations"][0]["name"], "team");
  r = Exec({"attestation", "status", "--local-state-path", state_});
  EXPECT_NE(r.out.find("team: [NOT SET]"), std::string::npos) << r.out;

  std::string key = Key();
  r = Exec({"attestation", "push", "--local-state-path", state_, "--key", key});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("annotations [\"team\"] required"), std::string::npos) << r.err;

  r = Exec({"attestation", "add", "--local-state-path", state_, "--name", "bin", "--kind",
            "EVIDENCE", "--value", WriteFile("bin", "x")});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Exec({"attestation", "push", "--local-state-path", state_, "--key", key, "--annotation",
            "team=core,fixed=no", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("contract annotation can't be changed, skipping"), std::string::npos);
  auto pushed = base::Json::parse(r.out);
  EXPECT_EQ(pushed["materials"][0]["type"], "ARTIFACT") << "the contract's kind wins";
  EXPECT_FALSE(pushed["digest"].get<std::string>().empty());
  EXPECT_TRUE(pushed["terminal_output"].is_string());

  // A contract that does not exist as a file is sent by name.
  Init({"--replace", "--workflow", "other", "--contract", "shared-contract"});
  wreq =
      cp_->Calls(fakecp::kFindOrCreateWorkflow).back().Request<pb::FindOrCreateWorkflowRequest>();
  EXPECT_EQ(wreq.contract_name(), "shared-contract");
}

// The status prints its policies through the same rows as the run
// describe: a finding's one-line summary, suppressed ones in their place.
TEST_F(AttestationCLI, StatusPrintsPolicyRows) {
  ASSERT_EQ(Init().code, 0);
  auto state = base::Json::parse(ReadFile(state_));
  state["attestation"]["policyEvaluations"] = base::Json::parse(R"([
    {"name": "cve-check", "violations": [
      {"subject": "cve-check", "message": "vulnerable",
       "vulnerability": {"message": "m", "externalId": "CVE-2024-0001",
                         "packagePurl": "pkg:npm/left-pad?arch=any", "severity": "high",
                         "fixedVersion": "1.3.1", "location": "package.json",
                         "assessment": {"effectiveStatus": "ASSESSMENT_STATUS_NOT_AFFECTED"}}}]},
    {"name": "sbom-check", "gate": true, "violations": [
      {"subject": "sbom", "message": "", "suppress": true}]},
    {"name": "skipped", "skipped": true, "skipReasons": ["no input"]}])");
  WriteFile("state.json", state.dump());
  Outcome r = Exec({"attestation", "status", "--local-state-path", state_});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* want :
       {"cve-check: CVE-2024-0001 (HIGH, NOT_AFFECTED) left-pad at package.json [fix: 1.3.1]",
        "sbom-check (gate): Ok", "  - sbom (suppressed)", "skipped: skipped - no input"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
}

TEST_F(AttestationCLI, PolicyInputFilesRecordedAsEvidence) {
  ASSERT_EQ(Init().code, 0);
  std::string list = WriteFile("exception.csv", "Path\nvendor/\n");
  Outcome r =
      Exec({"attestation", "add", "--local-state-path", state_, "--kind", "ARTIFACT", "--name",
            "scan", "--value", WriteFile("scan.out", "x"), "--policy-input-from-file",
            "ignored_paths=" + list + ":Path", "--output", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Exec({"attestation", "status", "--local-state-path", state_, "--output", "json"});
  auto st = base::Json::parse(r.out);
  std::map<std::string, base::Json> by_name;
  for (const auto& m : st["materials"]) by_name[m["name"]] = m;
  ASSERT_TRUE(by_name.count("scan-ignored-paths")) << r.out;
  EXPECT_EQ(by_name["scan-ignored-paths"]["type"], "EVIDENCE");
  auto annotation = [](const base::Json& m, const std::string& name) {
    for (const auto& a : m["annotations"])
      if (a["name"] == name) return a["value"].get<std::string>();
    return std::string();
  };
  EXPECT_EQ(annotation(by_name["scan-ignored-paths"], "quillbeam.material.references"), "scan");
  EXPECT_EQ(annotation(by_name["scan-ignored-paths"], "quillbeam.material.policy_input"),
            "ignored_paths");
  EXPECT_EQ(annotation(by_name["scan"], "quillbeam.material.references"), "scan-ignored-paths");

  r = Exec({"attestation", "add", "--local-state-path", state_, "--kind", "ARTIFACT", "--value",
            list, "--policy-input", "bad"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("invalid --policy-input \"bad\""), std::string::npos) << r.err;
}

// A policy input file that is no regular file, or larger than a material
// may be, is refused at once, before anything is read or added; and a
// refusal that comes after the material went in leaves no trace of it, so
// the same command succeeds once the file is mended.
class PolicyInputFiles : public cli_test::CLIFixture {
 protected:
  harness::PlatformOptions Options() override {
    harness::PlatformOptions o;
    o.attestation.cas_max_bytes = 1024;
    return o;
  }
};

TEST_F(PolicyInputFiles, RefusedAtOnceAndLeaveTheStateAsItWas) {
  ASSERT_EQ(Init().code, 0);
  std::string fifo = cli_.Path("list.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string huge = cli_.Path("huge.csv");
  {
    // Sparse: larger than a material may be, without the disk to hold it.
    std::FILE* f = std::fopen(huge.c_str(), "w");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(::ftruncate(fileno(f), kMaxPolicyInputFileBytes + 1), 0);
    std::fclose(f);
  }
  std::string over_backend = WriteFile("over.csv", "Path\n" + std::string(2000, 'v') + "\n");
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::string> stdin_text;  // the file is the command's standard input
    const char* says;
  } cases[] = {
      {"a FIFO nobody writes", fifo, std::nullopt, "is not a regular file"},
      {"a device without end", "/dev/zero", std::nullopt, "is not a regular file"},
      {"a pipe, as a process substitution gives", "/dev/stdin", std::string("Path\nvendor/\n"),
       "is not a regular file"},
      {"a folder", Home().string(), std::nullopt, "is not a regular file"},
      {"larger than a material may be", huge, std::nullopt, "holds more than 512M"},
      {"larger than the backend takes", over_backend, std::nullopt,
       "this file is too big for the FAKE CAS backend"},
  };
  std::string scan = WriteFile("scan.out", "x");
  auto add = [&](const std::string& file, const std::optional<std::string>& in,
                 const std::string& name = "scan") {
    std::vector<std::string> a = {"attestation",
                                  "add",
                                  "--local-state-path",
                                  state_,
                                  "--kind",
                                  "ARTIFACT",
                                  "--name",
                                  name,
                                  "--value",
                                  scan,
                                  "--policy-input-from-file",
                                  "ignored_paths=" + file + ":Path"};
    cli_.cwd = cwd_;
    return cli_.Run(a, {.env = {"QUILLBEAM_TOKEN=" + token_}, .stdin_text = in});
  };
  const std::string state_before = ReadFile(state_);
  for (const auto& c : cases) {
    Outcome r = add(c.file, c.stdin_text);
    EXPECT_EQ(r.code, 1) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.what << ": " << r.err;
    EXPECT_EQ(ReadFile(state_), state_before) << c.what;
  }
  std::string list = WriteFile("list.csv", "Path\nvendor/\n");
  Outcome r = add(list, std::nullopt);
  ASSERT_EQ(r.code, 0) << r.err;

  // The evidence's name is taken: refused after the material was crafted.
  ASSERT_EQ(Add({"--kind", "ARTIFACT", "--name", "again-ignored-paths", "--value", scan}).code, 0);
  // Compared as documents: a rewrite may list a map's entries in another order.
  const nlohmann::json taken = nlohmann::json::parse(ReadFile(state_));
  r = add(list, std::nullopt, "again");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  EXPECT_EQ(nlohmann::json::parse(ReadFile(state_)), taken);
  std::set<std::string> names;
  base::Json status = Status();
  for (const auto& m : status["materials"]) names.insert(m["name"].get<std::string>());
  EXPECT_TRUE(names.count("scan") && names.count("scan-ignored-paths")) << status.dump();
}

TEST_F(AttestationCLI, VerifyFailures) {
  std::string junk = WriteFile("junk.json", "not json");
  Outcome r = Exec({"attestation", "verify", "--bundle", junk});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("verifying attestation: attestation could not be verified: the control "
                       "plane has no trusted root configured"),
            std::string::npos)
      << r.err;

  att_->SetTrustedRoot({});
  r = Exec({"attestation", "verify", "--bundle", junk});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("verifying attestation: bundle verification failed"), std::string::npos)
      << r.err;

  r = Exec({"attestation", "verify", "--bundle", (Home() / "missing.json").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("verifying attestation: loading attestation"), std::string::npos) << r.err;

  r = Exec({"attestation", "verify"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("bundle"), std::string::npos) << r.err;
}

TEST_F(AttestationCLI, RunEventsAreBestEffort) {
  ASSERT_EQ(Init().code, 0);
  auto events = [&] { return cp_->Calls(fakecp::kRecordEvent); };
  ASSERT_EQ(events().size(), 1u);
  auto started = events()[0].Request<pb::AttestationServiceRecordEventRequest>();
  EXPECT_EQ(started.event().key(), "quillbeam.attestation");
  EXPECT_EQ(started.workflow_run_id(), att_->Runs()[0].id);

  std::string art = WriteFile("report.sarif.json", "{}");
  Outcome r = Exec({"attestation", "add", "--local-state-path", state_, "--kind", "ARTIFACT",
                    "--name", "sast-report", "--value", art, "--step", "sast-scan"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto added = events().back().Request<pb::AttestationServiceRecordEventRequest>();
  EXPECT_EQ(added.event().key(), "quillbeam.material.sast-report");
  EXPECT_EQ(added.event().material().step(), "sast-scan");

  // A failed add sends one failure event; a control plane that rejects
  // events or does not know them fails nothing.
  r = Exec({"attestation", "add", "--local-state-path", state_, "--kind", "ARTIFACT", "--name",
            "sast-report", "--value", art});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("use a different --name, or pass --replace to overwrite it"),
            std::string::npos)
      << r.err;
  auto failed = events().back().Request<pb::AttestationServiceRecordEventRequest>();
  EXPECT_EQ(failed.event().status(), pb::WorkflowRunEvent::STATUS_FAILED);

  for (auto mode : {fakecp::RecordEventMode::kReject, fakecp::RecordEventMode::kUnimplemented}) {
    att_->SetRecordEventMode(mode);
    r = Exec(
        {"attestation", "add", "--local-state-path", state_, "--kind", "ARTIFACT", "--value", art});
    EXPECT_EQ(r.code, 0) << r.err;
  }
}

TEST(MaxExtractSize, ParsesUnitsOf1024) {
  struct Case {
    std::string in;
    int64_t want;  // -1: refused
  };
  const Case kCases[] = {{"512M", 512LL << 20},
                         {"1.5g", 1610612736},
                         {"1GiB", 1LL << 30},
                         {" 2 kb ", 2048},
                         {"0B", 0},
                         {"10", -1},
                         {"lots", -1}};
  for (const auto& c : kCases) {
    auto r = ParseMaxExtractSize(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_NE(r.error().Message().find("invalid --max-extract-size"), std::string::npos);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
  auto big = ParseMaxExtractSize("9E");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Message().find("is too large"), std::string::npos) << big.error().Message();
}

TEST(GateCheck, UnsuppressedGateViolationFailsUnlessBypassed) {
  AttestationStatusResult st;
  PolicyEvaluation gate{
      .name = "no-cves", .violations = {{.subject = "s", .message = "cve"}}, .gate = true};
  PolicyEvaluation suppressed{.name = "quiet",
                              .violations = {{.subject = "s", .message = "m", .suppress = true}},
                              .gate = true};
  PolicyEvaluation plain{.name = "advice", .violations = {{.subject = "s", .message = "m"}}};
  st.policy_evaluations["app"] = {suppressed, plain};
  EXPECT_TRUE(ValidatePolicyEnforcement(st, false, {}));
  st.policy_evaluations["QUILLBEAM.ATTESTATION"] = {gate};
  auto r = ValidatePolicyEnforcement(st, false, {});
  ASSERT_FALSE(r);
  const auto* g = base::As<frame::GateError>(r.error());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->policy_name, "no-cves");
  EXPECT_TRUE(ValidatePolicyEnforcement(st, true, {}));
}

TEST(PolicyInputs, EntriesParseOrFailWithTheirMessage) {
  struct Case {
    std::string entry;
    bool from_file;
    std::string policy, input, value_or_file, column, error;
  };
  const Case kCases[] = {
      {"min_iterations=10", false, "", "min_iterations", "10", "", ""},
      {"radamsa:min_iterations=10", false, "radamsa", "min_iterations", "10", "", ""},
      {"a=b=c", false, "", "a", "b=c", "", ""},
      {"a=", false, "", "", "", "", "missing value"},
      {"a", false, "", "", "", "", "expected [<policy>:]<input>=<value>"},
      {"ignored_paths=exception.csv:Path", true, "", "ignored_paths", "exception.csv", "Path", ""},
      {"ignored_paths=exception.csv", true, "", "ignored_paths", "exception.csv", "ignored_paths",
       ""},
      {"x=C:\\data\\list.csv", true, "", "x", "C:\\data\\list.csv", "x", ""},
      {"my-policy@sha256:abc:paths=l.csv", true, "my-policy@sha256:abc", "paths", "l.csv", "paths",
       ""},
      {"p@sha256:abc=list.csv", true, "", "", "", "", "versioned policy scope"},
      {":x=list.csv", true, "", "", "", "", "missing policy scope"},
      {"p:=list.csv", true, "", "", "", "", "missing input name"},
  };
  for (const auto& c : kCases) {
    std::string err, policy, input, value, column;
    if (c.from_file) {
      auto r = ParsePolicyInputFromFile(c.entry);
      if (!r)
        err = r.error().Message();
      else
        policy = r->policy, input = r->input, value = r->file, column = r->column;
    } else {
      auto r = ParsePolicyInput(c.entry);
      if (!r)
        err = r.error().Message();
      else
        policy = r->policy, input = r->input, value = r->value;
    }
    if (!c.error.empty()) {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.entry << ": " << err;
      continue;
    }
    EXPECT_EQ(err, "") << c.entry;
    EXPECT_EQ(policy, c.policy) << c.entry;
    EXPECT_EQ(input, c.input) << c.entry;
    EXPECT_EQ(value, c.value_or_file) << c.entry;
    EXPECT_EQ(column, c.column) << c.entry;
  }
}

TEST(PolicyInputs, ColumnsFromTablesAndJSON) {
  auto d = base::TempDir::Create("qb-pi");
  ASSERT_TRUE(d);
  struct Case {
    std::string name, content, column;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"a.csv", "\xEF\xBB\xBF id, path \n1,a\n2,\n3,b\n", "PATH", {"a", "b"}},
      {"list.data", "[\"a\", \" \", \"b\"]", "x", {"a", "b"}},
      {"list2.data", "path\na\n", "path", {"a"}},
      {"o.json", "{\"Paths\": [\"a\"]}", "paths", {"a"}},
      {"objs.json", "[{\"path\": \"a\"}, {\"other\": \"x\"}]", "path", {"a"}},
  };
  for (const auto& c : kCases) {
    auto p = d->path() / c.name;
    ASSERT_TRUE(base::WriteFileAtomic(p, c.content));
    auto r = ExtractColumnValues(p.string(), c.column);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  auto p = d->path() / "bad.json";
  ASSERT_TRUE(base::WriteFileAtomic(p, "{\"paths\": \"a\"}"));
  auto r = ExtractColumnValues(p.string(), "paths");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("is not an array of strings"), std::string::npos);
  EXPECT_EQ(PolicyInputEvidenceNames("scan", {{.input = "paths"}, {.input = "paths"}}),
            (std::vector<std::string>{"scan-paths-1", "scan-paths-2"}));
  EXPECT_EQ(PolicyInputEvidenceNames("scan", {{.input = "@@"}}),
            (std::vector<std::string>{"scan-input"}));
}

TEST(RunEvents, MessagesCutOnCharacterBoundaries) {
  std::string text(1023, 'a');
  text += "\xC3\xA9";  // a two-byte character over byte 1024
  text += std::string(475, 'b');
  std::string cut = TruncateBytes(text, 1024);
  EXPECT_EQ(cut, std::string(1023, 'a'));
  EXPECT_EQ(TruncateBytes("short", 1024), "short");
  EXPECT_EQ(TruncateBytes("\xFF\xFE"
                          "abc",
                          2),
            "");
  EXPECT_EQ(DisplayValue("registry.example/app:1.0"), "registry.example/app:1.0");
  EXPECT_EQ(DisplayValue("/"), "/");
}

TEST(CIReport, AnsiSequencesRemoved) {
  EXPECT_EQ(StripANSI("\x1b[32mOk\x1b[0m and \x1b[93mwarn\x1b[0m"), "Ok and warn");
}

}  // namespace
}  // namespace qb::attestation

namespace qb::attestation {
namespace {

// Values that are no file or web address reach the crafters as they are;
// the registry flags log in to their server only, a login file works
// without them, and the password shows in no debug line.
TEST_F(AttestationCLI, RegistryReferencesAndLogins) {
  fakeregistry::FakeRegistry reg({.auth = "basic", .user = "alice", .password = "s3cret"});
  reg.Put("app",
          fakeregistry::ImageManifest("application/vnd.oci.image.config.v1+json",
                                      "sha256:" + std::string(64, 'c')),
          "application/vnd.oci.image.manifest.v1+json", "1.0");
  const std::string image = reg.host() + "/app:1.0";
  const std::vector<std::string> login = {"--registry-server",   reg.host(),
                                          "--registry-username", "alice",
                                          "--registry-password", "s3cret"};
  const std::string login_dir = (Home() / "docker").string();
  std::filesystem::create_directories(login_dir);
  WriteFile("docker/config.json",
            R"({"auths":{")" + reg.host() + R"(":{"auth":"YWxpY2U6czNjcmV0"}}})");
  ASSERT_EQ(Init().code, 0);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string want;  // in stderr when failing
  };
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case kCases[] = {
      {{"--kind", "STRING", "--name", "word", "--value", "plain words"}, {}, 0, ""},
      {{"--kind", "CONTAINER_IMAGE", "--name", "anon", "--value", image}, {}, 1, "UNAUTHORIZED"},
      {with({"--kind", "CONTAINER_IMAGE", "--name", "img", "--value", image, "--debug"}, login),
       {},
       0,
       ""},
      {{"--kind", "CONTAINER_IMAGE", "--name", "other", "--value", image, "--registry-server",
        "ghcr.io", "--registry-username", "alice", "--registry-password", "s3cret"},
       {"DOCKER_CONFIG=" + login_dir},
       1,
       "UNAUTHORIZED"},
      {{"--kind", "CONTAINER_IMAGE", "--name", "file", "--value", image, "--debug"},
       {"DOCKER_CONFIG=" + login_dir},
       0,
       ""},
      {with({"--kind", "HELM_CHART", "--name", "chart", "--value", "oci://" + image}, login),
       {},
       1,
       "artifact type application/vnd.oci.image.config.v1+json does not match expected type "
       "application/vnd.cncf.helm.config.v1+json"},
  };
  for (const auto& c : kCases) {
    Outcome r = Exec(with({"attestation", "add", "--local-state-path", state_}, c.args), c.env);
    EXPECT_EQ(r.code, c.code) << c.args[3] << ": " << r.err;
    if (!c.want.empty()) {
      EXPECT_NE(r.err.find(c.want), std::string::npos) << c.args[3] << ": " << r.err;
    }
    EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << c.args[3];
  }
  const base::Json materials = Status()["materials"];
  std::string digest;
  for (const auto& m : materials) {
    if (m.value("name", "") == "img") digest = m.dump();
  }
  EXPECT_NE(digest.find(reg.host() + "/app"), std::string::npos) << materials.dump();
}

}  // namespace
}  // namespace qb::attestation
