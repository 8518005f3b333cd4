#include "fakebackend/seeds.h"

#include "fakecp/admin_fake.h"

namespace qb::fakebackend {

namespace pb = backend::v1;

namespace {

struct ProofSeed {
  const char* name;
  const char* description;
  bool optional;
  pb::PeriodicityValue every;  // unknown_period: none
};

struct RequirementSeed {
  const char* name;
  const char* display_name;
  const char* description;
  pb::RequirementScope scope;
  pb::RequirementStatus status;
  int revisions;
  std::vector<const char*> policies;
  std::vector<ProofSeed> proofs;
};

const std::vector<RequirementSeed>& RequirementSeeds() {
  static const std::vector<RequirementSeed> kSeeds = {
      {"sbom-present",
       "SBOM present",
       "Every release carries a software bill of materials",
       pb::PROJECT,
       pb::REQUIREMENT_STATUS_ACTIVE,
       3,
       {"sbom-present"},
       {}},
      {"no-critical-vulnerabilities",
       "No critical vulnerabilities",
       "No known critical vulnerability is left unassessed",
       pb::PROJECT,
       pb::REQUIREMENT_STATUS_ACTIVE,
       2,
       {"vulnerabilities-none-critical"},
       {}},
      {"code-review",
       "Code review",
       "Every change is reviewed by a second person",
       pb::PROJECT,
       pb::REQUIREMENT_STATUS_ACTIVE,
       1,
       {"pr-approved"},
       {}},
      {"security-training",
       "Security training",
       "The team completes the security awareness training",
       pb::PRODUCT,
       pb::REQUIREMENT_STATUS_ACTIVE,
       2,
       {},
       {{"training-record", "Training completion records", false, pb::annually},
        {"phishing-drill", "", true, pb::quarterly}}},
      {"incident-response-plan",
       "Incident response plan",
       "A written plan says who acts on an incident",
       pb::PRODUCT,
       pb::REQUIREMENT_STATUS_ACTIVE,
       1,
       {},
       {{"", "The current plan", false, pb::unknown_period}}},
      {"legacy-signing",
       "Legacy signing",
       "Artifacts signed with the retired key",
       pb::PROJECT,
       pb::REQUIREMENT_STATUS_INACTIVE,
       1,
       {"legacy-signature"},
       {}},
  };
  return kSeeds;
}

std::string SeedID(const std::string& kind, const std::string& name, int n = 0) {
  // Stable identifiers, so a demo's commands can be repeated.
  uint64_t h = 1469598103934665603ull;
  for (char ch : kind + "/" + name + "/" + std::to_string(n))
    h = (h ^ uint8_t(ch)) * 1099511628211ull;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012llx", unsigned(h >> 32),
                unsigned(h >> 16) & 0xffff, unsigned(h) & 0xfff, unsigned(h >> 20) & 0xfff,
                static_cast<unsigned long long>(h & 0xffffffffffffull));
  return buf;
}

pb::Requirement SeededRequirement(const Model& m, const std::string& name) {
  pb::Requirement r;
  for (const auto& x : m.requirements)
    if (x.item.name() == name) r = x.item;
  return r;
}

void SeedRequirements(Model& m, const google::protobuf::Timestamp& now) {
  for (const auto& s : RequirementSeeds()) {
    if (m.RequirementByName("", s.name)) continue;
    FakeRequirement r;
    r.item.set_id(SeedID("requirement", s.name));
    r.item.set_name(s.name);
    r.item.set_display_name(s.display_name);
    r.item.set_description(s.description);
    r.item.set_built_in(true);
    r.item.set_scope(s.scope);
    r.item.set_status(s.status);
    *r.item.mutable_created_at() = now;
    *r.item.mutable_updated_at() = now;
    r.item.mutable_raw_schema()->set_body(std::string("kind: Requirement\nmetadata:\n  name: ") +
                                          s.name + "\n");
    for (int rev = 1; rev <= s.revisions; rev++) {
      pb::RequirementVersion v;
      v.set_id(SeedID("requirement-version", s.name, rev));
      v.set_requirement_id(r.item.id());
      v.set_revision(rev);
      v.set_description(s.description);
      v.add_categories("supply-chain");
      v.set_display_name(s.display_name);
      v.set_scope(s.scope);
      v.set_latest(rev == s.revisions);
      *v.mutable_created_at() = now;
      *v.mutable_updated_at() = now;
      for (const char* p : s.policies) {
        auto* pol = v.add_policies();
        pol->set_name(p);
        pol->set_built_in(true);
      }
      for (const auto& proof : s.proofs) {
        auto* d = v.add_manual_evidence_definitions();
        if (*proof.name) d->set_name(proof.name);
        d->set_description(proof.description);
        d->set_optional(proof.optional);
        if (proof.every != pb::unknown_period) d->mutable_periodicity()->set_interval(proof.every);
      }
      v.mutable_raw_schema()->set_body(r.item.raw_schema().body());
      r.versions.push_back(std::move(v));
    }
    m.requirements.push_back(std::move(r));
  }
}

void SeedFrameworks(Model& m, const google::protobuf::Timestamp& now) {
  auto has = [&](const char* name) {
    for (const auto& f : m.frameworks)
      if (f.org_id.empty() && f.item.name() == name) return true;
    return false;
  };
  if (!has("supply-chain-baseline")) {
    FakeFramework f;
    f.item.set_id(SeedID("framework", "supply-chain-baseline"));
    f.item.set_name("supply-chain-baseline");
    f.item.set_display_name("Supply Chain Baseline");
    f.item.set_description("What every shipped artifact must show");
    f.item.set_built_in(true);
    *f.item.mutable_created_at() = now;
    *f.item.mutable_updated_at() = now;
    for (const char* r : {"sbom-present", "no-critical-vulnerabilities", "code-review",
                          "security-training", "legacy-signing"})
      *f.item.add_requirements() = SeededRequirement(m, r);
    auto* build = f.item.add_sections();
    build->set_id(SeedID("section", "build"));
    build->set_name("Build");
    build->set_description("How artifacts are made");
    *build->add_requirements() = SeededRequirement(m, "code-review");
    auto* inventory = build->add_sub_sections();
    inventory->set_id(SeedID("section", "inventory"));
    inventory->set_parent_id(build->id());
    inventory->set_name("Inventory");
    *inventory->add_requirements() = SeededRequirement(m, "sbom-present");
    auto* vulns = inventory->add_sub_sections();
    vulns->set_id(SeedID("section", "vulnerabilities"));
    vulns->set_parent_id(inventory->id());
    vulns->set_name("Vulnerabilities");
    *vulns->add_requirements() = SeededRequirement(m, "no-critical-vulnerabilities");
    auto* people = f.item.add_sections();
    people->set_id(SeedID("section", "people"));
    people->set_name("People");
    *people->add_requirements() = SeededRequirement(m, "security-training");
    m.frameworks.push_back(std::move(f));
  }
  if (!has("incident-readiness")) {
    FakeFramework f;
    f.item.set_id(SeedID("framework", "incident-readiness"));
    f.item.set_name("incident-readiness");
    f.item.set_display_name("Incident Readiness");
    f.item.set_description("Being ready when something goes wrong");
    f.item.set_built_in(true);
    f.item.set_preview(true);
    *f.item.mutable_created_at() = now;
    *f.item.mutable_updated_at() = now;
    for (const char* r : {"incident-response-plan", "security-training"})
      *f.item.add_requirements() = SeededRequirement(m, r);
    auto* plan = f.item.add_sections();
    plan->set_id(SeedID("section", "plan"));
    plan->set_name("Plan");
    *plan->add_requirements() = SeededRequirement(m, "incident-response-plan");
    m.frameworks.push_back(std::move(f));
  }
}

void SeedIntegrations(Model& m) {
  fakecp::FakeAvailableIntegration dt = fakecp::DependencyTrackIntegration();
  for (const auto& i : m.integrations)
    if (i.item.id() == dt.name) return;
  FakeIntegration i;
  i.item.set_id(dt.name);
  i.item.set_name("Dependency-Track");
  i.item.set_description(dt.description);
  i.item.set_version(dt.version);
  for (const auto& k : dt.subscribed_materials) i.item.add_kinds(k);
  i.item.set_registration_schema(dt.registration_schema);
  i.item.set_attachment_schema(dt.attachment_schema);
  m.integrations.push_back(std::move(i));
}

}  // namespace

void SeedCatalogue(Model& m) {
  auto now = detail::Now();
  SeedRequirements(m, now);
  SeedFrameworks(m, now);
  SeedIntegrations(m);
}

void SeedWorkflowTemplates(Model& m) {
  for (const auto& t : m.store.templates)
    if (t.org_id.empty() && t.item.name() == "sast-scan") return;
  using Template = pb::PlatformWorkflowTemplate;
  FakeTemplate t;
  t.item.set_id(SeedID("workflow-template", "sast-scan"));
  t.item.set_name("sast-scan");
  t.item.set_display_name("SAST Scan");
  t.item.set_description("Static analysis of the repository's code on a schedule and in PRs");
  t.item.set_builtin(true);
  t.item.add_delivery(Template::DELIVERY_MODE_MANAGED);
  t.item.add_delivery(Template::DELIVERY_MODE_PULL_REQUEST);
  t.item.add_prerequisites(Template::PREREQUISITE_SCM_REPOSITORY);
  t.item.set_inputs_json_schema(R"({"type":"object","required":["severity"],"properties":{
    "severity":{"type":"string","description":"Lowest severity reported","default":"medium",
                "enum":["low","medium","high","critical"]},
    "fail_on_error":{"type":"boolean","description":"Fail the run on findings"}}})");
  *t.item.mutable_created_at() = detail::Now();
  *t.item.mutable_updated_at() = detail::Now();
  m.store.templates.push_back(std::move(t));
}

}  // namespace qb::fakebackend
