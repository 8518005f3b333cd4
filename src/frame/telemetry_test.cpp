#include "frame/telemetry.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <optional>

#include "base/files.h"
#include "base/rpc_status.h"
#include "frame/root.h"
#include "frame/settings.h"
#include "localserver/running.h"

namespace qb::frame::telemetry {
namespace {

TEST(Telemetry, DoNotTrackTable) {
  struct Case {
    const char* value;  // null: unset
    bool disabled;
  };
  const Case kCases[] = {{"1", true},  {"true", true},   {"TRUE", true}, {"yes", true},
                         {"0", false}, {"false", false}, {"", false},    {nullptr, false}};
  for (const auto& c : kCases)
    EXPECT_EQ(Disabled(c.value, "1.2.3"), c.disabled) << (c.value ? c.value : "(unset)");
  EXPECT_TRUE(Disabled(nullptr, "dev"));
}

TEST(Telemetry, RecordRoundTripAndRefusals) {
  CompletedCommand c{.command = "attestation init",
                     .duration_ms = 42,
                     .success = false,
                     .error_kind = "Unauthenticated",
                     .cp_url = "cp:443"};
  std::string text = EncodeCompletedCommand(c);
  EXPECT_EQ(text, R"({"command":"attestation init","duration_ms":42,"success":false,)"
                  R"("error_kind":"Unauthenticated","cp_url":"cp:443"})");
  auto back = DecodeCompletedCommand(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->command, "attestation init");
  EXPECT_EQ(back->duration_ms, 42);

  for (std::string bad :
       {std::string(R"({"command":"x","extra":1})"), std::string("[]"),
        std::string(R"({"success":"yes"})"), R"({"command":")" + std::string(70000, 'a') + R"("})"})
    EXPECT_FALSE(DecodeCompletedCommand(bad)) << bad.substr(0, 40);
}

TEST(Telemetry, WhatIsReportedAndUnderWhichName) {
  auto root = cli::Command::New({.use = "quillbeam"});
  auto* integration = root->AddCommand(cli::Command::New({.use = "integration"}));
  auto* registered = integration->AddCommand(cli::Command::New({.use = "registered"}));
  auto* add = registered->AddCommand(
      cli::Command::New({.use = "add INTEGRATION_ID --name [registration-name] --opt key=value"}));
  auto* config = root->AddCommand(cli::Command::New({.use = "config"}));
  auto* view = config->AddCommand(
      cli::Command::New({.use = "view", .annotations = {{kSkipActionOptsInit, "true"}}}));
  auto* anyway = config->AddCommand(cli::Command::New(
      {.use = "anyway",
       .annotations = {{kSkipActionOptsInit, "true"}, {kReportTelemetryAnyway, "true"}}}));
  auto* completion = root->AddCommand(cli::Command::New({.use = "completion"}));
  auto* bash = completion->AddCommand(cli::Command::New({.use = "bash"}));
  auto* tele = root->AddCommand(NewTelemetryCmd());

  EXPECT_EQ(CommandPath(*add),
            "integration registered add INTEGRATION_ID --name [registration-name] --opt key=value");
  EXPECT_TRUE(ShouldReport(add));
  EXPECT_FALSE(ShouldReport(view));
  EXPECT_TRUE(ShouldReport(anyway));
  EXPECT_FALSE(ShouldReport(bash));
  EXPECT_FALSE(ShouldReport(tele->FindCommand({"flush"})));
  EXPECT_FALSE(ShouldReport(nullptr));

  EXPECT_EQ(ErrorKind(base::Ok()), "");
  EXPECT_EQ(ErrorKind(base::Fail(base::RpcStatusError({base::RpcProtocol::kGrpc, 16, "no"}))),
            "Unauthenticated");
  EXPECT_EQ(ErrorKind(base::Fail(base::Wrap(
                "listing", base::RpcStatusError({base::RpcProtocol::kGrpc, 5, "gone"})))),
            "NotFound");
  EXPECT_EQ(ErrorKind(base::Fail("plain")), "other");

  EXPECT_EQ(RedactedURL("https://user:secret@cp.example:443/api?token=abc#x"),
            "https://cp.example:443/api");
  EXPECT_EQ(RedactedURL("cp.example:443"), "cp.example:443");

  // A flag's value never reaches the record.
  std::string password;
  add->Flags().StringVar(&password, "registry-password", "", "", "password");
  BuildConfig().version = "1.2.3";
  ASSERT_TRUE(
      root->Execute({"integration", "registered", "add", "--registry-password", "hunter2"}).status);
  auto rec = BuildRecord(add, std::chrono::milliseconds(1500), base::Ok());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->duration_ms, 1500);
  EXPECT_EQ(EncodeCompletedCommand(*rec).find("hunter2"), std::string::npos);
  EXPECT_EQ(rec->token_type, "");
}

// The record holds the address and organisation the command used, wherever
// they came from, not the flags' own values.
TEST(Telemetry, ReportsTheEffectiveSettings) {
  auto root = cli::Command::New({.use = "quillbeam"});
  auto* list = root->AddCommand(cli::Command::New({.use = "list"}));
  BuildConfig().version = "1.2.3";
  auto dir = base::TempDir::Create("qb-telemetry-settings");
  ASSERT_TRUE(dir.has_value());
  auto file = dir->path() / "config.toml";
  ASSERT_TRUE(base::WriteFileAtomic(file,
                                    "organization = \"file-org\"\n"
                                    "[control-plane]\napi = \"cp.file:1\"\n",
                                    0600)
                  .has_value());
  Settings& s = Settings::Global();
  s.Reset();
  s.BindEnv(kKeyOrganization);
  s.BindEnv(kKeyControlPlaneAPI);
  ASSERT_TRUE(s.ReadFile(file).has_value());
  unsetenv("DO_NOT_TRACK");
  auto rec = BuildRecord(list, std::chrono::milliseconds(1), base::Ok());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->cp_url, "cp.file:1");
  EXPECT_EQ(rec->organization_name, "file-org");
  setenv("QUILLBEAM_ORGANIZATION", "env-org", 1);
  setenv("QUILLBEAM_CONTROL_PLANE_API", "https://u:p@cp.env:2/x?t=1", 1);
  rec = BuildRecord(list, std::chrono::milliseconds(1), base::Ok());
  unsetenv("QUILLBEAM_ORGANIZATION");
  unsetenv("QUILLBEAM_CONTROL_PLANE_API");
  s.Reset();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->cp_url, "https://cp.env:2/x");
  EXPECT_EQ(rec->organization_name, "env-org");
}

// A fake analytics service on 127.0.0.1 keeping the batches it was sent.
class FakeAnalytics {
 public:
  FakeAnalytics() {
    server_.Post("/batch/", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(mu_);
      bodies_.push_back(base::Json::parse(req.body));
      res.set_content("{\"status\":1}", "application/json");
    });
    running_.emplace(server_);
  }
  std::string URL() const { return running_->url(); }
  std::vector<base::Json> Bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }

 private:
  httplib::Server server_;
  std::mutex mu_;
  std::vector<base::Json> bodies_;
  // Last, so the server stops before what its handlers use goes.
  std::optional<localserver::Running> running_;
};

TEST(Telemetry, FlushDeliversOneEventWithItsTags) {
  FakeAnalytics fake;
  BuildConfig().version = "1.2.3";
  BuildConfig().edition = "oss";
  DetectRunner() = [] { return std::optional<std::string>(); };
  std::string user = R"({"command":"attestation push","duration_ms":7,"success":false,)"
                     R"("error_kind":"other","cp_url":"cp:443","token_type":"AUTH_TYPE_USER",)"
                     R"("user_id":"u-1"})";
  Flush(user, *NewClient("phc_key", fake.URL()));
  auto bodies = fake.Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["api_key"], "phc_key");
  const base::Json& batch = bodies[0]["batch"];
  // A person on a developer machine: the alias comes first, when the
  // machine has an identifier.
  const base::Json& capture = batch.back();
  EXPECT_EQ(capture["event"], "command_executed");
  EXPECT_EQ(capture["distinct_id"], "u-1");
  const base::Json& p = capture["properties"];
  for (const char* k : {"os", "arch", "ci", "cli_version", "edition", "cp_url_hash",
                        "cp_installation_url", "quillbeam_source", "duration_ms", "success",
                        "error_kind", "token_type", "user_id", "command", "machine_id"})
    EXPECT_TRUE(p.contains(k)) << k;
  EXPECT_FALSE(p.contains("org_id"));
  EXPECT_EQ(p["ci"], "false");
  EXPECT_EQ(p["command"], "attestation push");
  EXPECT_EQ(p["cp_url_hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(p["$groups"]["cp_installation"], p["cp_url_hash"]);
  if (!p["machine_id"].get<std::string>().empty()) {
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0]["event"], "$create_alias");
    EXPECT_EQ(batch[0]["properties"]["alias"], p["machine_id"]);
  }

  // In CI no alias; a record with an unknown key sends nothing.
  DetectRunner() = [] { return std::optional<std::string>("GITHUB_ACTION"); };
  Flush(user, *NewClient("phc_key", fake.URL()));
  bodies = fake.Bodies();
  ASSERT_EQ(bodies.size(), 2u);
  ASSERT_EQ(bodies[1]["batch"].size(), 1u);
  EXPECT_EQ(bodies[1]["batch"][0]["properties"]["runner"], "GITHUB_ACTION");
  Flush(R"({"command":"x","surprise":true})", *NewClient("phc_key", fake.URL()));
  EXPECT_EQ(fake.Bodies().size(), 2u);
  DetectRunner() = nullptr;

  EXPECT_FALSE(NewClient("", fake.URL()));
  // Plain HTTP only reaches a loopback host.
  Tracker remote("k", "http://analytics.example");
  auto st = remote.TrackEvent("e", "d", base::Json::object());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("https"), std::string::npos);
}

}  // namespace
}  // namespace qb::frame::telemetry
