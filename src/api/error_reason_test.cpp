#include "api/error_reason.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"

namespace qb::api {
namespace {

using grpc::StatusCode;

base::Error Failed(StatusCode code, const std::string& reason) {
  return FromGrpcStatus(StatusWithReason(code, "denied", reason));
}

// Two layers of context, as the store and the action add them.
base::Error Wrapped(base::Error e) {
  return base::Wrap("running action", base::Wrapf(e, "failed to save state: {}"));
}

TEST(ErrorReason, Predicates) {
  using Pred = bool (*)(const base::Error&);
  struct Case {
    std::string name;
    Pred pred;
    base::Error err;
    bool want;
  } const kCases[] = {
      {"conflict aborted", IsAttestationStateErrorConflict,
       Failed(StatusCode::ABORTED, "ATTESTATION_STATE_ERROR_CONFLICT"), true},
      {"conflict already exists", IsAttestationStateErrorConflict,
       Failed(StatusCode::ALREADY_EXISTS, "ATTESTATION_STATE_ERROR_CONFLICT"), true},
      {"conflict wrapped", IsAttestationStateErrorConflict,
       Wrapped(Failed(StatusCode::ABORTED, "ATTESTATION_STATE_ERROR_CONFLICT")), true},
      {"conflict tagged", IsAttestationStateErrorConflict,
       base::Error::Tag(7, Failed(StatusCode::ABORTED, "ATTESTATION_STATE_ERROR_CONFLICT")), true},
      {"conflict precondition", IsAttestationStateErrorConflict,
       Failed(StatusCode::FAILED_PRECONDITION, "ATTESTATION_STATE_ERROR_CONFLICT"), false},
      {"aborted without detail", IsAttestationStateErrorConflict,
       FromGrpcStatus(grpc::Status(StatusCode::ABORTED, "x")), false},
      {"lower-case reason", IsAttestationStateErrorConflict,
       Failed(StatusCode::ABORTED, "attestation_state_error_conflict"), false},
      {"reason with space", IsAttestationStateErrorConflict,
       Failed(StatusCode::ABORTED, "ATTESTATION_STATE_ERROR_CONFLICT "), false},
      {"local failure", IsAttestationStateErrorConflict,
       base::Error::New("ATTESTATION_STATE_ERROR_CONFLICT"), false},
      {"not member", IsUserNotMemberOfOrgErrorNotInOrg,
       Failed(StatusCode::PERMISSION_DENIED, "USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG"), true},
      {"not member wrapped", IsUserNotMemberOfOrgErrorNotInOrg,
       Wrapped(Failed(StatusCode::PERMISSION_DENIED, "USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG")),
       true},
      {"not member 401", IsUserNotMemberOfOrgErrorNotInOrg,
       Failed(StatusCode::UNAUTHENTICATED, "USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG"), false},
      {"not member 500", IsUserNotMemberOfOrgErrorNotInOrg,
       Failed(StatusCode::INTERNAL, "USER_NOT_MEMBER_OF_ORG_ERROR_NOT_IN_ORG"), false},
      {"no membership", IsUserWithNoMembershipErrorNotInOrg,
       Failed(StatusCode::PERMISSION_DENIED, "USER_WITH_NO_MEMBERSHIP_ERROR_NOT_IN_ORG"), true},
      {"cas required", IsCasBackendErrorReasonRequired,
       Failed(StatusCode::PERMISSION_DENIED, "CAS_BACKEND_ERROR_REASON_REQUIRED"), true},
      {"cas required 500", IsCasBackendErrorReasonRequired,
       Failed(StatusCode::INTERNAL, "CAS_BACKEND_ERROR_REASON_REQUIRED"), false},
      {"cas invalid", IsCasBackendErrorReasonInvalid,
       Failed(StatusCode::PERMISSION_DENIED, "CAS_BACKEND_ERROR_REASON_INVALID"), true},
      {"cas invalid is not required", IsCasBackendErrorReasonRequired,
       Failed(StatusCode::PERMISSION_DENIED, "CAS_BACKEND_ERROR_REASON_INVALID"), false},
      {"reason record travels", IsCasBackendErrorReasonInvalid,
       base::Wrap("ctx", base::Error::WithPayload(
                             ErrorReason{403, "CAS_BACKEND_ERROR_REASON_INVALID", "m", {}}, "m")),
       true},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.pred(c.err), c.want) << c.name;

  base::Status ok;
  EXPECT_FALSE(IsAttestationStateErrorConflict(ok));
  EXPECT_FALSE(ErrorReasonOf(ok));
  base::Status failed = base::Fail(Failed(StatusCode::ABORTED, "ATTESTATION_STATE_ERROR_CONFLICT"));
  EXPECT_TRUE(IsAttestationStateErrorConflict(failed));
}

TEST(ErrorReason, Decoding) {
  auto bare = ErrorReasonOf(Failed(StatusCode::NOT_FOUND, "R"));
  EXPECT_EQ(bare.code, 404);
  EXPECT_EQ(bare.reason, "R");
  EXPECT_EQ(bare.message, "denied");

  auto wrapped = ErrorReasonOf(Wrapped(Failed(StatusCode::NOT_FOUND, "R")));
  EXPECT_EQ(wrapped.message,
            "running action: failed to save state: rpc error: code = NotFound desc = denied");

  auto local = ErrorReasonOf(base::Error::New("disk full"));
  EXPECT_EQ(local.code, 500);
  EXPECT_EQ(local.reason, "");
  EXPECT_EQ(local.message, "disk full");

  // Only the first ErrorInfo counts; other details are skipped over.
  google::rpc::Status details;
  details.set_code(10);
  google::rpc::Status unrelated;
  details.add_details()->PackFrom(unrelated);
  google::rpc::ErrorInfo first, second;
  first.set_reason("FIRST");
  (*first.mutable_metadata())["k"] = "v";
  second.set_reason("SECOND");
  details.add_details()->PackFrom(first);
  details.add_details()->PackFrom(second);
  auto multi = ErrorReasonOf(
      FromGrpcStatus(grpc::Status(StatusCode::ABORTED, "m", details.SerializeAsString())));
  EXPECT_EQ(multi.reason, "FIRST");
  EXPECT_EQ(multi.metadata.at("k"), "v");
  EXPECT_EQ(multi.code, 409);

  auto garbage = ErrorReasonOf(
      GrpcStatusError(GrpcStatus{.code = 10, .message = "m", .details = "\xff\xff not proto"}));
  EXPECT_EQ(garbage.reason, "");

  EXPECT_EQ(Failed(StatusCode::PERMISSION_DENIED, "R").Message(),
            "rpc error: code = PermissionDenied desc = denied");
}

TEST(ErrorReason, CodeTable) {
  struct Case {
    StatusCode code;
    int32_t http;
  } const kCases[] = {
      {StatusCode::OK, 200},
      {StatusCode::CANCELLED, 499},
      {StatusCode::UNKNOWN, 500},
      {StatusCode::INVALID_ARGUMENT, 400},
      {StatusCode::DEADLINE_EXCEEDED, 504},
      {StatusCode::NOT_FOUND, 404},
      {StatusCode::ALREADY_EXISTS, 409},
      {StatusCode::PERMISSION_DENIED, 403},
      {StatusCode::RESOURCE_EXHAUSTED, 429},
      {StatusCode::FAILED_PRECONDITION, 400},
      {StatusCode::ABORTED, 409},
      {StatusCode::OUT_OF_RANGE, 400},
      {StatusCode::UNIMPLEMENTED, 501},
      {StatusCode::INTERNAL, 500},
      {StatusCode::UNAVAILABLE, 503},
      {StatusCode::DATA_LOSS, 500},
      {StatusCode::UNAUTHENTICATED, 401},
      {static_cast<StatusCode>(20), 500},
  };
  for (const auto& c : kCases) EXPECT_EQ(HttpCodeOf(c.code), c.http) << static_cast<int>(c.code);
  EXPECT_EQ(GrpcCodeName(StatusCode::DEADLINE_EXCEEDED), "DeadlineExceeded");
  EXPECT_EQ(GrpcCodeName(static_cast<StatusCode>(20)), "Code(20)");
}

}  // namespace
}  // namespace qb::api
