// The control-plane crafting-state store: the state kept by the control
// plane's attestation state service under the attestation identifier, with
// a base digest for optimistic concurrency. Every save sends the digest of
// the copy it started from; a save from a stale copy is refused with the
// conflict reason, which stays recognisable through the store's wrapping:
//
//   auto store = TRY(Remote::New(conn, logger));   // conn: the control-plane connection
//   auto st = store->Write(deadline, run_id, &state);
//   if (!st && qb::api::IsAttestationStateErrorConflict(st.error())) retry();
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <optional>
#include <string>

#include "api/call_channel.h"
#include "base/error.h"
#include "base/log.h"
#include "controlplane/v1/attestation_state.grpc.pb.h"
#include "crafter/state_manager.h"

namespace qb::crafter {

class Remote : public StateManager {
 public:
  using Client = controlplane::v1::AttestationStateService::StubInterface;

  // Fails with "client cannot be nil". Without a logger nothing is logged.
  static base::Result<std::unique_ptr<Remote>> New(std::shared_ptr<Client> client,
                                                   std::optional<base::Logger> logger = {});
  // Over the control-plane connection: every call carries the connection's
  // credentials and its failures come back as the connection words them.
  static base::Result<std::unique_ptr<Remote>> New(std::shared_ptr<const api::CallChannel> conn,
                                                   std::optional<base::Logger> logger = {});
  // Over a bare channel (no per-call credentials).
  static base::Result<std::unique_ptr<Remote>> New(std::shared_ptr<grpc::ChannelInterface> channel,
                                                   std::optional<base::Logger> logger = {});

  // "remote://" followed by the key.
  std::string Info(Deadline deadline, std::string_view key) const override;
  base::Result<bool> Initialized(Deadline deadline, std::string_view key) override;
  // Takes the state (absent when the answer carries none) and its digest.
  base::Status Read(Deadline deadline, std::string_view key,
                    VersionedCraftingState* state) override;
  base::Status Reset(Deadline deadline, std::string_view key) override;
  // Saves with the state's digest as base; a non-empty answer digest
  // becomes the state's new base.
  base::Status Write(Deadline deadline, std::string_view key,
                     VersionedCraftingState* state) override;

 private:
  Remote(std::shared_ptr<Client> client, std::shared_ptr<const api::CallChannel> conn,
         base::Logger logger)
      : client_(std::move(client)), conn_(std::move(conn)), logger_(std::move(logger)) {}

  base::Result<std::unique_ptr<grpc::ClientContext>> NewContext(Deadline deadline) const;
  base::Error CallError(const grpc::Status& status) const;

  std::shared_ptr<Client> client_;
  std::shared_ptr<const api::CallChannel> conn_;  // absent: bare stub or channel
  base::Logger logger_;
};

}  // namespace qb::crafter
