// The control plane's signing service as the keyless signer calls it, over
// an open control-plane connection: each synchronous call goes out on a
// fresh context of the connection, so it carries the connection's token and
// organisation like every other control-plane call.
//
//   auto client = signer::NewSigningClient(actions.cp_connection);
//   auto s = TRY(signer::GetSigner("", {.signing_client = client}, logger));
#pragma once

#include <memory>

#include "api/call_channel.h"
#include "crafter/signer/keyless.h"

namespace qb::crafter::signer {

// Null when `channel` is null. The caller's context of a synchronous call
// only lends its deadline; the asynchronous forms go out on the caller's
// context unchanged.
std::shared_ptr<keyless::SigningClient> NewSigningClient(
    std::shared_ptr<const api::CallChannel> channel);

}  // namespace qb::crafter::signer
