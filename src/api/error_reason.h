// Typed control-plane failures: the gRPC status a failed call carries, its
// decoded form (`ErrorReason`: HTTP-like code, reason, message, metadata),
// and the predicates that test a failure for one reason of the API.
//
// The connection attaches the status of every failed call:
//
//   if (!status.ok()) return base::Fail(qb::api::FromGrpcStatus(status));
//
// and callers test it through any wrapping:
//
//   if (qb::api::IsAttestationStateErrorConflict(err)) retry();
//   if (qb::api::ErrorReasonOf(err).code == 404) ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <grpcpp/support/status_code_enum.h>

#include "base/error.h"
#include "base/rpc_status.h"

namespace grpc {
class Status;
}  // namespace grpc

namespace qb::api {

// The payload of a failed call is base::RpcStatus (protocol gRPC): code,
// the peer's message and the serialized google.rpc.Status of its details
// (empty when it sent none). The Connect clients attach the same payload
// with protocol Connect, so the frame maps both one way.
using GrpcStatus = base::RpcStatus;

// "OK", "Canceled", ... "Unauthenticated"; "Code(N)" for other numbers.
std::string GrpcCodeName(grpc::StatusCode code);

// An error carrying `status`, with the text "rpc error: code = <Name> desc = <message>".
base::Error GrpcStatusError(GrpcStatus status);

// The same from a status of the gRPC runtime. Call only for a failed status.
base::Error FromGrpcStatus(const grpc::Status& status);

// A status whose details hold one google.rpc.ErrorInfo with `reason`, as the
// control plane sends typed failures (used by fake servers in tests, too).
grpc::Status StatusWithReason(grpc::StatusCode code, const std::string& message,
                              const std::string& reason,
                              const std::map<std::string, std::string>& metadata = {});

// The HTTP-like code of a gRPC status code (NotFound 404, Aborted 409, ...).
int32_t HttpCodeOf(grpc::StatusCode code);

// The decoded form of any failure. It may itself travel as a failure's
// payload, and then ErrorReasonOf returns it unchanged.
struct ErrorReason {
  int32_t code = 0;
  std::string reason;
  std::string message;
  std::map<std::string, std::string> metadata;
};

// Decodes `err`, looking through wrapping: an ErrorReason payload as it is;
// else a GrpcStatus payload (code by HttpCodeOf, reason and metadata of the
// first ErrorInfo detail, message the status message, or the whole text
// when the status sits below wrapping layers); else code 500 with the
// failure's text as message.
ErrorReason ErrorReasonOf(const base::Error& err);

// No record for a success.
template <class T>
std::optional<ErrorReason> ErrorReasonOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return ErrorReasonOf(r.error());
}

// True when ErrorReasonOf(err) has exactly this reason and code.
bool HasReason(const base::Error& err, const std::string& reason, int32_t code);

// The reason predicates of the API: reason name and its code from the schema.
bool IsAttestationStateErrorConflict(const base::Error& err);
bool IsCasBackendErrorReasonRequired(const base::Error& err);
bool IsCasBackendErrorReasonInvalid(const base::Error& err);
bool IsUserWithNoMembershipErrorNotInOrg(const base::Error& err);
bool IsUserNotMemberOfOrgErrorNotInOrg(const base::Error& err);

// The same for a result; a success matches none.
template <class T>
bool IsAttestationStateErrorConflict(const base::Result<T>& r) {
  return !r && IsAttestationStateErrorConflict(r.error());
}
template <class T>
bool IsCasBackendErrorReasonRequired(const base::Result<T>& r) {
  return !r && IsCasBackendErrorReasonRequired(r.error());
}
template <class T>
bool IsCasBackendErrorReasonInvalid(const base::Result<T>& r) {
  return !r && IsCasBackendErrorReasonInvalid(r.error());
}
template <class T>
bool IsUserWithNoMembershipErrorNotInOrg(const base::Result<T>& r) {
  return !r && IsUserWithNoMembershipErrorNotInOrg(r.error());
}
template <class T>
bool IsUserNotMemberOfOrgErrorNotInOrg(const base::Result<T>& r) {
  return !r && IsUserNotMemberOfOrgErrorNotInOrg(r.error());
}

}  // namespace qb::api
