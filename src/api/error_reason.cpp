/*
 * Carries a machine-readable reason through gRPC errors and reads it back. StatusWithReason packs
 * the reason and metadata as an ErrorInfo into the status details, FromGrpcStatus keeps those
 * bytes in an error payload, and ErrorReasonOf unpacks them from the first gRPC status its walk
 * meets, turning the gRPC code into an HTTP one. The predicates at the end compare that result
 * with values of the reason enums, so the codes declared there are matched against HTTP codes, not
 * gRPC ones.
 */
#include "api/error_reason.h"

#include <google/protobuf/descriptor.h>
#include <grpcpp/support/status.h>

#include <fmt/format.h>

#include "controlplane/v1/attestation_state.pb.h"
#include "controlplane/v1/cas_backends.pb.h"
#include "controlplane/v1/response_messages.pb.h"
#include "errors/errors.pb.h"
#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace qb::api {
namespace {

// The reason text and code of one value of a reason enum: its name, and its
// own code option or else the enum's default code.
//
// Most failures carry no reason at all (a bad flag, a missing file): those
// are told apart before the enum's descriptor is looked at, which builds
// its file, and the files it imports, in the generated pool.
template <class E>
bool MatchesReason(const base::Error& err, E value) {
  ErrorReason r = ErrorReasonOf(err);
  if (r.reason.empty()) return false;
  const auto* v = google::protobuf::GetEnumDescriptor<E>()->FindValueByNumber(value);
  if (v == nullptr) return false;
  int32_t code = v->options().HasExtension(errors::code)
                     ? v->options().GetExtension(errors::code)
                     : v->type()->options().GetExtension(errors::default_code);
  // The code must match too: the same reason name sent with a different code is no match.
  return r.reason == v->name() && r.code == code;
}

}  // namespace

std::string GrpcCodeName(grpc::StatusCode code) {
  static const char* const kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int n = static_cast<int>(code);
  // The array index is the gRPC number, so the order of the names matters: 5 gives "NotFound",
  // while 17, past the end, gives "Code(17)".
  if (n >= 0 && n < static_cast<int>(std::size(kNames))) return kNames[n];
  return fmt::format("Code({})", n);
}

base::Error GrpcStatusError(GrpcStatus status) {
  // Overwrites whatever protocol the caller set, since ErrorReasonOf skips payloads marked with
  // another protocol.
  status.protocol = base::RpcProtocol::kGrpc;
  return base::RpcStatusError(std::move(status));
}

base::Error FromGrpcStatus(const grpc::Status& status) {
  return GrpcStatusError(GrpcStatus{.protocol = base::RpcProtocol::kGrpc,
                                    .code = static_cast<int>(status.error_code()),
                                    .message = status.error_message(),
                                    .details = status.error_details()});
}

grpc::Status StatusWithReason(grpc::StatusCode code, const std::string& message,
                              const std::string& reason,
                              const std::map<std::string, std::string>& metadata) {
  google::rpc::ErrorInfo info;
  info.set_reason(reason);
  for (const auto& [k, v] : metadata) (*info.mutable_metadata())[k] = v;
  google::rpc::Status details;
  // Code and message appear both in the details and in the outer status; ErrorReasonOf reads them
  // from the outer one and takes only the ErrorInfo from here.
  details.set_code(static_cast<int32_t>(code));
  details.set_message(message);
  // PackFrom wraps the ErrorInfo in an Any with its type name, which is how ErrorReasonOf tells it
  // from other details.
  details.add_details()->PackFrom(info);
  return grpc::Status(code, message, details.SerializeAsString());
}

// Several gRPC codes share an HTTP code, so this cannot be reversed: INVALID_ARGUMENT,
// FAILED_PRECONDITION and OUT_OF_RANGE all give 400, ALREADY_EXISTS and ABORTED both give 409.
int32_t HttpCodeOf(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return 200;
    case grpc::StatusCode::CANCELLED:
      return 499;
    case grpc::StatusCode::UNKNOWN:
      return 500;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return 400;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return 504;
    case grpc::StatusCode::NOT_FOUND:
      return 404;
    case grpc::StatusCode::ALREADY_EXISTS:
      return 409;
    case grpc::StatusCode::PERMISSION_DENIED:
      return 403;
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return 429;
    case grpc::StatusCode::FAILED_PRECONDITION:
      return 400;
    case grpc::StatusCode::ABORTED:
      return 409;
    case grpc::StatusCode::OUT_OF_RANGE:
      return 400;
    case grpc::StatusCode::UNIMPLEMENTED:
      return 501;
    case grpc::StatusCode::INTERNAL:
      return 500;
    case grpc::StatusCode::UNAVAILABLE:
      return 503;
    case grpc::StatusCode::DATA_LOSS:
      return 500;
    case grpc::StatusCode::UNAUTHENTICATED:
      return 401;
    default:
      return 500;
  }
}

ErrorReason ErrorReasonOf(const base::Error& err) {
  // An ErrorReason already held by the error is used as is, without looking for a gRPC status.
  if (const auto* r = base::As<ErrorReason>(err)) return *r;
  ErrorReason out;
  const GrpcStatus* st = nullptr;
  bool top = false;
  err.Walk([&](const base::Error& e) {
    const auto* s = e.Payload<GrpcStatus>();
    if (s && s->protocol == base::RpcProtocol::kGrpc) {
      st = s;
      top = &e == &err;
      return true;
    }
    return false;
  });
  if (st == nullptr) {
    // No gRPC status: the reason stays empty, which MatchesReason treats as no match.
    out.code = 500;
    out.message = err.Message();
    return out;
  }
  // Codes outside the gRPC range cannot become the enum; they map to 500 too.
  out.code = st->code >= 0 && st->code <= grpc::StatusCode::UNAUTHENTICATED
                 ? HttpCodeOf(static_cast<grpc::StatusCode>(st->code))
                 : 500;
  // A wrapped status gives the whole error text, so context added around it is kept; an outermost
  // one gives just the status message.
  out.message = top ? st->message : err.Message();
  google::rpc::Status details;
  // Details that are empty or do not parse leave the reason empty; code and message still hold.
  if (!st->details.empty() && details.ParseFromString(st->details)) {
    for (const auto& any : details.details()) {
      google::rpc::ErrorInfo info;
      if (any.Is<google::rpc::ErrorInfo>() && any.UnpackTo(&info)) {
        out.reason = info.reason();
        out.metadata.insert(info.metadata().begin(), info.metadata().end());
        // Only the first ErrorInfo counts.
        break;
      }
    }
  }
  return out;
}

bool HasReason(const base::Error& err, const std::string& reason, int32_t code) {
  ErrorReason r = ErrorReasonOf(err);
  // `code` is the HTTP form: an ALREADY_EXISTS status compares as 409, not 6.
  return r.reason == reason && r.code == code;
}

bool IsAttestationStateErrorConflict(const base::Error& err) {
  return MatchesReason(err, controlplane::v1::ATTESTATION_STATE_ERROR_CONFLICT);
}
bool IsCasBackendErrorReasonRequired(const base::Error& err) {
  return MatchesReason(err, controlplane::v1::CAS_BACKEND_ERROR_REASON_REQUIRED);
}
bool IsCasBackendErrorReasonInvalid(const base::Error& err) {
  return MatchesReason(err, controlplane::v1::CAS_BACKEND_ERROR_REASON_INVALID);
}
bool IsUserWithNoMembershipErrorNotInOrg(const base::Error& err) {
  return MatchesReason(err, controlplane::v1::USER_WITH_NO_MEMBERSHIP_ERROR_NOT_IN_ORG);
}
bool IsUserNotMemberOfOrgErrorNotInOrg(const base::Error& err) {
  return MatchesReason(err, controlplane::v1::USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG);
}

}  // namespace qb::api
