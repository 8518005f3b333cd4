#include "app/exit_codes.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "api/error_reason.h"
#include "base/rpc_status.h"
#include "fakecp/fakecp.h"
#include "frame/errors.h"
#include "frame/root.h"

namespace qb::app {
namespace {

base::Error Status(grpc::StatusCode code, const std::string& msg, const std::string& reason = "") {
  if (reason.empty()) return api::FromGrpcStatus(grpc::Status(code, msg));
  return api::FromGrpcStatus(api::StatusWithReason(code, msg, reason));
}

TEST(ErrorInfo, MessagesAndExitCodes) {
  using grpc::StatusCode;
  const std::string login = "\"quillbeam auth login\"";
  struct Case {
    const char* name;
    base::Error err;
    bool graceful_exit;
    std::string message;
    int code;
  } cases[] = {
      {"expired", Status(StatusCode::UNAUTHENTICATED, "JWT token has expired"), false,
       "your authentication token has expired, please run " + login + " again", 1},
      {"invalid", base::Wrap("listing", Status(StatusCode::UNAUTHENTICATED, "Token is invalid")),
       false, "listing: your authentication token is invalid, please run " + login + " again", 1},
      {"the command's own step kept",
       base::Wrap(
           "attestation failed (--require-trace is enabled)",
           base::Wrap("attestation init",
                      frame::WithStack(Status(StatusCode::UNAUTHENTICATED, "Token is invalid")))),
       false,
       "attestation failed (--require-trace is enabled): attestation init: your authentication "
       "token is invalid, please run " +
           login + " again",
       1},
      {"the command's own tip kept",
       base::Error::WithCause(
           "your authentication token is invalid, please run " + login +
               " again\nTip: run \"quillbeam trace init --local\" to configure it in local mode",
           Status(StatusCode::UNAUTHENTICATED, "Token is invalid")),
       false,
       "your authentication token is invalid, please run " + login +
           " again\nTip: run \"quillbeam trace init --local\" to configure it in local mode",
       1},
      {"parse with blank", Status(StatusCode::UNAUTHENTICATED, "Fail to parse JWT token "), false,
       "failed to parse authentication token, please run " + login + " again", 1},
      {"parse without blank", Status(StatusCode::UNAUTHENTICATED, "Fail to parse JWT token"), false,
       "authentication error: Fail to parse JWT token", 1},
      {"missing", Status(StatusCode::UNAUTHENTICATED, "JWT token is missing"), false,
       "authentication required, please run " + login, 1},
      {"connect unauthenticated",
       base::Wrap("x", base::RpcStatusError({.protocol = base::RpcProtocol::kConnect,
                                             .code = 16,
                                             .message = "JWT token has expired"})),
       false, "x: your authentication token has expired, please run " + login + " again", 1},
      {"cas required",
       Status(StatusCode::PERMISSION_DENIED, "no", "CAS_BACKEND_ERROR_REASON_REQUIRED"), false,
       "you need to enable a CAS backend first. Refer to `quillbeam cas-backend` command or "
       "contact your administrator.",
       1},
      {"cas invalid",
       base::Wrap("ctx",
                  Status(StatusCode::PERMISSION_DENIED, "no", "CAS_BACKEND_ERROR_REASON_INVALID")),
       false,
       "the CAS backend you provided is invalid. Refer to `quillbeam cas-backend update` command "
       "or contact your administrator.",
       1},
      {"not member",
       Status(StatusCode::PERMISSION_DENIED, "no", "USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG"),
       false,
       "the organization you are trying to access does not exist or you are not part of it, "
       "please run " +
           login,
       1},
      {"no membership",
       Status(StatusCode::PERMISSION_DENIED, "no", "USER_WITH_NO_MEMBERSHIP_ERROR_NOT_IN_ORG"),
       false,
       "you are not part of any organization, please run \"quillbeam organization create --name "
       "ORG_NAME\" to create one",
       1},
      {"repository organization",
       frame::RepositoryOrganizationErr(
           "acme", "/r/.quillbeam.yml",
           Status(StatusCode::PERMISSION_DENIED, "no", "USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG")),
       false,
       "organization \"acme\" from /r/.quillbeam.yml does not exist or you are not part of it; "
       "update the file or run " +
           login,
       1},
      {"graceful on", frame::GracefulErr(base::Error::New("push failed")), true, "push failed", 0},
      {"graceful off", frame::GracefulErr(base::Error::New("push failed")), false, "push failed",
       1},
      {"gate", base::Wrap("push", frame::GateErr("p")), false,
       "push: the policy \"p\" is configured as a gate and has violations", 4},
      {"subprocess", base::Wrap("trace", frame::SubprocessExitErr("claude", 3)), false,
       "claude exited with status 3", 3},
      {"not found keeps own message",
       base::Wrap("getting workflow", frame::WithStack(Status(StatusCode::NOT_FOUND, "nope"))),
       false, "nope", 1},
      {"unavailable shows whole text",
       base::Wrap("getting workflow", frame::WithStack(Status(StatusCode::UNAVAILABLE, "down"))),
       false, "getting workflow: rpc error: code = Unavailable desc = down", 1},
      {"plain", base::Error::New("boom"), false, "boom", 1},
  };
  std::vector<std::string> lines;
  base::Logger log([&](base::Level, std::string_view l) { lines.emplace_back(l); }, false,
                   base::Level::kDebug);
  for (const auto& c : cases) {
    frame::SetGracefulExit(c.graceful_exit);
    ErrorOutcome o = ErrorInfo(c.err, log);
    EXPECT_EQ(o.message, c.message) << c.name;
    EXPECT_EQ(o.exit_code, c.code) << c.name;
  }
  frame::SetGracefulExit(false);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DBG GracefulErrorExit enabled (exitCode 0). If you want to disable it set "
                      "--graceful-exit=false"),
            lines.end());
}

TEST(ErrorInfo, RejectedAPITokenIsNotToldToLogIn) {
  auto opts = std::make_unique<frame::ActionsOpts>();
  opts->auth_token_raw = fakecp::MintAPIToken("t-1", "org-1", "acme", "ci");
  frame::SetGlobalActionOpts(std::move(opts));
  struct Case {
    const char* server;
    std::string message;
  } cases[] = {
      {"Token is invalid",
       "your API token is invalid or has been revoked: pass a valid one with --token or "
       "QUILLBEAM_TOKEN"},
      {"JWT token has expired",
       "your API token has expired: pass a valid one with --token or QUILLBEAM_TOKEN"},
  };
  base::Logger log;
  for (const auto& c : cases) {
    ErrorOutcome o = ErrorInfo(Status(grpc::StatusCode::UNAUTHENTICATED, c.server), log);
    EXPECT_EQ(o.message, c.message) << c.server;
    EXPECT_EQ(o.message.find("auth login"), std::string::npos) << c.server;
  }
  frame::SetGlobalActionOpts(nullptr);
}

}  // namespace
}  // namespace qb::app
