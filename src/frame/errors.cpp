#include "frame/errors.h"

#include <execinfo.h>

#include <atomic>
#include <map>

#include "base/gotext.h"
#include "base/rpc_status.h"
#include "frame/root.h"
#include "frame/token.h"

namespace qb::frame {

base::Error GracefulErr(base::Error cause) {
  return base::Error::Tag(GracefulError{}, std::move(cause));
}

base::Error GateErr(std::string policy_name) {
  std::string text =
      "the policy " + base::Quote(policy_name) + " is configured as a gate and has violations";
  return base::Error::WithPayload(GateError{std::move(policy_name)}, std::move(text));
}

base::Error SubprocessExitErr(std::string command, int exit_code) {
  std::string text = command + " exited with status " + std::to_string(exit_code);
  return base::Error::WithPayload(SubprocessExitError{std::move(command), exit_code},
                                  std::move(text));
}

base::Error RepositoryOrganizationErr(std::string organization, std::string path,
                                      base::Error cause) {
  std::string text = "organization " + base::Quote(organization) + " from " + path +
                     " does not exist or you are not part of it; update the file or run "
                     "\"quillbeam auth login\"";
  return base::Error::WithPayload(
      RepositoryOrganizationError{std::move(organization), std::move(path)}, std::move(text),
      std::move(cause));
}

base::Error SettingsFileErr(base::Error cause) {
  return base::Error::Tag(SettingsFileError{}, std::move(cause));
}

base::Error WithStack(base::Error err) {
  if (err.As<StackTrace>()) return err;
  void* frames[34];
  int n = backtrace(frames, 34);
  // Leave out this function and its caller's wrapper frame.
  int skip = n > 1 ? 1 : 0;
  StackTrace st;
  for (int i = skip; i < n && st.frames.size() < 32; ++i) st.frames.push_back(frames[i]);
  return base::Error::Tag(std::move(st), std::move(err));
}

namespace {
std::atomic<bool> g_graceful_exit{false};
}

void SetGracefulExit(bool on) { g_graceful_exit = on; }
bool GracefulExitEnabled() { return g_graceful_exit; }

namespace {

// Whether the command runs with an API token: logging in again would not
// change which token it sends.
bool APITokenInUse() {
  const ActionsOpts* opts = GlobalActionOpts();
  std::string raw = opts ? opts->auth_token_raw : "";
  if (raw.empty()) return false;
  auto parsed = ParseToken(raw);
  return parsed && *parsed &&
         (*parsed)->token_type == ::attestation::v1::Attestation_Auth_AuthType_AUTH_TYPE_API_TOKEN;
}

}  // namespace

std::pair<std::string, bool> AuthErrorMessage(const base::Error& err) {
  const base::RpcStatus* st = base::RpcStatusOf(err);
  if (!st || st->code != 16) return {"", false};
  if (APITokenInUse()) {
    static const std::map<std::string, std::string> kAPITokenTexts = {
        {"JWT token has expired",
         "your API token has expired: pass a valid one with --token or QUILLBEAM_TOKEN"},
        {"Token is invalid",
         "your API token is invalid or has been revoked: pass a valid one with --token or "
         "QUILLBEAM_TOKEN"},
        {"Fail to parse JWT token ",
         "failed to parse the API token: pass a valid one with --token or QUILLBEAM_TOKEN"},
    };
    if (auto it = kAPITokenTexts.find(st->message); it != kAPITokenTexts.end())
      return {it->second, true};
    return {"authentication error: " + st->message, true};
  }
  static const std::map<std::string, std::string> kTexts = {
      {"JWT token has expired",
       "your authentication token has expired, please run \"quillbeam auth login\" again"},
      {"Token is invalid",
       "your authentication token is invalid, please run \"quillbeam auth login\" again"},
      {"Fail to parse JWT token ",
       "failed to parse authentication token, please run \"quillbeam auth login\" again"},
      {"JWT token is missing", "authentication required, please run \"quillbeam auth login\""},
  };
  if (auto it = kTexts.find(st->message); it != kTexts.end()) return {it->second, true};
  return {"authentication error: " + st->message, true};
}

std::string BaseErrorMessage(const base::Error& err) {
  const base::RpcStatus* connect = nullptr;
  const base::RpcStatus* grpc = nullptr;
  err.Walk([&](const base::Error& e) {
    if (auto* s = e.Payload<base::RpcStatus>()) {
      if (s->protocol == base::RpcProtocol::kConnect) {
        if (!connect) connect = s;
      } else if (!grpc) {
        grpc = s;
      }
    }
    return false;
  });
  if (connect) return connect->message;
  if (grpc) {
    switch (grpc->code) {
      case 3:  // InvalidArgument
      case 5:  // NotFound
      case 6:  // AlreadyExists
      case 7:  // PermissionDenied
        return grpc->message;
    }
    // The status failure itself reads as its own message; wrapped in
    // anything (the connection's stack marker included), as the whole text.
    if (err.Payload<base::RpcStatus>() == grpc) return grpc->message;
    return err.Message();
  }
  return err.Message();
}

}  // namespace qb::frame
