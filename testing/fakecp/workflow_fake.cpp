// The workflow service of the fake control plane.
#include "controlplane/v1/workflow.pb.h"
#include "fakecp/admin_fake.h"

namespace qb::fakecp::detail {

namespace pb = controlplane::v1;

void InstallWorkflowService(FakeServer& cp, std::shared_ptr<Model> model) {
  const std::string s = "/controlplane.v1.WorkflowService/";
  Serve<pb::WorkflowServiceCreateRequest, pb::WorkflowServiceCreateResponse>(
      cp, model, s + "Create", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        if (m.Workflow(c.org_id, req.name(), req.project_name()))
          return AlreadyExists("workflow " + req.project_name() + "/" + req.name());
        if (!req.contract_name().empty() && !m.Contract(c.org_id, req.contract_name()))
          return NotFound("contract " + req.contract_name());
        grpc::Status failure;
        auto w = m.FindOrCreateWorkflow(c.org_id, req.name(), req.project_name(),
                                        req.contract_name(), req.contract_bytes(), &failure);
        if (!w) return failure;
        (*w)->team = req.team();
        (*w)->description = req.description();
        *resp->mutable_result() = m.WorkflowMessage(**w);
        return grpc::Status::OK;
      });
  Serve<pb::WorkflowServiceUpdateRequest, pb::WorkflowServiceUpdateResponse>(
      cp, model, s + "Update", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        FakeWorkflow* w = m.Workflow(c.org_id, req.name(), req.project_name());
        if (!w) return NotFound("workflow " + req.project_name() + "/" + req.name());
        if (req.has_contract_name()) {
          FakeContract* k = m.Contract(c.org_id, req.contract_name());
          if (!k) return NotFound("contract " + req.contract_name());
          w->contract_name = k->name;
          w->contract_body = k->revisions.back().body;
          w->contract_revision = k->revisions.back().revision;
        }
        if (req.has_team()) w->team = req.team();
        if (req.has_description()) w->description = req.description();
        *resp->mutable_result() = m.WorkflowMessage(*w);
        return grpc::Status::OK;
      });
  Serve<pb::WorkflowServiceDeleteRequest, pb::WorkflowServiceDeleteResponse>(
      cp, model, s + "Delete", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        FakeWorkflow* w = m.Workflow(c.org_id, req.name(), req.project_name());
        if (!w) return NotFound("workflow " + req.project_name() + "/" + req.name());
        std::string id = w->id;
        std::erase_if(m.workflows, [&](const FakeWorkflow& x) { return x.id == id; });
        std::erase_if(m.attachments, [&](const FakeAttachment& a) { return a.workflow_id == id; });
        return grpc::Status::OK;
      });
  Serve<pb::WorkflowServiceViewRequest, pb::WorkflowServiceViewResponse>(
      cp, model, s + "View", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        FakeWorkflow* w = m.Workflow(c.org_id, req.name(), req.project_name());
        if (!w) return NotFound("workflow " + req.project_name() + "/" + req.name());
        *resp->mutable_result() = m.WorkflowMessage(*w);
        return grpc::Status::OK;
      });
  Serve<pb::WorkflowServiceListRequest, pb::WorkflowServiceListResponse>(
      cp, model, s + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        std::vector<const FakeWorkflow*> mine;
        for (const auto& w : m.workflows)
          if (w.org_id == c.org_id) mine.push_back(&w);
        for (const FakeWorkflow* w : Page(mine, req.pagination().page(),
                                          req.pagination().page_size(), resp->mutable_pagination()))
          *resp->add_result() = m.WorkflowMessage(*w);
        return grpc::Status::OK;
      });
}

}  // namespace qb::fakecp::detail
