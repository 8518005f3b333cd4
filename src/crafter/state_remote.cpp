/*
 * Turns each store operation into one unary gRPC call keyed by the attestation identifier. Calls
 * check their arguments, build a fresh context, send the request and wrap a failure with the name
 * of the step. A store built over a connection takes contexts and error wording from it; otherwise
 * both are made here. The digest travels in the caller's state, not in the store: Read sets it,
 * Write sends it and may replace it.
 */
#include "crafter/state_remote.h"

#include <grpcpp/client_context.h>

#include "api/error_reason.h"

namespace qb::crafter {
namespace {

namespace cp = controlplane::v1;

// Runs before any request is built, so an empty key fails locally without a network call.
base::Status KeyRequired(std::string_view key) {
  if (key.empty()) return base::Fail("key cannot be empty");
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Remote>> Remote::New(std::shared_ptr<Client> client,
                                                  std::optional<base::Logger> logger) {
  if (!client) return base::Fail("client cannot be nil");
  return std::unique_ptr<Remote>(
      new Remote(std::move(client), nullptr, logger.value_or(base::Logger())));
}

// Keeps the connection beside the stub: a non-null conn_ is what makes NewContext and CallError go
// through it.
base::Result<std::unique_ptr<Remote>> Remote::New(std::shared_ptr<const api::CallChannel> conn,
                                                  std::optional<base::Logger> logger) {
  if (!conn || !conn->Channel()) return base::Fail("client cannot be nil");
  std::shared_ptr<Client> stub = cp::AttestationStateService::NewStub(conn->Channel());
  return std::unique_ptr<Remote>(
      new Remote(std::move(stub), std::move(conn), logger.value_or(base::Logger())));
}

base::Result<std::unique_ptr<Remote>> Remote::New(std::shared_ptr<grpc::ChannelInterface> channel,
                                                  std::optional<base::Logger> logger) {
  if (!channel) return base::Fail("client cannot be nil");
  std::shared_ptr<Client> stub = cp::AttestationStateService::NewStub(channel);
  // Delegates to the overload for a ready client, which leaves conn_ null.
  return New(std::move(stub), std::move(logger));
}

// A gRPC client context serves one call and cannot be reused, so each operation asks for its own.
base::Result<std::unique_ptr<grpc::ClientContext>> Remote::NewContext(Deadline deadline) const {
  api::CallContext cctx;
  // With kNoDeadline the field stays unset and no deadline reaches the context, so the call may
  // wait without limit.
  if (deadline != kNoDeadline) cctx.deadline = deadline;
  if (conn_) return conn_->NewContext(cctx);
  auto ctx = std::make_unique<grpc::ClientContext>();
  if (cctx.deadline) ctx->set_deadline(*cctx.deadline);
  return ctx;
}

base::Error Remote::CallError(const grpc::Status& status) const {
  return conn_ ? conn_->CallError(status) : api::FromGrpcStatus(status);
}

std::string Remote::Info(Deadline, std::string_view key) const {
  return "remote://" + std::string(key);
}

base::Result<bool> Remote::Initialized(Deadline deadline, std::string_view key) {
  TRY(KeyRequired(key));
  auto ctx = NewContext(deadline);
  if (!ctx) return base::Fail(base::Wrap("failed to check state", ctx.error()));
  cp::AttestationStateServiceInitializedRequest req;
  req.set_workflow_run_id(std::string(key));
  cp::AttestationStateServiceInitializedResponse resp;
  grpc::Status st = client_->Initialized(ctx->get(), req, &resp);
  if (!st.ok()) return base::Fail(base::Wrap("failed to check state", CallError(st)));
  // An answer without a result counts as not initialized, not as an error.
  return resp.has_result() && resp.result().initialized();
}

// The state is changed only after the call has succeeded; on a failure the caller keeps its
// previous state and digest.
base::Status Remote::Read(Deadline deadline, std::string_view key, VersionedCraftingState* state) {
  if (state == nullptr) return base::Fail("state cannot be nil");
  TRY(KeyRequired(key));
  auto ctx = NewContext(deadline);
  if (!ctx) return base::Fail(base::Wrap("failed to read state", ctx.error()));
  cp::AttestationStateServiceReadRequest req;
  req.set_workflow_run_id(std::string(key));
  cp::AttestationStateServiceReadResponse resp;
  grpc::Status st = client_->Read(ctx->get(), req, &resp);
  if (!st.ok()) return base::Fail(base::Wrap("failed to read state", CallError(st)));
  if (resp.result().has_attestation_state()) {
    state->crafting_state = std::move(*resp.mutable_result()->mutable_attestation_state());
  } else {
    // Clears what the caller had, so an old state is not paired with the new digest.
    state->crafting_state.reset();
  }
  state->update_check_sum = resp.result().digest();
  logger_.Debug("Read state from remote", {{"key", key}, {"baseDigest", state->update_check_sum}});
  return base::Ok();
}

base::Status Remote::Reset(Deadline deadline, std::string_view key) {
  TRY(KeyRequired(key));
  auto ctx = NewContext(deadline);
  if (!ctx) return base::Fail(base::Wrap("failed to reset state", ctx.error()));
  cp::AttestationStateServiceResetRequest req;
  req.set_workflow_run_id(std::string(key));
  cp::AttestationStateServiceResetResponse resp;
  grpc::Status st = client_->Reset(ctx->get(), req, &resp);
  if (!st.ok()) return base::Fail(base::Wrap("failed to reset state", CallError(st)));
  return base::Ok();
}

base::Status Remote::Write(Deadline deadline, std::string_view key, VersionedCraftingState* state) {
  // Must come before the debug line below, which reads the digest through this pointer.
  if (state == nullptr) return base::Fail("state cannot be nil");
  TRY(KeyRequired(key));
  logger_.Debug("Writing state to remote", {{"key", key}, {"baseDigest", state->update_check_sum}});
  auto ctx = NewContext(deadline);
  if (!ctx) return base::Fail(base::Wrap("failed to save state", ctx.error()));
  cp::AttestationStateServiceSaveRequest req;
  req.set_workflow_run_id(std::string(key));
  // An absent state leaves the request field unset, which differs from sending an empty message.
  if (state->crafting_state) *req.mutable_attestation_state() = *state->crafting_state;
  req.set_base_digest(state->update_check_sum);
  cp::AttestationStateServiceSaveResponse resp;
  grpc::Status st = client_->Save(ctx->get(), req, &resp);
  if (!st.ok()) return base::Fail(base::Wrap("failed to save state", CallError(st)));
  // With base "d1", an answer of "d2" makes the next save from this state send "d2", while an
  // empty answer keeps "d1". A failed save returns earlier and leaves the base as it was, so a
  // retry after a conflict needs a fresh Read first.
  if (!resp.digest().empty()) state->update_check_sum = resp.digest();
  return base::Ok();
}

}  // namespace qb::crafter
