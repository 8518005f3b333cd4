// OrganizationSettingsService: the settings of the caller's organisation
// (the one its organisation header names), read by members and changed by
// members who are not viewers; Update changes only the fields it carries.
#include <map>

#include "backend/v1/organization_settings.pb.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace {
namespace pb = backend::v1;
using fakecp::Access;
using fakecp::Caller;
using grpc::Status;
const std::string kSettings = "/backend.v1.OrganizationSettingsService/";
}  // namespace

void InstallOrganizationSettings(ConnectServer& server, std::shared_ptr<Model> model) {
  // By organisation id; guarded by the model's lock, as every handler is.
  auto settings = std::make_shared<std::map<std::string, pb::OrganizationSettings>>();
  detail::Serve<pb::OrganizationSettingsServiceGetRequest,
                pb::OrganizationSettingsServiceGetResponse>(
      server, model, kSettings + "Get", Access::kOrgRead,
      [settings](Model&, const Caller& c, const auto&, auto* out) {
        pb::OrganizationSettings& s = (*settings)[c.org_id];
        s.set_org_id(c.org_id);
        *out->mutable_settings() = s;
        return Status::OK;
      });
  detail::Serve<pb::OrganizationSettingsServiceUpdateRequest,
                pb::OrganizationSettingsServiceUpdateResponse>(
      server, model, kSettings + "Update", Access::kOrgWrite,
      [settings](Model&, const Caller& c, const auto& req, auto*) {
        pb::OrganizationSettings& s = (*settings)[c.org_id];
        s.set_org_id(c.org_id);
        if (req.has_built_in()) s.set_frameworks_built_in(req.built_in());
        if (req.has_preview()) s.set_frameworks_preview(req.preview());
        if (req.has_disable_auto_matching())
          s.set_disable_requirements_auto_matching(req.disable_auto_matching());
        if (req.has_force_manual_evidence_review())
          s.set_force_manual_evidence_review(req.force_manual_evidence_review());
        return Status::OK;
      });
}

}  // namespace qb::fakebackend
