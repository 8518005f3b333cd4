#include "admin/dashboard.h"

#include "controlplane/v1/status.grpc.pb.h"
#include "crafter/runners/url.h"

namespace qb::admin {

std::string FetchUIDashboardURL(const frame::Connection* cp, std::chrono::milliseconds timeout) {
  if (!cp) return "";
  frame::CallContext ctx;
  ctx.deadline = std::chrono::system_clock::now() + timeout;
  auto resp = cp->Call(&controlplane::v1::StatusService::Stub::Infoz,
                       controlplane::v1::InfozRequest{}, ctx);
  if (!resp) return "";
  return resp->ui_dashboard_url();
}

std::string BuildDashboardURL(const std::string& base, const std::string& org,
                              const std::string& kind, const std::string& id) {
  if (base.empty() || id.empty()) return "";
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  using crafter::runners::PathEscape;
  return b + "/u/" + PathEscape(org) + "/" + kind + "/" + PathEscape(id);
}

}  // namespace qb::admin
