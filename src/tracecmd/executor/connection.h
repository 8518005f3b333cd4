// A control-plane connection of the trace's own: for a forced organisation
// and for the session-start dashboard link. It reads the address, its
// authority and the plaintext switch from the settings at each call, and
// carries no CLI-version header and the factory's default receive limit.
//
//   auto conn = TRY(executor::NewControlPlaneConnection(token, "acme"));
//   ... calls ...
//   (void)conn->Close();
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "frame/connection.h"

namespace qb::tracecmd::executor {

base::Result<std::shared_ptr<frame::Connection>> NewControlPlaneConnection(
    const std::string& token, const std::string& organization);

}  // namespace qb::tracecmd::executor
