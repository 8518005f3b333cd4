#include "base/rpc_status.h"

namespace base {

std::string RpcCodeName(int code) {
  static const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code <= 16) return kNames[code];
  return "Code(" + std::to_string(code) + ")";
}

std::string ConnectCodeName(int code) {
  static const char* kNames[] = {"ok",
                                 "canceled",
                                 "unknown",
                                 "invalid_argument",
                                 "deadline_exceeded",
                                 "not_found",
                                 "already_exists",
                                 "permission_denied",
                                 "resource_exhausted",
                                 "failed_precondition",
                                 "aborted",
                                 "out_of_range",
                                 "unimplemented",
                                 "internal",
                                 "unavailable",
                                 "data_loss",
                                 "unauthenticated"};
  if (code >= 0 && code <= 16) return kNames[code];
  return "code_" + std::to_string(code);
}

std::string RpcStatus::Text() const {
  if (protocol == RpcProtocol::kConnect) {
    if (message.empty()) return ConnectCodeName(code);
    return ConnectCodeName(code) + ": " + message;
  }
  return "rpc error: code = " + RpcCodeName(code) + " desc = " + message;
}

Error RpcStatusError(RpcStatus status) {
  std::string text = status.Text();
  return Error::WithPayload(std::move(status), std::move(text));
}

}  // namespace base
