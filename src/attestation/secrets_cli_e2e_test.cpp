// Secrets on the side roads, run as a person would run the commands: a
// coding session that fails its checks, a contract that asks for the
// pipeline's credentials, and peers (the control plane, the platform, a
// registry) whose refusals quote the request they were sent.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>
#include <vector>

#include "attestation/cli_test_fixture.h"
#include "base/base64.h"
#include "base/json.h"
#include "harness/command_line.h"
#include "localserver/running.h"

namespace qb::attestation {
namespace {

using cli_test::Outcome;

using harness::Has;

const std::string kGitHubToken = std::string("gh") + "p_" + "Zq8vT3nR6mK1pW4sY7bC0eF3hJ6aB3dE6gH9";

// A session as the trace writes it, with a token in its raw part and no
// start time: it fails the session's schema.
std::string BrokenSession() {
  return base::Json{
      {"quillbeam.material.evidence.id", "QUILLBEAM_AI_CODING_SESSION"},
      {"schema", "https://schemas.quillbeam.dev/aicodingsession/0.1/ai-coding-session.schema.json"},
      {"data",
       {{"schema_version", "v1"},
        {"agent", {{"name", "claude-code"}}},
        {"session", {{"id", "s-1"}}},
        {"raw_session",
         {{"main",
           base::Json::array({{{"type", "text"}, {"text", "export T=" + kGitHubToken}}})}}}}}}
      .dump();
}

class SecretsCLI : public cli_test::CLIFixture {};

TEST_F(SecretsCLI, ASessionThatFailsItsChecksIsNeverStoredAsAnotherKind) {
  ASSERT_EQ(Init().code, 0);
  const std::string session = WriteFile("session.json", BrokenSession());
  for (const std::vector<std::string>& kind :
       {std::vector<std::string>{}, {"--kind", "QUILLBEAM_AI_CODING_SESSION"}}) {
    std::vector<std::string> args = {"--value", session, "--name", "session"};
    args.insert(args.end(), kind.begin(), kind.end());
    Outcome r = Add(args);
    EXPECT_NE(r.code, 0) << r.err;
    EXPECT_TRUE(Has(r.err, "AI coding session validation failed")) << r.err;
    EXPECT_FALSE(Has(r.out + r.err, kGitHubToken));
  }
  EXPECT_TRUE(Status()["materials"].empty()) << Status().dump();
  EXPECT_TRUE(cas_->Writes().empty()) << "stored under another kind";
}

TEST_F(SecretsCLI, AContractCannotCollectThePipelinesCredentials) {
  const std::string password = "qb-planted-signing-password-77";
  const std::string request_token = "qb-planted-request-token-3c9a";
  const std::string contract = WriteFile("contract.json", R"({"schemaVersion": "v1",
    "envAllowList": ["QUILLBEAM_TOKEN", "QUILLBEAM_SIGNING_PASSWORD",
                     "ACTIONS_ID_TOKEN_REQUEST_TOKEN", "BUILD_FLAVOUR"]})");
  const std::vector<std::string> env = {"QUILLBEAM_SIGNING_PASSWORD=" + password,
                                        "ACTIONS_ID_TOKEN_REQUEST_TOKEN=" + request_token,
                                        "BUILD_FLAVOUR=release"};
  Outcome init = Init({"--contract", contract}, env);
  ASSERT_EQ(init.code, 0) << init.err;
  EXPECT_TRUE(Has(init.err, "envAllowList names secrets")) << init.err;

  Outcome table = Exec({"attestation", "status", "--local-state-path", state_}, env);
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_TRUE(Has(table.out, "Env Variables")) << table.out;
  // The table's row of a variable: its name, then its value.
  auto row = [&](const std::string& name) {
    size_t at = table.out.find(name + " ");
    if (at == std::string::npos) return std::string();
    return table.out.substr(at, table.out.find('\n', at) - at);
  };
  EXPECT_TRUE(Has(row("QUILLBEAM_SIGNING_PASSWORD"), "[REDACTED]")) << table.out;
  EXPECT_TRUE(Has(row("BUILD_FLAVOUR"), "release")) << table.out;
  const std::string state = ReadFile(state_);

  Outcome push = Exec({"attestation", "push", "--local-state-path", state_, "--key", Key()}, env);
  ASSERT_EQ(push.code, 0) << push.err;
  ASSERT_EQ(att_->Stored().size(), 1u);
  base::Json bundle = base::Json::parse(att_->Stored()[0].bundle);
  auto payload = base::Base64Decode(bundle["dsseEnvelope"]["payload"].get<std::string>());
  ASSERT_TRUE(payload);
  base::Json env_vars = base::Json::parse(*payload)["predicate"]["env"];
  EXPECT_EQ(env_vars["QUILLBEAM_TOKEN"], "[REDACTED]") << env_vars.dump();
  EXPECT_EQ(env_vars["ACTIONS_ID_TOKEN_REQUEST_TOKEN"], "[REDACTED]") << env_vars.dump();
  EXPECT_EQ(env_vars["BUILD_FLAVOUR"], "release") << env_vars.dump();

  const std::string seen =
      init.out + init.err + table.out + table.err + push.out + push.err + state + *payload;
  for (const std::string& secret : {password, request_token, token_}) {
    EXPECT_FALSE(Has(seen, secret)) << secret.substr(0, 12);
  }
}

// Peers (or proxies and firewalls before them) whose error texts quote the
// request's Authorization header: nothing the command sent is printed.
TEST_F(SecretsCLI, PeersQuotingTheRequestDoNotGetItPrinted) {
  // The control plane, in its gRPC status message.
  cp_->SetCallGate([](const fakecp::RecordedCall& call, std::string*) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "upstream refused: authorization: " + call.Header("authorization"));
  });
  Outcome grpc_run = Init({"--debug"});
  EXPECT_NE(grpc_run.code, 0);
  EXPECT_TRUE(Has(grpc_run.err, "authorization: Bearer [REDACTED]")) << grpc_run.err;
  EXPECT_FALSE(Has(grpc_run.out + grpc_run.err, token_.substr(token_.rfind('.') + 1)));
  cp_->SetCallGate(nullptr);

  // The platform, in a Connect error body.
  httplib::Server platform;
  platform.Post(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 403;
    res.set_content(
        base::Json{{"code", "permission_denied"},
                   {"message", "denied: Authorization: " + req.get_header_value("Authorization")}}
            .dump(),
        "application/json");
  });
  localserver::Running platform_running(platform);
  Outcome connect_run = Exec({"--platform", platform_running.url(), "product", "list", "--debug"});
  EXPECT_NE(connect_run.code, 0);
  EXPECT_TRUE(Has(connect_run.err, "Authorization: Bearer [REDACTED]")) << connect_run.err;
  EXPECT_FALSE(Has(connect_run.out + connect_run.err, token_.substr(token_.rfind('.') + 1)));

  // A registry, in its error list: the user name and password as sent, in
  // their Basic encoding.
  httplib::Server registry;
  auto answer = [](const httplib::Request& req, httplib::Response& res) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.empty()) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"registry\"");
      res.set_content(R"({"errors":[{"code":"UNAUTHORIZED","message":"log in"}]})",
                      "application/json");
      return;
    }
    res.status = 403;
    res.set_content(
        base::Json{{"errors", base::Json::array({{{"code", "DENIED"},
                                                  {"message", "denied: Authorization: " + auth}}})}}
            .dump(),
        "application/json");
  };
  registry.Get(".*", answer);
  // (a HEAD is answered by the GET route)
  localserver::Running registry_running(registry);
  const std::string host = "127.0.0.1:" + std::to_string(registry_running.port());
  const std::string password = "REGPW-3344";
  ASSERT_EQ(Init().code, 0);
  Outcome oci_run = Add({"--kind", "CONTAINER_IMAGE", "--name", "img", "--value", host + "/app:1",
                         "--registry-server", host, "--registry-username", "u",
                         "--registry-password", password, "--debug"});
  EXPECT_NE(oci_run.code, 0);
  EXPECT_TRUE(Has(oci_run.err, "Authorization: Basic [REDACTED]")) << oci_run.err;
  for (const std::string& secret : {password, base::Base64Encode("u:" + password)}) {
    EXPECT_FALSE(Has(oci_run.out + oci_run.err, secret)) << secret;
  }
}

}  // namespace
}  // namespace qb::attestation
