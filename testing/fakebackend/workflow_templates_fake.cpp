// WorkflowTemplateService (list, describe, delete; contracts still used by
// a template are kept from deletion) and WorkflowService's template side:
// CreateFromTemplate makes a control-plane workflow with its onboarding,
// DescribeWorkflows answers it.
#include "backend/v1/workflow_templates.pb.h"
#include "backend/v1/workflows.pb.h"
#include "fakebackend/serve.h"
#include "fakebackend/services.h"

namespace qb::fakebackend {

namespace pb = backend::v1;

void InstallWorkflowTemplates(ConnectServer& server, std::shared_ptr<Model> model) {
  using fakecp::Access;
  using fakecp::Caller;
  const std::string s = "/backend.v1.WorkflowTemplateService/";
  auto visible = [](const FakeTemplate& t, const Caller& c) {
    return t.org_id.empty() || t.org_id == c.org_id;
  };
  detail::Serve<pb::WorkflowTemplateServiceListRequest, pb::WorkflowTemplateServiceListResponse>(
      server, model, s + "List", Access::kOrgRead,
      [visible](Model& m, const Caller& c, const auto& req, auto* out) {
        for (const auto& t : m.store.templates) {
          if (!visible(t, c)) continue;
          if (req.has_builtin() && req.builtin() != t.item.builtin()) continue;
          *out->add_templates() = t.item;
        }
        return grpc::Status::OK;
      });
  detail::Serve<pb::WorkflowTemplateServiceDescribeRequest,
                pb::WorkflowTemplateServiceDescribeResponse>(
      server, model, s + "Describe", Access::kOrgRead,
      [visible](Model& m, const Caller& c, const auto& req, auto* out) {
        for (const auto& t : m.store.templates) {
          if (!visible(t, c)) continue;
          if (req.has_id() ? t.item.id() == req.id() : t.item.name() == req.name()) {
            *out->mutable_template_() = t.item;
            return grpc::Status::OK;
          }
        }
        return fakecp::NotFound("workflow template");
      });
  detail::Serve<pb::WorkflowTemplateServiceDeleteRequest,
                pb::WorkflowTemplateServiceDeleteResponse>(
      server, model, s + "Delete", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        size_t n = std::erase_if(m.store.templates, [&](const FakeTemplate& t) {
          return t.org_id == c.org_id && t.item.name() == req.name();
        });
        if (n == 0) return fakecp::NotFound("workflow template " + req.name());
        return grpc::Status::OK;
      });
  detail::Serve<pb::WorkflowTemplateServiceDeleteContractRequest,
                pb::WorkflowTemplateServiceDeleteContractResponse>(
      server, model, s + "DeleteContract", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        for (const auto& t : m.store.templates) {
          if (t.org_id == c.org_id && t.contract_ref == req.name())
            return grpc::Status(
                grpc::StatusCode::FAILED_PRECONDITION,
                "contract " + req.name() + " is used by workflow template " + t.item.name());
        }
        auto& cp = m.cp();
        // As the control plane refuses it.
        for (const auto& wf : cp.workflows)
          if (wf.org_id == c.org_id && wf.contract_name == req.name())
            return grpc::Status(
                grpc::StatusCode::FAILED_PRECONDITION,
                "contract " + req.name() + " is in use by workflow " + wf.project + "/" + wf.name);
        size_t n = std::erase_if(cp.contracts, [&](const fakecp::FakeContract& k) {
          return k.org_id == c.org_id && k.name == req.name();
        });
        if (n == 0) return fakecp::NotFound("contract " + req.name());
        return grpc::Status::OK;
      });

  const std::string w = "/backend.v1.WorkflowService/";
  detail::Serve<pb::WorkflowServiceCreateFromTemplateRequest,
                pb::WorkflowServiceCreateFromTemplateResponse>(
      server, model, w + "CreateFromTemplate", Access::kOrgWrite,
      [visible](Model& m, const Caller& c, const auto& req, auto* out) {
        const FakeTemplate* t = nullptr;
        for (const auto& x : m.store.templates)
          if (visible(x, c) && x.item.id() == req.workflow_template_id()) t = &x;
        if (!t) return fakecp::NotFound("workflow template " + req.workflow_template_id());
        auto& cp = m.cp();
        for (const auto& wf : cp.workflows)
          if (wf.org_id == c.org_id && wf.project == req.project_name() && wf.name == req.name())
            return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "workflow already exists");
        // The template's contract is rendered for the workflow, with a
        // contract of its own unless the template names a shared one.
        grpc::Status failure;
        auto made = cp.FindOrCreateWorkflow(c.org_id, req.name(), req.project_name(),
                                            t->contract_ref, t->contract, &failure);
        if (!made) return failure;
        fakecp::FakeWorkflow& wf = **made;
        wf.description = req.description();
        wf.workflow_template_id = t->item.id();
        pb::WorkflowOnboarding onboarding;
        onboarding.set_workflow_template_id(t->item.id());
        for (int mode : req.modes())
          onboarding.add_modes(static_cast<pb::PlatformWorkflowTemplate::DeliveryMode>(mode));
        *onboarding.mutable_inputs() = req.inputs();
        m.onboardings[wf.id] = onboarding;
        out->set_id(wf.id);
        out->set_name(wf.name);
        out->set_project_name(wf.project);
        return grpc::Status::OK;
      });
  detail::Serve<pb::DescribeWorkflowsRequest, pb::DescribeWorkflowsResponse>(
      server, model, w + "DescribeWorkflows", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* out) {
        for (const auto& id : req.workflow_ids()) {
          for (const auto& wf : m.cp().workflows) {
            if (wf.org_id != c.org_id || wf.id != id) continue;
            auto* r = out->add_results();
            r->set_id(wf.id);
            r->set_name(wf.name);
            r->set_project(wf.project);
            r->set_contract_name(wf.contract_name);
            r->set_description(wf.description);
            if (auto it = m.onboardings.find(wf.id); it != m.onboardings.end()) {
              *r->mutable_onboarding() = it->second;
              for (int mode : it->second.modes()) {
                if (mode == pb::PlatformWorkflowTemplate::DELIVERY_MODE_MANAGED)
                  r->set_managed(true);
                if (mode == pb::PlatformWorkflowTemplate::DELIVERY_MODE_PULL_REQUEST)
                  r->set_pull_request(true);
              }
            }
          }
        }
        return grpc::Status::OK;
      });
}

}  // namespace qb::fakebackend
