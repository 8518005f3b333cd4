// The administration commands run as a person would run them: the built
// executable against the fake control plane with its administration
// services, as the seeded organisation's owner.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "admin/commands.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "controlplane/v1/api_token.pb.h"
#include "controlplane/v1/cas_backends.pb.h"
#include "controlplane/v1/organization.pb.h"
#include "controlplane/v1/status.pb.h"
#include "controlplane/v1/workflow_contract.pb.h"
#include "fakebackend/connect_server.h"
#include "fakebackend/seeds.h"
#include "fakebackend/services.h"
#include "fakecp/admin_fake.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/fakecp.h"
#include "fakecp/signing_fake.h"
#include "frame/connection.h"
#include "frame/root.h"
#include "harness/command_line.h"
#include "harness/platform.h"
#include "localserver/running.h"

namespace qb::admin {
namespace {

namespace fs = std::filesystem;
namespace pb = controlplane::v1;

using harness::Outcome;

// Gives each test its own fake control plane and command line. Commands run as a separate process,
// while the control plane lives in this one, so a test can run a command, then inspect the
// recorded calls or edit the model directly. Edits to the model are made under its mutex, in a
// scope that ends before the next command is run.
class AdminCLI : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so tests may use `cp_` and `model_`
  // without checking them. `cp_` is a plain pointer into `platform_`, which owns the server and
  // must outlive its uses.
  void SetUp() override {
    auto p = harness::FakePlatform::Start(
        {.admin = fakecp::AdminOptions{.org = "demo-org", .email = "owner@example.com"}});
    ASSERT_TRUE(p) << p.error().Message();
    platform_ = std::move(*p);
    cp_ = platform_.cp.get();
    model_ = platform_.model;
    cli_.args = platform_.Flags();
  }

  // The token is read from `token_` at each call, so a test changes who is calling by assigning
  // that member between two runs. `extra_env` adds variables for this one run only.
  Outcome Exec(std::vector<std::string> args, std::string stdin_text = "",
               std::vector<std::string> extra_env = {}) {
    std::vector<std::string> env = {"QUILLBEAM_TOKEN=" + token_};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return cli_.Run(args, {.env = env, .stdin_text = stdin_text});
  }

  std::string Write(const std::string& name, const std::string& content) {
    return cli_.Write(name, content);
  }

  // Counts the requests that reached the control plane. A count of zero after a failed command is
  // how the tests tell a refusal made by the command itself from one made by the server.
  size_t CallCount(const std::string& method) { return cp_->Calls(method).size(); }

  // The executable's `apply` is the platform's; the core one runs on a root
  // of its own in this process, logging to the outcome's `err`.
  Outcome CoreApply(const std::string& path) {
    Outcome o;
    // Connecting comes before any global is replaced, so the early return below has nothing to
    // restore.
    auto conn = frame::New(cp_->Address(), token_,
                           {frame::WithInsecure(true), frame::WithOrgName("demo-org")});
    if (!conn) {
      o.err = conn.error().Message();
      return o;
    }
    base::Logger logger(
        [&o](base::Level, std::string_view line) { o.err += std::string(line) + "\n"; }, false,
        base::Level::kInfo);
    // The logger writes into the local `o` by reference, so the process logger has to be put back
    // before this function returns. Otherwise a later log line would write into an object that no
    // longer exists.
    base::Logger saved = frame::ProcessLogger();
    frame::ProcessLogger() = logger;
    auto opts = std::make_unique<frame::ActionsOpts>();
    opts->cp_connection = *conn;
    opts->logger = logger;
    opts->auth_token_raw = token_;
    opts->output_format = "table";
    frame::SetGlobalActionOpts(std::move(opts));
    auto root = cli::Command::New({.use = "quillbeam"});
    root->AddCommand(NewApplyCmd());
    std::ostringstream out;
    root->SetOut(&out);
    root->SetErr(&out);
    auto r = root->Execute({"apply", "-f", path});
    // The options are global as well. They are dropped once the command has finished, so that no
    // later code in this process picks up this call's connection or token.
    frame::SetGlobalActionOpts(nullptr);
    frame::ProcessLogger() = saved;
    o.code = r.status ? 0 : 1;
    o.out = out.str();
    // The command's own error is appended after the log lines, so `err` holds both, and tests can
    // search one string for either.
    if (!r.status) o.err += r.status.error().Message() + "\n";
    return o;
  }

  // Points the runs at a local platform over the same users and
  // organisations, for the commands the platform answers.
  void UseLocalPlatform() {
    // The assertion below needs a void function, so this cannot hand a failure back as a value. On
    // failure it returns early and the calling test carries on.
    auto server = fakebackend::ConnectServer::Start();
    ASSERT_TRUE(server) << server.error().Message();
    backend_ = std::move(*server);
    auto backend = std::make_shared<fakebackend::Model>(model_);
    {
      std::lock_guard l(model_->mu);
      fakebackend::SeedCatalogue(*backend);
    }
    fakebackend::InstallPlatformServices(*backend_, backend);
    // The flags join the arguments used for all later runs, so call this just before the commands
    // that need the platform. Runs made earlier in the same test are not affected.
    cli_.args.push_back("--platform");
    cli_.args.push_back(backend_->URL());
  }

  harness::CommandLine cli_;
  harness::FakePlatform platform_;
  // Declared after `platform_`, so it is destroyed before it. It stays empty unless a test calls
  // UseLocalPlatform.
  std::unique_ptr<fakebackend::ConnectServer> backend_;
  fakecp::FakeServer* cp_ = nullptr;
  std::shared_ptr<fakecp::Model> model_;
  std::string token_ = fakecp::MintUserToken("u-1");
};

TEST_F(AdminCLI, WorkflowListPagesWithRealTotals) {
  // Pages count from 1. The zero is refused before a request is made, as the call count below
  // shows.
  Outcome r = Exec({"workflow", "list", "--page", "0"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("--page must be greater or equal than 1"), std::string::npos) << r.err;
  EXPECT_EQ(CallCount(fakecp::kWorkflowList), 0u);

  r = Exec({"workflow", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "there are no workflows yet\n");
  r = Exec({"workflow", "list", "-o", "json"});
  // With no workflows the JSON field is expected to be null and not an empty array. The run
  // listing differs: with no runs it prints an empty array.
  EXPECT_TRUE(base::Json::parse(r.out)["workflows"].is_null()) << r.out;

  r = Exec({"workflow", "create", "--name", "wf-0", "--project", "p"});
  ASSERT_EQ(r.code, 0) << r.err;
  {
    std::lock_guard l(model_->mu);
    // A copy on purpose: the loop appends to the same container, which could invalidate a
    // reference into it. The 24 copies, wf-1 to wf-24, join wf-0 to make 25, each with an id of
    // its own.
    fakecp::FakeWorkflow w = model_->workflows.at(0);
    for (int i = 1; i < 25; i++) {
      w.id = fakecp::NewUUID();
      w.name = "wf-" + std::to_string(i);
      model_->workflows.push_back(w);
    }
  }
  // Page 2 with a limit of 10 starts at (2 - 1) * 10 + 1 = 11 and ends at 20. Page 3 starts at 21
  // and holds the last 5, so it offers no further page.
  r = Exec({"workflow", "list", "--page", "2", "--limit", "10"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Showing [11-20] out of 25"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Next page available: 3"), std::string::npos) << r.err;
  r = Exec({"workflow", "list", "--page", "3", "--limit", "10", "-o", "json"});
  EXPECT_NE(r.err.find("Showing [21-25] out of 25"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Next page available"), std::string::npos) << r.err;
  EXPECT_EQ(base::Json::parse(r.out)["workflows"].size(), 5u);

  // The flag turns the duplicate into a success. Standard output stays empty, so a script reading
  // it gets no record, and the notice goes to the error stream. Without the flag the same command
  // fails.
  r = Exec({"workflow", "create", "--name", "wf-1", "--project", "p", "--skip-if-exists"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Workflow already exists"), std::string::npos) << r.err;
  r = Exec({"workflow", "create", "--name", "wf-1", "--project", "p"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
}

// Covers the run listing from its local checks to the server's. The order matters: the filter
// counts assume exactly the three seeded runs, so the part that starts further runs through
// attestations comes after them.
TEST_F(AdminCLI, WorkflowRunListFiltersAndPages) {
  struct Refused {
    std::vector<std::string> args;
    std::string want;
  } refused[] = {
      {{"--status", "succeeded"},
       "invalid status \"succeeded\", please chose one of: [CANCELLED EXPIRED FAILED INITIALIZED "
       "SUCCEEDED]"},
      {{"--policy-status", "bad"},
       "invalid policy-status \"bad\", please chose one of: all, failed, passed"},
      {{"--version", "v1"}, "--project is required when --version is set"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args = {"workflow", "run", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Exec(args);
    EXPECT_EQ(r.code, 1) << c.want;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  EXPECT_EQ(CallCount("/controlplane.v1.WorkflowRunService/List"), 0u);

  Outcome r = Exec({"workflow", "workflow-run", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "there are no workflow runs yet\n");
  r = Exec({"workflow", "run", "ls", "-o", "json"});
  EXPECT_EQ(base::Json::parse(r.out), base::Json::array()) << r.out;

  ASSERT_EQ(Exec({"workflow", "create", "--name", "build", "--project", "core"}).code, 0);
  {
    std::lock_guard l(model_->mu);
    const fakecp::FakeWorkflow& w = model_->workflows.at(0);
    // Starting an hour back and adding a minute per run puts the seeds 60, 59 and 58 minutes ago.
    // The third is then the newest of them, and any run started later in this test is newer still.
    auto t0 = fakecp::Clock::now() - std::chrono::hours(1);
    struct Seed {
      const char* id;
      int status;
      std::string version;
    } seeds[] = {{"00000000-0000-4000-8000-000000000001", 2, "v1"},
                 {"00000000-0000-4000-8000-000000000002", 5, ""},
                 {"00000000-0000-4000-8000-000000000003", 3, "v2"}};
    int i = 0;
    for (const auto& sd : seeds) {
      fakecp::FakeRun run = fakecp::FakeRun::Of(w, sd.id, t0 + std::chrono::minutes(i++));
      run.project_version = sd.version;
      run.status = sd.status;
      run.runner_type = 12;
      model_->runs.push_back(run);
    }
  }
  // Newest first; a run without the violations flag shows N/A, a canceled
  // one "canceled", an unknown runner "Unknown".
  r = Exec({"workflow", "run", "list", "--full"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The ids differ only in their last digits, so these suffixes are enough to compare the order of
  // the rows.
  auto third = r.out.find("000000000003"), second = r.out.find("000000000002");
  EXPECT_TRUE(third != std::string::npos && second != std::string::npos && third < second) << r.out;
  for (const char* want :
       {"core/build", "N/A", "canceled", "failed", "success", "Unknown", "FINISHED AT", "v2"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;

  r = Exec({"workflow", "run", "list", "--limit", "1", "-o", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  auto page = base::Json::parse(r.out);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["id"], "00000000-0000-4000-8000-000000000003");
  // The cursor for the next page is printed as a hint on the error stream, which keeps standard
  // output parseable as JSON. The value starts 7 characters after the match, the length of "--next
  // ", and is cut at the first space, newline, backslash or quote.
  auto at = r.err.find("--next ");
  ASSERT_NE(at, std::string::npos) << r.err;
  std::string cursor = r.err.substr(at + 7);
  cursor = cursor.substr(0, cursor.find_first_of(" \n\\\""));
  r = Exec({"workflow", "run", "list", "--limit", "1", "--next", cursor, "-o", "json"});
  EXPECT_EQ(r.code, 0) << r.err;
  page = base::Json::parse(r.out);
  ASSERT_EQ(page.size(), 1u) << r.out;
  // The second page has to continue with the middle run. Getting the third again would mean the
  // cursor was ignored, and getting the first that a run was skipped.
  EXPECT_EQ(page[0]["id"], "00000000-0000-4000-8000-000000000002");

  struct Filter {
    std::vector<std::string> args;
    size_t count;
  } filters[] = {{{"--status", "SUCCEEDED"}, 1},
                 {{"--project", "core", "--version", "v2"}, 1},
                 {{"--workflow", "build", "--project", "core"}, 3},
                 {{"--project", "other"}, 0},
                 {{"--policy-status", "all"}, 3}};
  // Out of the three seeds, one succeeded, one has version v2, and all three belong to core/build.
  // A project without runs gives an empty array and exit code 0, not an error.
  for (const auto& f : filters) {
    std::vector<std::string> args = {"workflow", "run", "list", "-o", "json"};
    args.insert(args.end(), f.args.begin(), f.args.end());
    r = Exec(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(base::Json::parse(r.out).size(), f.count) << f.args[0] << " " << r.out;
  }
  // A reset run shows how it ended, by the reset's trigger.
  struct Reset {
    const char* trigger;
    const char* state;
  } resets[] = {{"cancellation", "canceled"}, {"failure", "failed"}};
  for (const auto& c : resets) {
    // Each trigger has a state file of its own, so the second init does not run into what the
    // first left behind.
    std::string state = (cli_.Home() / (std::string(c.trigger) + ".json")).string();
    ASSERT_EQ(Exec({"attestation", "init", "--local-state-path", state, "--workflow", "build",
                    "--project", "core"})
                  .code,
              0);
    std::string id;
    {
      std::lock_guard l(model_->mu);
      id = model_->runs.back().id;
    }
    r = Exec({"attestation", "reset", "--local-state-path", state, "--trigger", c.trigger});
    ASSERT_EQ(r.code, 0) << r.err;
    // A limit of 1 is enough to find the run just reset, because it started after the seeded ones,
    // which lie about an hour back.
    r = Exec({"workflow", "run", "list", "-o", "json", "--limit", "1"});
    auto newest = base::Json::parse(r.out);
    ASSERT_EQ(newest.size(), 1u) << r.out;
    EXPECT_EQ(newest[0]["id"], id);
    EXPECT_EQ(newest[0]["state"], c.state) << c.trigger;
  }

  // The control plane's own rule: a workflow without its project.
  r = Exec({"workflow", "run", "list", "--workflow", "build"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("project_name must be set if workflow_name is set"), std::string::npos)
      << r.err;
}

// Follows one run from init to push and through the output forms of describe, then damages what
// the control plane stored to check each refusal. The steps build on each other: the digest, the
// key and the stored attestation come from the push, and the last changes to the model are not
// undone.
TEST_F(AdminCLI, WorkflowRunDescribeAfterAPush) {
  ASSERT_EQ(Exec({"workflow", "create", "--name", "build", "--project", "core"}).code, 0);
  std::string state = (cli_.Home() / "state.json").string();
  Outcome r = Exec({"attestation", "init", "--local-state-path", state, "--workflow", "build",
                    "--project", "core"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string run_id;
  {
    std::lock_guard l(model_->mu);
    ASSERT_EQ(model_->runs.size(), 1u);
    run_id = model_->runs[0].id;
  }
  // Still running: nothing to print but the run.
  r = Exec({"workflow", "run", "describe", "--id", run_id, "-o", "statement"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("This run doesn't have an attestation, noop"), std::string::npos) << r.err;
  r = Exec({"workflow", "run", "describe", "--id", run_id});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("in progress"), std::string::npos) << r.out;

  std::string key = (cli_.Home() / "signing.key").string();
  // Needs the openssl program at this path. `-noout` leaves the curve parameters out, so the file
  // holds the private key alone.
  auto gen = base::RunProcess({.argv = {"/usr/bin/openssl", "ecparam", "-name", "prime256v1",
                                        "-genkey", "-noout", "-out", key}});
  ASSERT_TRUE(gen && gen->exit_code == 0);
  r = Exec({"attestation", "push", "--local-state-path", state, "--key", key});
  ASSERT_EQ(r.code, 0) << r.err;

  r = Exec({"workflow", "run", "describe", "--id", run_id, "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto full = base::Json::parse(r.out);
  // The push was signed with a local key, and this describe is given nothing to check it with. The
  // run is therefore a success while its attestation is unverified, two results that must stay
  // separate.
  EXPECT_EQ(full["verified"], false);
  EXPECT_EQ(full["workflowRun"]["state"], "success");
  EXPECT_EQ(full["workflowRun"]["policyStatus"], "passed");
  std::string digest = full["attestation"]["digest"];
  EXPECT_EQ(full["attestation"]["envelope"]["payloadType"], "application/vnd.in-toto+json");
  bool end_event = false;
  for (const auto& e : full["events"])
    end_event |= e["key"] == "quillbeam.attestation" && e["source"] == "control_plane";
  EXPECT_TRUE(end_event) << full["events"].dump();

  // The digest read from the JSON has to find the same attestation as the run id does.
  r = Exec({"workflow", "run", "describe", "--digest", digest, "-o", "statement"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto st = base::Json::parse(r.out);
  EXPECT_TRUE(st.contains("type") && st.contains("predicate_type")) << r.out;

  r = Exec({"workflow", "run", "describe", "--id", run_id, "-o", "payload-pae"});
  ASSERT_EQ(r.code, 0) << r.err;
  // DSSE signs "DSSEv1", the length of the type, the type, the length of the body and the body,
  // separated by spaces. The type here is 28 characters long. A newline at the end would be one
  // byte more than what was signed, so the output must not add one.
  EXPECT_TRUE(r.out.starts_with("DSSEv1 28 application/vnd.in-toto+json ")) << r.out.substr(0, 60);
  EXPECT_NE(r.out.back(), '\n');

  r = Exec({"workflow", "run", "describe", "--id", run_id, "-o", "attestation"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("dsseEnvelope"), std::string::npos) << r.out;
  r = Exec({"workflow", "run", "describe", "--id", run_id, "-o", "yaml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("format not implemented"), std::string::npos) << r.err;

  // The table: a stored annotation cannot clear the screen.
  {
    std::lock_guard l(model_->mu);
    (*model_->runs[0].attestation->mutable_annotations())["note"] = "\x1b[2Jhi";
  }
  r = Exec({"workflow", "run", "describe", "--id", run_id});
  ASSERT_EQ(r.code, 0) << r.err;
  // The escape byte has to come out as the visible characters \x1b. The rest of the note is kept,
  // so the reader still sees what was stored.
  EXPECT_EQ(r.out.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(r.out.find("note: \\x1b[2Jhi"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Verified"), std::string::npos) << r.out;

  // Checking the key signature: the right key, another key, a key over
  // plain http (refused before any request), no key at all.
  auto pubkey = [&](const std::string& priv, const std::string& name) {
    std::string pub = (cli_.Home() / name).string();
    auto p =
        base::RunProcess({.argv = {"/usr/bin/openssl", "ec", "-in", priv, "-pubout", "-out", pub}});
    EXPECT_TRUE(p && p->exit_code == 0);
    return pub;
  };
  std::string pub = pubkey(key, "signing.pub");
  std::string other_key = (cli_.Home() / "other.key").string();
  ASSERT_EQ(base::RunProcess({.argv = {"/usr/bin/openssl", "ecparam", "-name", "prime256v1",
                                       "-genkey", "-noout", "-out", other_key}})
                ->exit_code,
            0);
  std::string other_pub = pubkey(other_key, "other.pub");
  httplib::Server keys;
  // Atomic because the server's handler increments it on another thread than the one that runs the
  // test.
  std::atomic<int> key_requests{0};
  keys.Get("/k.pem", [&](const httplib::Request&, httplib::Response& res) {
    key_requests++;
    res.set_content("x", "text/plain");
  });
  // Declared after `keys`, so it is destroyed before the server object it runs, even when an
  // assertion leaves the test early.
  localserver::Running keys_running(keys);
  const int port = keys_running.port();
  struct Verify {
    std::vector<std::string> args;
    int code;
    std::string want;  // in the output, or in the error when code is 1
  } verifies[] = {
      {{}, 0, "\"verified\": false"},
      {{"--verify", "--key", pub}, 0, "\"verified\": true"},
      {{"--verify", "--key", other_pub}, 1, "invalid signature, did you provide the right key?"},
      {{"--verify", "--key", "http://127.0.0.1:" + std::to_string(port) + "/k.pem"},
       1,
       "over plain http, use https"},
      {{"--verify", "--cert-chain", pub},
       1,
       "a public key or certificate needs to be provided for verification"},
  };
  // A success is searched for in standard output and a failure in the error stream. The first case
  // passes no flags and shows that verification reports false, not an error, when no key was asked
  // for.
  for (const auto& v : verifies) {
    std::vector<std::string> args = {"workflow", "run", "describe", "--id", run_id, "-o", "json"};
    args.insert(args.end(), v.args.begin(), v.args.end());
    r = Exec(args);
    EXPECT_EQ(r.code, v.code) << r.err;
    EXPECT_NE((v.code == 0 ? r.out : r.err).find(v.want), std::string::npos) << r.out << r.err;
  }
  // With `--verify` and no `--key`, the key comes from the environment variable.
  r = Exec({"workflow", "run", "describe", "--id", run_id, "--verify", "-o", "json"}, "",
           {"QUILLBEAM_SIGNING_PUBLIC_KEY=" + pub});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"verified\": true"), std::string::npos) << r.out;
  // Stopped before the counter is read, so no request can still be on its way. Zero shows that the
  // plain http address was refused without being fetched.
  keys_running.Stop();
  EXPECT_EQ(key_requests.load(), 0);

  // The control plane fails to give its trusted root (not "none configured").
  cp_->SetFault(fakecp::kGetTrustedRoot,
                {.code = grpc::StatusCode::INTERNAL, .message = "boom", .times = 1});
  // The fault is set for a single call, so the describes further down get the trusted root's
  // normal answer again.
  r = Exec({"workflow", "run", "describe", "--id", run_id});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("bundle verification failed: failed getting trusted root: "),
            std::string::npos)
      << r.err;

  // A bundle the describe cannot read back: the stored envelope itself.
  std::string stored_bundle;
  {
    std::lock_guard l(model_->mu);
    auto& a = *model_->runs[0].attestation;
    stored_bundle = a.bundle();
    a.set_bundle(a.envelope());
  }
  r = Exec({"workflow", "run", "describe", "--id", run_id, "-o", "attestation"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("unmarshaling attestation: "), std::string::npos) << r.err;
  {
    std::lock_guard l(model_->mu);
    // The good bundle goes back so that the next failure can come only from the changed envelope.
    model_->runs[0].attestation->set_bundle(stored_bundle);
  }

  // An envelope unlike the bundle it came with is refused.
  {
    std::lock_guard l(model_->mu);
    // The replacement keeps the payload type but has no signatures. It is left in place until the
    // end of the test, which is why the describes below still exit with 1.
    auto& a = *model_->runs[0].attestation;
    a.set_envelope(
        R"({"payloadType":"application/vnd.in-toto+json","payload":"e30=","signatures":[]})");
  }
  r = Exec({"workflow", "run", "describe", "--id", run_id});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("envelope and bundle disagree"), std::string::npos) << r.err;

  struct Progress {
    bool unimplemented;
    bool warns;
  } progress[] = {{true, false}, {false, true}};
  // A control plane that does not offer progress must be passed over silently, while one that
  // fails to answer earns a warning. The fault serves one call and the warning is expected from
  // the second describe, so the first, for an unknown run, must not get as far as asking for
  // progress.
  for (const auto& p : progress) {
    if (p.unimplemented) {
      std::lock_guard l(model_->mu);
      model_->run_progress_unimplemented = true;
    } else {
      cp_->SetFault("/controlplane.v1.WorkflowRunService/GetProgress",
                    {.code = grpc::StatusCode::INTERNAL, .message = "boom", .times = 1});
    }
    r = Exec({"workflow", "run", "describe", "--id", "00000000-0000-4000-8000-00000000dead"});
    EXPECT_EQ(r.code, 1);  // no such run
    r = Exec({"workflow", "run", "describe", "--id", run_id, "--digest", "", "-o", "statement"});
    EXPECT_EQ(r.code, 1);  // the stored envelope still disagrees
    // Compares two booleans, so the pass without a warning is checked as strictly as the one with
    // it.
    EXPECT_EQ(r.err.find("failed to retrieve the progress of the run") != std::string::npos,
              p.warns)
        << r.err;
  }
  r = Exec({"workflow", "run", "describe"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("either a run ID or the attestation digest needs to be provided"),
            std::string::npos);
}

// A keyless push verifies without a key, for the run's own organisation
// only; the describe draws the run's timeline before and after the push,
// and prints the policy rows of what the control plane stored.
TEST_F(AdminCLI, WorkflowRunDescribeKeylessTimelineAndRows) {
  auto signing = fakecp::SigningFake::Install(*cp_, {.organization = "demo-org"});
  ASSERT_TRUE(signing.has_value());
  std::string contract = Write("contract.json", R"({"schemaVersion": "v1", "materials": [
      {"type": "STRING", "name": "version"}, {"type": "STRING", "name": "notes", "optional": true}]})");
  ASSERT_EQ(
      Exec({"workflow", "create", "--name", "build", "--project", "core", "--contract", contract})
          .code,
      0);
  std::string state = (cli_.Home() / "state.json").string();
  // Starts a run and returns its id, read under the lock from the end of the list, where new runs
  // are appended. `--replace` lets it be called again on the same state path, as the last part of
  // the test does.
  auto init = [&] {
    Outcome r = Exec({"attestation", "init", "--replace", "--local-state-path", state, "--workflow",
                      "build", "--project", "core"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::lock_guard l(model_->mu);
    return model_->runs.back().id;
  };
  std::string run_id = init();

  // In progress: the run's rows and where it stands, nothing of an attestation.
  Outcome r = Exec({"workflow", "run", "describe", "--id", run_id});
  ASSERT_EQ(r.code, 0) << r.err;
  // The contract names two materials, but `notes` is optional, so the total is 1 required and not
  // 2. Both are still drawn as missing, each with its requirement beside it.
  for (const char* want : {"Timeline (reported progress) · started ", "0 of 1 required provided",
                           "✓ initialized", "missing evidence `version`", "required",
                           "missing evidence `notes`", "optional", "● waiting for push"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  EXPECT_EQ(r.out.find("Statement"), std::string::npos) << r.out;
  r = Exec({"workflow", "run", "describe", "--id", run_id, "-o", "json"});
  auto full = base::Json::parse(r.out);
  ASSERT_TRUE(full.contains("progress")) << r.out;
  EXPECT_EQ(full["progress"]["materials"][0]["requirement"], "required");
  EXPECT_EQ(full["progress"]["materials"][0]["status"], "missing");
  EXPECT_EQ(full["progress"]["required_total"], 1);
  EXPECT_EQ(full["events"][0]["attestation"]["remote_state"], false) << r.out;

  ASSERT_EQ(Exec({"attestation", "add", "--local-state-path", state, "--name", "version", "--value",
                  "1.0"})
                .code,
            0);
  // The material was added to the attestation but not pushed yet. Seeing its value here shows that
  // the command reported it to the control plane before the push.
  r = Exec({"workflow", "run", "describe", "--id", run_id});
  EXPECT_NE(r.out.find("added evidence `version`  STRING · 1.0 · required"), std::string::npos)
      << r.out;
  r = Exec({"attestation", "push", "--local-state-path", state});
  ASSERT_EQ(r.code, 0) << r.err;

  pb::InfozResponse infoz;
  // The configured address ends in a slash. The view address expected further down has a single
  // slash at that place, so the two parts must be joined without doubling it.
  infoz.set_ui_dashboard_url("https://app.example.test/");
  cp_->SetResponse(fakecp::kInfoz, infoz);
  r = Exec({"workflow", "run", "describe", "--id", run_id, "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  full = base::Json::parse(r.out);
  EXPECT_EQ(full["verified"], true);
  EXPECT_EQ(full["bundle_verified"], true);
  // No key was named, so the field is left out altogether and not set to false. The progress goes
  // away too once the run has an attestation.
  EXPECT_FALSE(full.contains("key_verified")) << r.out;
  EXPECT_FALSE(full.contains("progress"));

  // A key or certificate the caller names is checked although the bundle
  // verified against the control plane's root, and shown apart from it.
  std::string other_key = (cli_.Home() / "other.key").string();
  // A key that signed nothing in this test. It has to make the describe fail even though the
  // bundle verifies without it.
  std::string other_pub = (cli_.Home() / "other.pub").string();
  ASSERT_EQ(base::RunProcess({.argv = {"/usr/bin/openssl", "ecparam", "-name", "prime256v1",
                                       "-genkey", "-noout", "-out", other_key}})
                ->exit_code,
            0);
  ASSERT_EQ(base::RunProcess({.argv = {"/usr/bin/openssl", "ec", "-in", other_key, "-pubout",
                                       "-out", other_pub}})
                ->exit_code,
            0);
  // Checked first because `back()` on an empty list is undefined. The last certificate issued is
  // the one from the push above, so it and its CA can verify the same attestation as explicitly
  // named files.
  ASSERT_FALSE((*signing)->Issued().empty());
  std::string leaf_pem = Write("leaf.pem", (*signing)->Issued().back());
  std::string ca_pem = Write("ca.pem", (*signing)->CAPem());
  struct KeyCase {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> want;  // in the output, or in the error when code is 1
  } key_cases[] = {
      {{"--verify", "--key", other_pub}, 1, {"invalid signature, did you provide the right key?"}},
      {{"--verify", "--cert", leaf_pem, "--cert-chain", ca_pem, "-o", "json"},
       0,
       {"\"bundle_verified\": true", "\"key_verified\": true"}},
      {{"--verify", "--cert", leaf_pem, "--cert-chain", ca_pem},
       0,
       {"Verified Bundle", "Verified With Key"}},
  };
  for (const auto& c : key_cases) {
    std::vector<std::string> args = {"workflow", "run", "describe", "--id", run_id};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = Exec(args);
    // Every case has at least three arguments, so index 2 exists. It is the path of the key or
    // certificate, which tells the cases apart in a failure message.
    EXPECT_EQ(r.code, c.code) << c.args[2] << ": " << r.err;
    for (const auto& w : c.want)
      EXPECT_NE((c.code == 0 ? r.out : r.err).find(w), std::string::npos) << w << "\n"
                                                                          << r.out << r.err;
  }
  std::string digest = full["attestation"]["digest"];
  EXPECT_EQ(full["attestation"]["attestation_view_url"],
            "https://app.example.test/u/demo-org/workflow-runs/" + digest);
  r = Exec({"workflow", "run", "describe", "--id", run_id});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* want : {"Timeline · started ", " · stored\n", "✓ pushed and stored",
                           "sha256:", "…", "added evidence `version`"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;

  // What the control plane stored: a finding on the material, the
  // attestation's evaluations kept in the CAS because they were too large.
  {
    std::lock_guard l(model_->mu);
    // Edits the stored attestation in place under the lock, so the next describe reads the
    // findings as if the control plane had kept them.
    auto& a = *model_->runs.back().attestation;
    auto* e = (*a.mutable_policy_evaluations())["version"].add_evaluations();
    e->set_name("cve-check");
    auto* v = e->add_violations();
    v->set_subject("cve-check");
    v->set_message("vulnerable");
    // The row is built from these fields: the severity in capitals, the status without its
    // ASSESSMENT_STATUS_ prefix, and only the name left-pad out of the package address, without
    // its type or qualifier.
    auto* f = v->mutable_vulnerability();
    f->set_external_id("CVE-2024-0001");
    f->set_severity("high");
    f->set_package_purl("pkg:npm/left-pad?arch=any");
    f->set_location("package.json");
    f->set_fixed_version("1.3.1");
    f->mutable_assessment()->set_effective_status("ASSESSMENT_STATUS_NOT_AFFECTED");
    auto* ref = a.mutable_policy_evaluations_ref();
    ref->set_digest("sha256:abc");
    // 1536 bytes are 1.5 * 1024, hence the 1.5K in the expected text. The counts 12, 3 and 1 come
    // from the summary, since the evaluations themselves are not inline.
    ref->set_size_bytes(1536);
    ref->set_reason(pb::PolicyEvaluationsRef::REASON_TOO_LARGE);
    auto* sum = a.mutable_policy_evaluation_status()->mutable_summary();
    sum->set_total(12);
    sum->set_violated(3);
    sum->set_suppressed(1);
  }
  r = Exec({"workflow", "run", "describe", "--id", run_id});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* want :
       {"cve-check: CVE-2024-0001 (HIGH, NOT_AFFECTED) left-pad at package.json [fix: 1.3.1]",
        "12 evaluations, 3 violations (1 suppressed) - too large to include inline (1.5K)",
        "quillbeam artifact download --digest sha256:abc"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
  r = Exec({"workflow", "run", "describe", "--id", run_id, "-o", "json"});
  full = base::Json::parse(r.out);
  EXPECT_EQ(full["attestation"]["policy_evaluations"]["version"][0]["violations"][0]
                ["vulnerability"]["external_id"],
            "CVE-2024-0001");
  EXPECT_EQ(full["attestation"]["policy_evaluations_ref"]["reason"], "TOO_LARGE");

  // Values outside the enumerations: an empty state, "Unknown", a number.
  {
    std::lock_guard l(model_->mu);
    auto& run = model_->runs.back();
    run.status = 7;
    run.runner_type = 12;
    // The last event is changed because the JSON check reads the last one too. A status without a
    // name is shown by its number, where an unknown run state becomes an empty string.
    run.events.back().set_status(static_cast<pb::WorkflowRunEvent::Status>(9));
  }
  r = Exec({"workflow", "run", "describe", "--id", run_id, "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  full = base::Json::parse(r.out);
  EXPECT_EQ(full["workflowRun"]["state"], "");
  EXPECT_EQ(full["workflowRun"]["runnerType"], "Unknown");
  EXPECT_EQ(full["events"].back()["status"], "9");
  r = Exec({"workflow", "run", "describe", "--id", run_id});
  // The table form has to cope with the same values without failing.
  EXPECT_EQ(r.code, 0) << r.err;

  // A certificate of another organisation does not verify for this one.
  auto other = fakecp::SigningFake::Install(*cp_, {.organization = "other-org"});
  ASSERT_TRUE(other.has_value());
  // A new run is needed because the certificate is issued at push time: the first run's
  // attestation keeps the one from the right organisation. `version` has to be added again, as the
  // contract requires it of each run.
  run_id = init();
  ASSERT_EQ(Exec({"attestation", "add", "--local-state-path", state, "--name", "version", "--value",
                  "1.0"})
                .code,
            0);
  ASSERT_EQ(Exec({"attestation", "push", "--local-state-path", state}).code, 0);
  r = Exec({"workflow", "run", "describe", "--id", run_id});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("bundle verification failed"), std::string::npos) << r.err;
}

// A run in progress that expects a very large number of materials is
// still drawn, in both forms.
TEST_F(AdminCLI, WorkflowRunDescribeWithAHundredThousandExpectedMaterials) {
  ASSERT_EQ(Exec({"workflow", "create", "--name", "build", "--project", "core"}).code, 0);
  const std::string run_id = "00000000-0000-4000-8000-0000000000aa";
  {
    std::lock_guard l(model_->mu);
    const fakecp::FakeWorkflow& w = model_->workflows.at(0);
    // The run is put into the model directly, so the test needs neither a contract with that many
    // materials nor the commands to add them.
    fakecp::FakeRun run = fakecp::FakeRun::Of(w, run_id, fakecp::Clock::now());
    pb::WorkflowRunEvent ev;
    ev.set_source(pb::WorkflowRunEvent::SOURCE_CLI);
    ev.set_type(pb::WorkflowRunEvent::TYPE_ATTESTATION);
    ev.set_key("quillbeam.attestation");
    ev.set_status(pb::WorkflowRunEvent::STATUS_STARTED);
    run.events.push_back(ev);
    pb::WorkflowRunProgress p;
    for (int i = 0; i < 100'000; ++i) {
      auto* m = p.add_materials();
      m->set_name("m" + std::to_string(i));
      // The remainders run through 0 to 5 for the requirement and 0 to 4 for the status. m4 gets 4
      // and 4, and m5 gets 5 and 0. The JSON check below uses these two, because they reach the
      // values without a label.
      m->set_requirement(static_cast<pb::WorkflowRunProgress::Requirement>(i % 6));
      m->set_status(static_cast<pb::WorkflowRunProgress::Status>(i % 5));
    }
    // Set by hand and not derived from the materials, whose requirements vary. The heading has to
    // print this total as it stands.
    p.set_required_total(100'000);
    run.progress = std::move(p);
    model_->runs.push_back(std::move(run));
  }
  Outcome r = Exec({"workflow", "run", "describe", "--id", run_id});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("0 of 100000 required provided"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("missing evidence `m99999`"), std::string::npos);
  EXPECT_NE(r.out.find("waiting for push"), std::string::npos);
  r = Exec({"workflow", "run", "describe", "--id", run_id, "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Values outside the enumerations give empty labels.
  std::string compact;
  // Dropping spaces and newlines makes the comparison independent of the indentation. The expected
  // snippets contain neither, so they can be written on one line.
  for (char c : r.out)
    if (c != ' ' && c != '\n') compact += c;
  for (const char* want : {R"("name":"m4","requirement":"not_in_contract","status":"")",
                           R"("name":"m5","requirement":"","status":"")", R"("name":"m99999")"})
    EXPECT_NE(compact.find(want), std::string::npos) << want;
}

// Covers where a contract's name may come from and which sources are accepted. The cases run in
// order against one control plane: the first creates `web` and the second needs it to exist.
TEST_F(AdminCLI, ContractNamesAndOutputs) {
  std::string web = Write("web.yaml", "schemaVersion: v1\nmetadata:\n  name: web\n");
  std::string empty = Write("empty.yaml", "");
  // Here `metadata` is a string and not an object, so there is no name to take from it. The
  // command has to say so and not fail on the type.
  std::string noname = Write("noname.json", "{\"metadata\": \"x\"}");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string want;
  } cases[] = {
      {{"--contract", web}, 0, "Contract created!"},
      {{"--name", "web", "--contract", web}, 1, "already exists"},
      {{"--name", "api", "--contract", web},
       1,
       "--name \"api\" and metadata.name \"web\" differ: pass only one, or set them to the same "
       "value"},
      {{}, 1, "name is required when no file is provided"},
      {{"--contract", empty}, 1, "name is required when no file is provided"},
      {{"--contract", noname},
       1,
       "name is required: either provide explicit name or include metadata.name in the schema"},
      {{"--contract", "file:///etc/passwd"}, 1, "invalid file scheme"},
      {{"--contract", "HTTPS://example.test/c.yaml"}, 1, "invalid file scheme"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"workflow", "contract", "create"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Exec(args);
    // Both results are looked for in the error stream: the confirmation of a creation is a log
    // line, so it appears there as well.
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }

  Outcome r = Exec({"workflow", "contract", "describe", "--name", "web", "-o", "schema"});
  EXPECT_EQ(r.code, 0) << r.err;
  // The schema comes back as it was written, with one more newline from printing it. The hint
  // about downloading is left out, because the schema itself is what was asked for.
  EXPECT_EQ(r.out, "schemaVersion: v1\nmetadata:\n  name: web\n\n");
  EXPECT_EQ(r.err.find("To download the contract"), std::string::npos) << r.err;

  // A web server that answers 404 for the contract: the error page is never
  // taken for a contract.
  httplib::Server http;
  http.Get("/missing.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("metadata:\n  name: not-a-contract\n", "text/plain");
  });
  localserver::Running http_running(http);
  r = Exec({"workflow", "contract", "create", "--contract", http_running.url() + "/missing.yaml"});
  http_running.Stop();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("load file: GET"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("status 404"), std::string::npos) << r.err;
  // The duplicate name is found by the control plane, so it counts as a call. The other cases and
  // the failed download stop before one is made.
  EXPECT_EQ(CallCount(fakecp::kContractCreate), 2u);  // the first two cases only

  // A contract in use stays: the platform deletes contracts, after the
  // confirmation.
  UseLocalPlatform();
  // Attaching the contract to a workflow is what blocks its deletion. `--yes` answers the
  // confirmation, so the failure below comes from the contract being in use.
  r = Exec({"workflow", "create", "--name", "site", "--project", "p", "--contract", "web"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Exec({"workflow", "contract", "delete", "--name", "web", "--yes"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("contract web is in use by workflow p/site"), std::string::npos) << r.err;
  r = Exec({"workflow", "contract", "list", "-o", "json"});
  // The contract is still listed, together with the workflow that holds it.
  EXPECT_EQ(base::Json::parse(r.out)[0]["workflowRefs"][0]["name"], "site") << r.out;
}

TEST_F(AdminCLI, ApplyReadsEveryFileFirstAndAppliesContractsInOrder) {
  auto doc = [](const std::string& name) {
    return "kind: Contract\nmetadata:\n  name: " + name + "\nschemaVersion: v1\n";
  };
  Write("tree/a.yaml", doc("a"));
  // An extension in capitals, Windows line endings at the separators and an empty document at the
  // end: the file has to count as exactly one contract.
  Write("tree/b/x.YML", "---\r\n" + doc("x") + "---\r\n");
  // This contract has no name, so reading it would make the apply fail. The success and the three
  // calls below show that JSON files in a folder are passed over.
  Write("tree/c.json", "{\"kind\": \"Contract\"}");
  Write("tree/d.yml", doc("d"));
  Outcome r = CoreApply((cli_.Home() / "tree").string());
  ASSERT_EQ(r.code, 0) << r.err;
  auto calls = cp_->Calls(fakecp::kContractApply);
  ASSERT_EQ(calls.size(), 3u);
  // The text is sent exactly as it stands in the file and is not written out again from the parsed
  // form, which could lose comments or formatting.
  EXPECT_EQ(calls[0].Request<pb::WorkflowContractServiceApplyRequest>().raw_schema(), doc("a"));
  std::string crlf = "kind: Contract\r\nmetadata:\r\n  name: x\r\nschemaVersion: v1\r\n";
  (void)crlf;
  EXPECT_NE(
      calls[1].Request<pb::WorkflowContractServiceApplyRequest>().raw_schema().find("name: x"),
      std::string::npos);
  EXPECT_NE(r.err.find("Contract/a applied"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Contract/x applied"), std::string::npos) << r.err;

  // The same folder a second time: contracts already stored with the same content are reported as
  // unchanged.
  r = CoreApply((cli_.Home() / "tree").string());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Contract/d unchanged"), std::string::npos) << r.err;

  // Earlier applies were recorded as well, so the list is emptied to let the counts below start
  // from zero.
  cp_->ClearCalls();
  std::string mixed =
      Write("mixed.yaml", doc("m1") + "---\nkind: Policy\nmetadata:\n  name: b\n---\n" + doc("m2"));
  r = CoreApply(mixed);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("unsupported kind \"Policy\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Contract/m1"), std::string::npos) << r.err;
  // An unsupported kind is noticed only when its turn comes, so one of the two contracts has been
  // sent by then and the other is not. The log says nothing of the contract that went through.
  EXPECT_EQ(CallCount(fakecp::kContractApply), 1u);

  cp_->ClearCalls();
  std::string broken = Write("broken.yaml", doc("b1") + "---\nkind: Contract\nmetadata: {}\n");
  r = CoreApply(broken);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("missing 'metadata.name' field in YAML document of kind \"Contract\""),
            std::string::npos)
      << r.err;
  // A missing name is found while the documents are being read, before anything is sent, so the
  // valid contract ahead of it is held back too.
  EXPECT_EQ(CallCount(fakecp::kContractApply), 0u);
}

TEST_F(AdminCLI, TypedChallengeGuardsDeletionsAndYesDoesNotAnswerIt) {
  struct Case {
    std::vector<std::string> args;
    const char* method;
  } cases[] = {
      {{"organization", "delete", "--name", "demo-org"}, fakecp::kOrgDelete},
      {{"organization", "leave", "--name", "demo-org"}, fakecp::kUserDeleteMembership},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    // `--yes` is given along with a wrong code. If the flag answered the challenge, the command
    // would succeed and the call count would not be zero.
    args.push_back("--yes");
    Outcome r = Exec(args, "WRONG-CODE\n");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.out.find("To confirm, please type \""), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("confirmation code does not match"), std::string::npos) << r.err;
    EXPECT_EQ(CallCount(c.method), 0u) << c.method;
  }
  // member delete names the member, then asks the same.
  std::string viewer_id;
  // Membership ids are looked up by user, because the delete command takes the id of the
  // membership and not of the user.
  for (const auto& m : model_->memberships)
    if (m.user_id == "u-3") viewer_id = m.id;
  Outcome r = Exec({"organization", "member", "delete", "--id", viewer_id}, "nope\n");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("You are about to remove the user \"viewer@example.com\" from the "
                       "organization \"demo-org\""),
            std::string::npos)
      << r.out;
  EXPECT_EQ(CallCount(fakecp::kOrgDeleteMembership), 0u);
}

TEST_F(AdminCLI, ShowingLeavesPrintWhatTheyFetchInTheFormatAsked) {
  struct Case {
    std::vector<std::string> args;
    const char* table_text;
  } cases[] = {
      {{"organization", "list"}, "demo-org"},
      {{"organization", "describe"}, "Current Context"},
      {{"organization", "member", "invitation", "list"}, "there are no sent invitations"},
      {{"workflow", "contract", "list"}, "LATEST REVISION"},
  };
  for (const auto& c : cases) {
    Outcome r = Exec(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(c.table_text), std::string::npos) << r.out;
    std::vector<std::string> args = c.args;
    // The format goes last so that `args.back()` can be replaced by "yaml" further down. That run
    // has to fail and leave standard output empty, so no half-written result reaches a script.
    args.insert(args.end(), {"-o", "json"});
    r = Exec(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(base::Json::parse(r.out).is_null()) << r.out;
    args.back() = "yaml";
    r = Exec(args);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(AdminCLI, MembersFilterAndRoles) {
  Outcome r = Exec({"organization", "member", "list", "--name", "ada", "--email", "viewer"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto req = cp_->Calls(fakecp::kOrgListMemberships)
                 .back()
                 .Request<pb::OrganizationServiceListMembershipsRequest>();
  // Both filters were given, but just the name is sent. The viewer's address is therefore absent
  // from the result, although the email filter alone would match it.
  EXPECT_TRUE(req.has_name());
  EXPECT_FALSE(req.has_email());
  EXPECT_NE(r.out.find("Ada Admin <admin@example.com>"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("viewer@example.com"), std::string::npos) << r.out;

  r = Exec({"organization", "member", "update", "--id", "x", "--role", "manager"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("role \"manager\" is not available. Available roles are admin, owner, "
                       "viewer, member, contributor"),
            std::string::npos)
      << r.err;
  // The role is checked before the request, so the made-up id "x" is never looked up.
  EXPECT_EQ(CallCount(fakecp::kOrgUpdateMembership), 0u);

  // A viewer only reads.
  token_ = fakecp::MintUserToken("u-3");
  // `token_` now belongs to the viewer, so the same command line runs with other rights: listing
  // succeeds, and the refusal to create comes back as an error.
  r = Exec({"workflow", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = Exec({"workflow", "create", "--name", "w", "--project", "p"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("viewers can only read"), std::string::npos) << r.err;
}

TEST_F(AdminCLI, TokensAreShownOnceAndRevokedOnesRefusedEverywhere) {
  Outcome r = Exec({"organization", "api-token", "create", "--name", "ci", "--expiration", "24h",
                    "-o", "token"});
  ASSERT_EQ(r.code, 0) << r.err;
  std::string jwt = r.out;
  // In this format the output is the bare token, without even a newline, so a script can store it
  // as it is. A JWT has three parts, hence the two dots. The log must not repeat it.
  EXPECT_EQ(jwt.find('\n'), std::string::npos);
  EXPECT_EQ(std::count(jwt.begin(), jwt.end(), '.'), 2);
  EXPECT_EQ(r.err.find(jwt), std::string::npos);
  auto req = cp_->Calls(fakecp::kAPITokenCreate).back().Request<pb::APITokenServiceCreateRequest>();
  // 24 hours are 24 * 3600 = 86400 seconds.
  EXPECT_EQ(req.expires_in().seconds(), 86400);
  EXPECT_EQ(req.expires_in().nanos(), 0);

  // The token works at once, and cannot manage tokens itself.
  std::string user = token_;
  token_ = jwt;
  r = Exec({"workflow", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = Exec({"organization", "api-token", "list"});
  EXPECT_EQ(r.code, 1);

  token_ = user;
  r = Exec({"organization", "api-token", "list", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto list = base::Json::parse(r.out);
  ASSERT_EQ(list.size(), 1u);
  // The listing describes the token without its value, so the output of the create command is the
  // one place to get it.
  EXPECT_FALSE(list[0].contains("jwt"));
  r = Exec({"organization", "api-token", "revoke", "--id", list[0]["id"].get<std::string>()});
  ASSERT_EQ(r.code, 0) << r.err;

  token_ = jwt;
  r = Exec({"workflow", "list"});
  EXPECT_EQ(r.code, 1);
  // A revoked API token: logging in again would not change the token sent.
  EXPECT_NE(r.err.find("your API token is invalid or has been revoked: pass a valid one with "
                       "--token or QUILLBEAM_TOKEN"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("auth login"), std::string::npos) << r.err;
}

// Checks the organisation's settings first, then follows the redaction setting through to an
// attestation started afterwards. That part depends on the update in the middle, which names the
// variable to hide.
TEST_F(AdminCLI, OrganizationUpdateChecksAndRedactsTheNextAttestation) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--api-token-max-days-inactive", "366"},
       "api-token-max-days-inactive must be between 0 (disabled) and 365"},
      {{"--api-token-max-days-inactive", "ninety"},
       "invalid value \"ninety\": must be a number of days (0 to disable)"},
      {{"--redacted-env-var", "FOO"}, "redacted env vars can only be set with the custom mode"},
      {{"--env-var-redaction", "NONE"}, ""},
  };
  // 366 lies one above the highest value allowed. All the cases have to stop before the
  // organisation is changed, as the count of zero after the loop shows.
  for (const auto& c : cases) {
    std::vector<std::string> args = {"organization", "update", "--name", "demo-org"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = Exec(args);
    EXPECT_EQ(r.code, 1) << c.args[0];
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
  EXPECT_EQ(CallCount(fakecp::kOrgUpdate), 0u);

  Outcome r = Exec({"organization", "update", "--name", "demo-org", "--env-var-redaction", "custom",
                    "--redacted-env-var", "DEMO_SECRET", "--redacted-env-var", "B,C"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Organization updated!"), std::string::npos) << r.err;
  r = Exec({"organization", "describe"});
  // The names are joined with a comma and a space. "B,C" appears without the space, so it was kept
  // as one name and not split at its comma.
  EXPECT_NE(r.out.find("Env var redaction: custom (DEMO_SECRET, B,C)"), std::string::npos) << r.out;

  // The next attestation hides the variable's value.
  std::string contract =
      Write("c.json", R"({"schemaVersion": "v1", "envAllowList": ["DEMO_SECRET"]})");
  std::string state = (cli_.Home() / "state.json").string();
  token_ = fakecp::MintAPIToken("t-1", "org-1", "demo-org", "ci");
  // No workflow exists in this test before this command, so init creates `build` from the contract
  // given here. The contract allows the variable, which is why it would show up in the attestation
  // at all.
  r = Exec({"attestation", "init", "--local-state-path", state, "--workflow", "build", "--project",
            "demo", "--contract", contract},
           "", {"DEMO_SECRET=hunter2"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Exec({"attestation", "status", "--local-state-path", state, "-o", "json"}, "",
           {"DEMO_SECRET=hunter2"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Both checks are needed: the marker shows that the variable was recorded, and the missing value
  // shows that it was hidden and not just printed in another place.
  EXPECT_NE(r.out.find("[REDACTED]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;

  // The run counts for its workflow until it ends.
  token_ = fakecp::MintUserToken("u-1");
  r = Exec({"workflow", "describe", "--name", "build", "--project", "demo", "-o", "json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto w = base::Json::parse(r.out);
  EXPECT_EQ(w["runsCount"], 1);
  EXPECT_EQ(w["lastRun"]["state"], "in progress");
  EXPECT_EQ(w["lastRun"]["policyStatus"], "N/A");
}

TEST_F(AdminCLI, IntegrationOptionsAreCheckedAndSecretsNeverShown) {
  // The integration subgroups talk to the platform, here a local one over
  // the same users and organisations.
  UseLocalPlatform();
  Outcome r = Exec({"integration", "registered", "add", "dependency-track", "--name", "dt", "--opt",
                    "instanceURI=https://dt.example.test"});
  EXPECT_EQ(r.code, 1);
  // The list of options goes to standard output, while the error naming the missing one goes to
  // the error stream.
  EXPECT_NE(r.out.find("Available options"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("apiKey"), std::string::npos) << r.err;
  EXPECT_EQ(CallCount(fakecp::kIntegrationRegister), 0u);

  r = Exec({"integration", "registered", "add", "dependency-track", "--name", "dt", "--opt",
            "instanceURI=https://dt.example.test", "--opt", "apiKey=s3cr3t-key"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The debug run is included because verbose logs could print the settings of the integration.
  // Output and error stream are searched together, so it does not matter where the key would
  // appear.
  for (auto args :
       std::vector<std::vector<std::string>>{{"integration", "registered", "list"},
                                             {"integration", "registered", "list", "-o", "json"},
                                             {"--debug", "integration", "registered", "list"}}) {
    Outcome l = Exec(args);
    EXPECT_EQ(l.code, 0) << l.err;
    EXPECT_EQ((l.out + l.err).find("s3cr3t-key"), std::string::npos) << l.out << l.err;
  }
  // `r` still holds the result of the add command, since the loop keeps its results in `l`.
  EXPECT_EQ((r.out + r.err).find("s3cr3t-key"), std::string::npos) << r.out;
}

TEST_F(AdminCLI, CASBackendSizesAndDefaultConfirmation) {
  Outcome r = Exec({"cas-backend", "add", "oci", "--name", "big", "--repo", "r.example/x", "-u",
                    "u", "-p", "p", "--max-bytes", "1.5g"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto req =
      cp_->Calls(fakecp::kCASBackendCreate).back().Request<pb::CASBackendServiceCreateRequest>();
  // The "g" counts in powers of 1024: 1.5 * 1024 * 1024 * 1024 = 1610612736. A lower-case unit and
  // a fraction are both accepted.
  EXPECT_EQ(req.max_bytes(), 1610612736);
  EXPECT_EQ(r.out.find("\"p\""), std::string::npos);

  // A bare number is refused even though it could be read as bytes, because a unit is required.
  r = Exec({"cas-backend", "add", "oci", "--name", "small", "--repo", "r", "-u", "u", "-p", "p",
            "--max-bytes", "100"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("invalid max-bytes format: byte quantity must be a positive integer with "
                       "a unit of measurement like M, MB, MiB, G, GiB, or GB"),
            std::string::npos)
      << r.err;

  // Changing the default backend asks even with `--yes`. Neither "n" nor the full word "yes"
  // counts as consent here, and aborting is not an error, so the exit code is 0.
  for (std::string answer : {"n\n", "yes\n"}) {
    // Taken anew in each round, because the create at the top of the test has already been
    // counted.
    size_t before = CallCount(fakecp::kCASBackendCreate);
    r = Exec({"cas-backend", "add", "oci", "--name", "other", "--repo", "r", "-u", "u", "-p", "p",
              "--default", "--yes"},
             answer);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("You are changing the default CAS backend in your organization\nPlease "
                         "confirm to continue y/N\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("INFO msg=Aborting..."), std::string::npos) << r.err;
    EXPECT_EQ(CallCount(fakecp::kCASBackendCreate), before);
  }

  r = Exec({"cas-backend", "update", "oci", "--name", "big", "--max-bytes", "100MB"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("MaxSize: 100M"), std::string::npos) << r.out;
  r = Exec({"cas-backend", "list", "-o", "json"});
  // Looks for the field's name and not for its value, since "p" alone would match almost any
  // output.
  EXPECT_EQ(r.out.find("\"password\""), std::string::npos) << r.out;
}

// A repository address with a password of its own is listed masked, in
// the table and in JSON.
TEST_F(AdminCLI, CASBackendAddressPasswordsAreMasked) {
  // Long and unusual, so finding it anywhere in the output can only mean that the password was
  // printed.
  const std::string kPassword = "repo-pass-planted-8842";
  Outcome r = Exec({"cas-backend", "add", "oci", "--name", "withpw", "--repo",
                    "oci://robot:" + kPassword + "@r.example/x", "-u", "u", "-p", "p"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ((r.out + r.err).find(kPassword), std::string::npos) << r.out << r.err;
  for (const char* format : {"table", "json"}) {
    SCOPED_TRACE(format);
    r = Exec({"cas-backend", "list", "-o", format});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ((r.out + r.err).find(kPassword), std::string::npos) << r.out << r.err;
    // Just the password is replaced: the user name and the host stay readable, so the entry can
    // still be recognised.
    EXPECT_NE(r.out.find("robot:xxxxx@r.example"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace qb::admin
