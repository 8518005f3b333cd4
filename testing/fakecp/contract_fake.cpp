// The workflow contract service of the fake control plane: numbered
// revisions, a new one only when the bytes change, names taken from the
// document on Apply, and contracts in use kept from deletion.
#include "api/document.h"
#include "controlplane/v1/workflow_contract.pb.h"
#include "fakecp/admin_fake.h"

namespace qb::fakecp::detail {

namespace pb = controlplane::v1;

namespace {

pb::WorkflowContractItem ContractMessage(Model& m, const FakeContract& c) {
  pb::WorkflowContractItem out;
  out.set_id(c.id);
  out.set_name(c.name);
  out.set_description(c.description);
  *out.mutable_created_at() = TimestampOf(c.created_at);
  out.set_latest_revision(c.revisions.back().revision);
  *out.mutable_latest_revision_created_at() = TimestampOf(c.revisions.back().created_at);
  *out.mutable_updated_at() = TimestampOf(c.revisions.back().created_at);
  for (const auto& w : m.workflows) {
    if (w.org_id != c.org_id || w.contract_name != c.name) continue;
    out.add_workflow_names(w.name);
    auto* r = out.add_workflow_refs();
    r->set_id(w.id);
    r->set_name(w.name);
    r->set_project_name(w.project);
  }
  if (!c.project.empty()) {
    out.mutable_scoped_entity()->set_type("project");
    out.mutable_scoped_entity()->set_name(c.project);
  }
  return out;
}

pb::WorkflowContractVersionItem RevisionMessage(const FakeContract& c,
                                                const FakeContractRevision& r) {
  pb::WorkflowContractVersionItem out;
  out.set_id(r.id);
  out.set_revision(r.revision);
  *out.mutable_created_at() = TimestampOf(r.created_at);
  out.set_contract_name(c.name);
  out.set_description(r.description);
  auto* raw = out.mutable_raw_contract();
  raw->set_body(r.body);
  auto format = api::IdentifyFormat(r.body);
  raw->set_format(format && *format == "json"
                      ? pb::WorkflowContractVersionItem::RawBody::FORMAT_JSON
                      : pb::WorkflowContractVersionItem::RawBody::FORMAT_YAML);
  return out;
}

// metadata.name of a contract document; empty when it has none.
std::string NameOfDocument(const std::string& body) {
  auto format = api::IdentifyFormat(body);
  if (!format) return "";
  std::string json = body;
  if (*format == "yaml") {
    auto j = api::LoadJSONBytes(body, ".yaml");
    if (!j) return "";
    json = *j;
  }
  auto doc = base::ParseJSON(json);
  if (!doc || !doc->is_object()) return "";
  auto md = doc->find("metadata");
  if (md == doc->end() || !md->is_object()) return "";
  auto n = md->find("name");
  return n != md->end() && n->is_string() ? n->get<std::string>() : "";
}

}  // namespace

void InstallContractService(FakeServer& cp, std::shared_ptr<Model> model) {
  const std::string s = "/controlplane.v1.WorkflowContractService/";
  Serve<pb::WorkflowContractServiceListRequest, pb::WorkflowContractServiceListResponse>(
      cp, model, s + "List", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto&, auto* resp) {
        for (const auto& k : m.contracts)
          if (k.org_id == c.org_id) *resp->add_result() = ContractMessage(m, k);
        return grpc::Status::OK;
      });
  Serve<pb::WorkflowContractServiceCreateRequest, pb::WorkflowContractServiceCreateResponse>(
      cp, model, s + "Create", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        if (m.Contract(c.org_id, req.name())) return AlreadyExists("contract " + req.name());
        FakeContract& k = m.NewContract(c.org_id, req.name(), req.raw_contract(), req.description(),
                                        req.project_reference().name());
        *resp->mutable_result() = ContractMessage(m, k);
        return grpc::Status::OK;
      });
  Serve<pb::WorkflowContractServiceDescribeRequest, pb::WorkflowContractServiceDescribeResponse>(
      cp, model, s + "Describe", Access::kOrgRead,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        FakeContract* k = m.Contract(c.org_id, req.name());
        if (!k) return NotFound("contract " + req.name());
        const FakeContractRevision* rev = &k->revisions.back();
        if (req.revision() > 0) {
          rev = nullptr;
          for (const auto& r : k->revisions)
            if (r.revision == req.revision()) rev = &r;
          if (!rev) return NotFound("revision " + std::to_string(req.revision()));
        }
        *resp->mutable_result()->mutable_contract() = ContractMessage(m, *k);
        *resp->mutable_result()->mutable_revision() = RevisionMessage(*k, *rev);
        return grpc::Status::OK;
      });
  Serve<pb::WorkflowContractServiceUpdateRequest, pb::WorkflowContractServiceUpdateResponse>(
      cp, model, s + "Update", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        FakeContract* k = m.Contract(c.org_id, req.name());
        if (!k) return NotFound("contract " + req.name());
        if (req.has_description()) k->description = req.description();
        if (req.has_project_reference()) k->project = req.project_reference().name();
        if (req.has_organization_scoped()) k->project.clear();
        if (!req.raw_contract().empty())
          m.AddRevision(
              *k, req.raw_contract(),
              req.has_description() ? req.description() : k->revisions.back().description);
        *resp->mutable_result()->mutable_contract() = ContractMessage(m, *k);
        *resp->mutable_result()->mutable_revision() = RevisionMessage(*k, k->revisions.back());
        return grpc::Status::OK;
      });
  Serve<pb::WorkflowContractServiceDeleteRequest, pb::WorkflowContractServiceDeleteResponse>(
      cp, model, s + "Delete", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto*) {
        FakeContract* k = m.Contract(c.org_id, req.name());
        if (!k) return NotFound("contract " + req.name());
        for (const auto& w : m.workflows)
          if (w.org_id == c.org_id && w.contract_name == k->name)
            return grpc::Status(
                grpc::StatusCode::FAILED_PRECONDITION,
                "contract " + k->name + " is in use by workflow " + w.project + "/" + w.name);
        std::string id = k->id;
        std::erase_if(m.contracts, [&](const FakeContract& x) { return x.id == id; });
        return grpc::Status::OK;
      });
  Serve<pb::WorkflowContractServiceApplyRequest, pb::WorkflowContractServiceApplyResponse>(
      cp, model, s + "Apply", Access::kOrgWrite,
      [](Model& m, const Caller& c, const auto& req, auto* resp) {
        std::string name = NameOfDocument(req.raw_schema());
        if (name.empty())
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                              "the contract document has no metadata.name");
        FakeContract* k = m.Contract(c.org_id, name);
        bool changed = true;
        if (req.dry_run()) {
          // Nothing stored: only what applying would do.
          changed = !k || k->revisions.empty() || k->revisions.back().body != req.raw_schema();
          int32_t rev = k && !k->revisions.empty() ? k->revisions.back().revision : 0;
          resp->set_status(!k ? pb::WorkflowContractServiceApplyResponse::APPLY_STATUS_CREATED
                           : changed
                               ? pb::WorkflowContractServiceApplyResponse::APPLY_STATUS_UPDATED
                               : pb::WorkflowContractServiceApplyResponse::APPLY_STATUS_UNCHANGED);
          resp->set_changed(changed);
          // The stored revision, as the platform answers a dry run.
          resp->set_current_revision(!k ? 1 : rev);
          return grpc::Status::OK;
        }
        if (!k) {
          k = &m.NewContract(c.org_id, name, req.raw_schema(), "", "");
          resp->set_status(pb::WorkflowContractServiceApplyResponse::APPLY_STATUS_CREATED);
        } else {
          changed = m.AddRevision(*k, req.raw_schema(), k->revisions.back().description);
          resp->set_status(changed
                               ? pb::WorkflowContractServiceApplyResponse::APPLY_STATUS_UPDATED
                               : pb::WorkflowContractServiceApplyResponse::APPLY_STATUS_UNCHANGED);
        }
        resp->set_changed(changed);
        resp->set_current_revision(k->revisions.back().revision);
        *resp->mutable_result() = ContractMessage(m, *k);
        return grpc::Status::OK;
      });
}

}  // namespace qb::fakecp::detail
