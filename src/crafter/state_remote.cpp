#include "crafter/state_remote.h"

#include <grpcpp/client_context.h>

#include "api/error_reason.h"

namespace qb::crafter {
namespace {

namespace cp = controlplane::v1;

void ApplyDeadline(grpc::ClientContext& ctx, Deadline deadline) {
  if (deadline != kNoDeadline) ctx.set_deadline(deadline);
}

base::Status KeyRequired(std::string_view key) {
  if (key.empty()) return base::Fail("key cannot be empty");
  return base::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Remote>> Remote::New(std::shared_ptr<Client> client,
                                                  std::optional<base::Logger> logger) {
  if (!client) return base::Fail("client cannot be nil");
  return std::unique_ptr<Remote>(new Remote(std::move(client), logger.value_or(base::Logger())));
}

base::Result<std::unique_ptr<Remote>> Remote::New(std::shared_ptr<grpc::ChannelInterface> channel,
                                                  std::optional<base::Logger> logger) {
  if (!channel) return base::Fail("client cannot be nil");
  std::shared_ptr<Client> stub = cp::AttestationStateService::NewStub(channel);
  return New(std::move(stub), std::move(logger));
}

std::string Remote::Info(Deadline, std::string_view key) const {
  return "remote://" + std::string(key);
}

base::Result<bool> Remote::Initialized(Deadline deadline, std::string_view key) {
  TRY(KeyRequired(key));
  grpc::ClientContext ctx;
  ApplyDeadline(ctx, deadline);
  cp::AttestationStateServiceInitializedRequest req;
  req.set_workflow_run_id(std::string(key));
  cp::AttestationStateServiceInitializedResponse resp;
  grpc::Status st = client_->Initialized(&ctx, req, &resp);
  if (!st.ok()) return base::Fail(base::Wrap("failed to check state", api::FromGrpcStatus(st)));
  return resp.has_result() && resp.result().initialized();
}

base::Status Remote::Read(Deadline deadline, std::string_view key, VersionedCraftingState* state) {
  if (state == nullptr) return base::Fail("state cannot be nil");
  TRY(KeyRequired(key));
  grpc::ClientContext ctx;
  ApplyDeadline(ctx, deadline);
  cp::AttestationStateServiceReadRequest req;
  req.set_workflow_run_id(std::string(key));
  cp::AttestationStateServiceReadResponse resp;
  grpc::Status st = client_->Read(&ctx, req, &resp);
  if (!st.ok()) return base::Fail(base::Wrap("failed to read state", api::FromGrpcStatus(st)));
  if (resp.result().has_attestation_state()) {
    state->crafting_state = std::move(*resp.mutable_result()->mutable_attestation_state());
  } else {
    state->crafting_state.reset();
  }
  state->update_check_sum = resp.result().digest();
  logger_.Debug("Read state from remote", {{"key", key}, {"baseDigest", state->update_check_sum}});
  return base::Ok();
}

base::Status Remote::Reset(Deadline deadline, std::string_view key) {
  TRY(KeyRequired(key));
  grpc::ClientContext ctx;
  ApplyDeadline(ctx, deadline);
  cp::AttestationStateServiceResetRequest req;
  req.set_workflow_run_id(std::string(key));
  cp::AttestationStateServiceResetResponse resp;
  grpc::Status st = client_->Reset(&ctx, req, &resp);
  if (!st.ok()) return base::Fail(base::Wrap("failed to reset state", api::FromGrpcStatus(st)));
  return base::Ok();
}

base::Status Remote::Write(Deadline deadline, std::string_view key, VersionedCraftingState* state) {
  if (state == nullptr) return base::Fail("state cannot be nil");
  TRY(KeyRequired(key));
  logger_.Debug("Writing state to remote", {{"key", key}, {"baseDigest", state->update_check_sum}});
  grpc::ClientContext ctx;
  ApplyDeadline(ctx, deadline);
  cp::AttestationStateServiceSaveRequest req;
  req.set_workflow_run_id(std::string(key));
  if (state->crafting_state) *req.mutable_attestation_state() = *state->crafting_state;
  req.set_base_digest(state->update_check_sum);
  cp::AttestationStateServiceSaveResponse resp;
  grpc::Status st = client_->Save(&ctx, req, &resp);
  if (!st.ok()) return base::Fail(base::Wrap("failed to save state", api::FromGrpcStatus(st)));
  if (!resp.digest().empty()) state->update_check_sum = resp.digest();
  return base::Ok();
}

}  // namespace qb::crafter
