// How pushed attestations become the backend's evidence and findings.
#include <algorithm>
#include <map>

#include "base/gotext.h"
#include "fakebackend/model.h"

namespace qb::fakebackend {

namespace pb = backend::v1;

namespace {

pb::FindingSeverity SeverityOfRating(const std::string& s) {
  std::string l = base::AsciiLower(s);
  if (l == "critical") return pb::FINDING_SEVERITY_CRITICAL;
  if (l == "high") return pb::FINDING_SEVERITY_HIGH;
  if (l == "medium") return pb::FINDING_SEVERITY_MEDIUM;
  if (l == "low") return pb::FINDING_SEVERITY_LOW;
  if (l == "info" || l == "none") return pb::FINDING_SEVERITY_INFO;
  return pb::FINDING_SEVERITY_UNKNOWN;
}

std::string HexOf(const std::string& digest) {
  auto colon = digest.find(':');
  return colon == std::string::npos ? digest : digest.substr(colon + 1);
}

std::string JsonText(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// Marks the newest entry of each (kind, name) per project version and per
// project as the latest.
void MarkLatestEvidence(std::vector<FakeEvidence>& all, const std::string& org_id) {
  std::map<std::string, pb::EvidenceListItem*> by_version, by_project;
  auto newer = [](const pb::EvidenceListItem* a, const pb::EvidenceListItem* b) {
    return a->created_at().seconds() != b->created_at().seconds()
               ? a->created_at().seconds() > b->created_at().seconds()
               : a->created_at().nanos() >= b->created_at().nanos();
  };
  for (auto& e : all) {
    if (e.org_id != org_id) continue;
    e.item.set_latest_in_project(false);
    e.item.set_latest_in_project_version(false);
    std::string key = e.item.kind() + "\n" + e.item.name() + "\n" + e.item.project_id();
    auto& v = by_version[key + "\n" + e.item.project_version_id()];
    if (!v || newer(&e.item, v)) v = &e.item;
    auto& p = by_project[key];
    if (!p || newer(&e.item, p)) p = &e.item;
  }
  for (auto& [k, e] : by_version) e->set_latest_in_project_version(true);
  for (auto& [k, e] : by_project) e->set_latest_in_project(true);
}

}  // namespace

void Model::SyncCompliance(const std::string& org_id) {
  SyncProjects(org_id);
  std::string org_name;
  if (fakecp::FakeOrg* o = cp().OrgByID(org_id)) org_name = o->item.name();
  bool added = false;
  for (const auto& run : cp().runs) {
    if (run.org_id != org_id || !run.attestation || synced_runs_.count(run.id)) continue;
    synced_runs_.insert(run.id);
    FakeProject* project = ProjectByName(org_id, run.project_name);
    const pb::ProjectVersion* version = nullptr;
    if (project)
      for (const auto& v : project->versions)
        if (v.version() == run.project_version) version = &v;
    auto base_item = [&] {
      pb::EvidenceListItem e;
      e.set_id(fakecp::NewUUID());
      e.set_organization_id(org_id);
      e.set_organization_name(org_name);
      e.set_workflow_id(run.workflow_id);
      e.set_workflow_name(run.workflow_name);
      e.set_workflow_run_id(run.id);
      e.set_project_name(run.project_name);
      if (project) e.set_project_id(project->item.id());
      e.set_project_version_name(run.project_version);
      if (version) e.set_project_version_id(version->id());
      *e.mutable_created_at() = fakecp::TimestampOf(run.created_at);
      return e;
    };
    const auto& att = *run.attestation;
    pb::EvidenceListItem whole = base_item();
    whole.set_name(run.workflow_name);
    whole.set_kind("ATTESTATION");
    whole.set_digest(att.digest_in_cas_backend());
    whole.set_uploaded_to_cas(true);
    for (const auto& [k, v] : att.annotations()) (*whole.mutable_annotations())[k] = v;
    evidence.push_back({org_id, whole});
    for (const auto& mat : att.materials()) {
      pb::EvidenceListItem e = base_item();
      e.set_name(mat.name());
      e.set_kind(mat.type());
      e.set_digest(mat.hash());
      e.set_subject_name(mat.filename().empty() ? mat.name() : mat.filename());
      e.set_subject_version(mat.tag());
      e.set_uploaded_to_cas(mat.uploaded_to_cas());
      for (const auto& [k, v] : mat.annotations()) (*e.mutable_annotations())[k] = v;
      evidence.push_back({org_id, e});
      if (mat.type() != "SBOM_CYCLONEDX_JSON") continue;
      std::optional<std::string> content;
      if (!mat.raw_value().empty())
        content = mat.raw_value();
      else if (read_blob)
        content = read_blob(HexOf(mat.hash()));
      if (!content) continue;
      auto bom = base::ParseJSON(*content);
      if (!bom || !bom->is_object()) continue;
      std::map<std::string, std::string> purls;  // bom-ref to purl
      if (auto c = bom->find("components"); c != bom->end() && c->is_array())
        for (const auto& comp : *c)
          if (comp.is_object()) purls[JsonText(comp, "bom-ref")] = JsonText(comp, "purl");
      auto vulns = bom->find("vulnerabilities");
      if (vulns == bom->end() || !vulns->is_array()) continue;
      for (const auto& v : *vulns) {
        if (!v.is_object() || JsonText(v, "id").empty()) continue;
        std::string id = JsonText(v, "id");
        pb::FindingSeverity severity = pb::FINDING_SEVERITY_UNKNOWN;
        std::vector<std::string> vectors;
        if (auto r = v.find("ratings"); r != v.end() && r->is_array()) {
          for (const auto& rating : *r) {
            if (!rating.is_object()) continue;
            if (severity == pb::FINDING_SEVERITY_UNKNOWN && &rating == &(*r)[0])
              severity = SeverityOfRating(JsonText(rating, "severity"));
            if (!JsonText(rating, "vector").empty()) vectors.push_back(JsonText(rating, "vector"));
          }
        }
        std::vector<std::string> affected;
        if (auto a = v.find("affects"); a != v.end() && a->is_array())
          for (const auto& ref : *a) {
            if (!ref.is_object()) continue;
            std::string r = JsonText(ref, "ref");
            auto it = purls.find(r);
            std::string purl = it != purls.end() && !it->second.empty() ? it->second : r;
            if (std::find(affected.begin(), affected.end(), purl) == affected.end())
              affected.push_back(purl);
          }
        if (affected.empty()) affected.push_back("");
        for (const auto& purl : affected) {
          FakeFinding* found = nullptr;
          for (auto& f : findings)
            if (f.org_id == org_id && f.item.external_id() == id && f.item.package_purl() == purl &&
                f.item.project_name() == run.project_name &&
                f.item.project_version_name() == run.project_version)
              found = &f;
          if (!found) {
            FakeFinding f;
            f.org_id = org_id;
            f.item.set_id(fakecp::NewUUID());
            f.item.set_external_id(id);
            f.item.set_package_purl(purl);
            f.item.set_finding_type(pb::FINDING_TYPE_VULNERABILITY);
            f.item.set_severity(severity);
            f.item.set_status(pb::FINDING_STATUS_OPEN);
            f.item.set_status_detail(pb::FINDING_STATUS_DETAIL_NEW);
            f.item.set_source("cyclonedx");
            f.item.set_source_format("SBOM_CYCLONEDX_JSON");
            f.item.set_project_name(run.project_name);
            f.item.set_project_version_name(run.project_version);
            f.item.set_first_seen_in_id(run.id);
            *f.item.mutable_first_seen_at() = e.created_at();
            *f.item.mutable_created_at() = e.created_at();
            auto* info = f.item.mutable_vulnerability();
            info->set_id(fakecp::NewUUID());
            info->set_external_id(id);
            info->set_description(JsonText(v, "description"));
            if (auto cwes = v.find("cwes"); cwes != v.end() && cwes->is_array())
              for (const auto& cwe : *cwes)
                if (cwe.is_number_integer())
                  info->add_cwes("CWE-" + std::to_string(cwe.get<int64_t>()));
            for (const auto& vec : vectors) info->add_cvss_vectors(vec);
            findings.push_back(std::move(f));
            found = &findings.back();
          }
          found->item.set_last_seen_in_id(run.id);
          *found->item.mutable_last_seen_at() = e.created_at();
          *found->item.mutable_updated_at() = e.created_at();
          auto* report = found->item.add_reports();
          *report->mutable_evidence() = e;
        }
      }
    }
    added = true;
  }
  if (added) MarkLatestEvidence(evidence, org_id);
}

}  // namespace qb::fakebackend
