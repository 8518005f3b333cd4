// The connection half of the root pre-run: organisation adoption, the
// confirmation for a person's token, the control-plane connection and the
// global action options; and the post-run that closes the connection.
//
//   InstallPreRunHooks();                        // once, before the root runs
//   auto ctx = TRY(FetchCurrentContext({}, token));   // login checks a fresh token this way
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "admin/context.h"
#include "api/call_channel.h"
#include "base/error.h"
#include "cli/command.h"
#include "frame/root.h"

namespace qb::app {

// Sets frame::PreRunHooks().federated_token, .connect and .close_connection.
void InstallPreRunHooks();

// The CI runner's federated token and runner kind name when discovery finds
// an authenticated runner; none otherwise.
std::optional<std::pair<std::string, std::string>> FederatedToken(const base::Logger& logger);

// The rest of ensureActionOpts once the token is chosen.
base::Status ConnectActionOpts(cli::Command& cmd, const frame::AuthToken& token);

// The post-run: closes the connection of the global action options.
base::Status CloseConnection();

// Asks the control plane who `token` belongs to, over a connection of its
// own without an organisation, closed again before returning.
base::Result<admin::ConfigContextItem> FetchCurrentContext(const api::CallContext& ctx,
                                                           const std::string& token);

}  // namespace qb::app
