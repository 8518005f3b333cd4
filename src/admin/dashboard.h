// Links into the control plane's web dashboard, shared by the attestation
// commands (after a push) and the run describe.
//
//   std::string base = FetchUIDashboardURL(cp, std::chrono::seconds(5));
//   std::string url = BuildDashboardURL(base, "my-org", "workflow-runs", "sha256:ab..");
#pragma once

#include <chrono>
#include <string>

#include "frame/connection.h"

namespace qb::admin {

// The dashboard address of the control plane, or empty on any failure.
std::string FetchUIDashboardURL(const frame::Connection* cp, std::chrono::milliseconds timeout);

// base + "/u/" + org + "/" + kind + "/" + id, segments escaped; empty when
// the base or the id is empty.
std::string BuildDashboardURL(const std::string& base, const std::string& org,
                              const std::string& kind, const std::string& id);

}  // namespace qb::admin
