// Fuzz target over the backend answers the platform actions read: the input
// is decoded as one response message (the first byte picks which), then
// converted into the actions' records and written as JSON, as a command
// prints them. Unknown enum numbers, out-of-range times and absent records
// must give the records' fallbacks, never a crash.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/api_tokens.h"
#include "platform/applicability.h"
#include "platform/assessments.h"
#include "platform/deployments.h"
#include "platform/environments.h"
#include "platform/evidence.h"
#include "platform/feature_flags.h"
#include "platform/findings.h"
#include "platform/frameworks.h"
#include "platform/integrations.h"
#include "platform/products.h"
#include "platform/projects.h"
#include "platform/saml_idps.h"

namespace {

namespace pb = ::backend::v1;
using namespace qb::platform;

// False when the bytes do not parse as an M. Each reader then returns at once, so the converters
// see parsed messages only, though with whatever field values and gaps the parser lets through.
template <class M>
bool Decode(const std::string& body, M* m) {
  return m->ParseFromString(body);
}

// The text is thrown away. The call is made so that serialising the record runs too, not just
// building it.
void Dump(const base::Json& j) { (void)j.dump(); }

// Built on the first call and kept for the life of the process. A reader is chosen by its position
// modulo the length of the table, so the order is part of the input format: inserting or moving an
// entry makes stored inputs reach other readers. Appending one to the 25 here keeps first bytes 0
// to 24 as they are, but sends byte 25 to the new entry instead of the first one.
const std::vector<std::function<void(const std::string&)>>& Readers() {
  static const std::vector<std::function<void(const std::string&)>> kReaders = {
      [](const std::string& b) {
        pb::ProductsServiceListResponse m;
        if (!Decode(b, &m)) return;
        ProductListResult r;
        // The converter takes a pointer and its result is dereferenced untested. This relies on it
        // giving a record for each non-null pointer, and the address of a list element is never
        // null. The other list readers that dereference in this way rest on the same rule.
        for (const auto& p : m.products()) r.products.push_back(*ProductDetailOf(&p));
        // Presence is passed separately because the accessor of an unset message returns a default
        // instance, which looks just like one that was sent empty.
        r.pagination = PaginationOf(m.has_pagination(), m.pagination());
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::ProductsServiceGetVersionResponse m;
        if (!Decode(b, &m)) return;
        // The has_version test turns an absent version into a null pointer, so the converter's
        // null path is run too. The attachments are read without that test, so there an absent
        // version counts as an empty one.
        Dump(ToJson(ProductVersionDescribeResult{
            ProductVersionOf(m.has_version() ? &m.version() : nullptr)}));
        (void)AttachmentsOf(m.version());
      },
      [](const std::string& b) {
        pb::ProjectsServiceListResponse m;
        if (!Decode(b, &m)) return;
        ProjectListResult r;
        for (const auto& p : m.results()) r.projects.push_back(*ProjectOf(&p));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::ProjectsServiceDescribeResponse m;
        if (!Decode(b, &m)) return;
        // A response without a project is a valid parse; the null pointer carries that case into
        // the record.
        Dump(ToJson(ProjectDescribeResult{ProjectOf(m.has_project() ? &m.project() : nullptr)}));
      },
      [](const std::string& b) {
        pb::ProjectsServiceDescribeProjectVersionResponse m;
        if (!Decode(b, &m)) return;
        Dump(ToJson(
            ProjectVersionDescribeOf(m.has_project_version() ? &m.project_version() : nullptr)));
      },
      [](const std::string& b) {
        pb::EnvironmentsServiceListResponse m;
        if (!Decode(b, &m)) return;
        EnvironmentListResult r;
        for (const auto& e : m.environments()) r.environments.push_back(*EnvironmentOf(&e));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::LogicalEnvironmentsServiceListResponse m;
        if (!Decode(b, &m)) return;
        LogicalEnvironmentListResult r;
        for (const auto& e : m.logical_environments())
          r.logical_environments.push_back(*LogicalEnvironmentOf(&e));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::EnvironmentsServiceListDeploymentRecordsResponse m;
        if (!Decode(b, &m)) return;
        DeploymentRecordListResult r;
        for (const auto& d : m.deployment_records())
          r.deployment_records.push_back(*DeploymentRecordOf(&d));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::FrameworksServiceDescribeResponse m;
        if (!Decode(b, &m)) return;
        // Unlike the project readers, this one passes the message itself. If the framework is
        // unset, the converter receives the default instance with empty fields, not a null
        // pointer.
        Dump(ToJson(FrameworkDescribeOf(m.framework())));
      },
      [](const std::string& b) {
        pb::FrameworksServiceListResponse m;
        if (!Decode(b, &m)) return;
        FrameworkListResult r;
        for (const auto& f : m.results()) r.frameworks.push_back(FrameworkListItemOf(f));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::RequirementsServiceListResponse m;
        if (!Decode(b, &m)) return;
        RequirementListResult r;
        for (const auto& i : m.results()) r.requirements.push_back(RequirementListItemOf(i));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::RequirementsServiceDescribeRequirementResponse m;
        if (!Decode(b, &m)) return;
        Dump(ToJson(RequirementDescribeOf(m.requirement())));
      },
      [](const std::string& b) {
        pb::RequirementsServiceDescribeRequirementVersionResponse m;
        if (!Decode(b, &m)) return;
        // The second argument is fixed, so the converter's behaviour for true is not run from
        // here.
        Dump(ToJson(RequirementVersionDescribeOf(m.requirement_version(), false)));
      },
      [](const std::string& b) {
        pb::ProductsServiceGetFrameworkApplicabilityExceptionsResponse m;
        if (!Decode(b, &m)) return;
        // The view needs a framework and a list of project versions besides this snapshot. The
        // response holds neither, so both are made up below from the ids inside it; unrelated ids
        // would leave the view with nothing to join.
        ApplicabilitySnapshot snap{
            {m.product_applicability().begin(), m.product_applicability().end()},
            {m.projects_applicability().begin(), m.projects_applicability().end()}};
        // Taking the id of the first product entry means that at least one entry refers to the
        // framework being viewed, while later entries may name others. The empty test comes first
        // because index 0 does not exist in an empty list.
        pb::Framework fw;
        fw.set_id(m.product_applicability().empty() ? ""
                                                    : m.product_applicability(0).framework_id());
        // One project version is added for each project entry, with the same project id, so each
        // entry has a counterpart. Repeated ids in the input give repeated project versions.
        pb::ProductVersion v;
        for (const auto& p : m.projects_applicability())
          v.add_project_versions()->mutable_project()->set_id(p.project_id());
        Dump(ToJson(FrameworkApplicabilityView(fw, v.project_versions(), snap)));
      },
      [](const std::string& b) {
        pb::FindingServiceListResponse m;
        if (!Decode(b, &m)) return;
        FindingListResult r;
        for (const auto& f : m.results()) r.findings.push_back(FindingItemOf(f));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::FindingServiceDescribeResponse m;
        if (!Decode(b, &m)) return;
        // An unset result is read as the default instance, so the detail record is then built from
        // empty fields.
        Dump(ToJson(FindingDescribeResult{FindingDetailItemOf(m.result())}));
      },
      [](const std::string& b) {
        pb::EvidenceServiceListResponse m;
        if (!Decode(b, &m)) return;
        EvidenceListResult r;
        for (const auto& e : m.results()) r.data.push_back(EvidenceItemOf(e));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::AssessmentServiceListResponse m;
        if (!Decode(b, &m)) return;
        FindingAssessmentListResult r;
        for (const auto& a : m.results()) r.assessments.push_back(AssessmentResultItemOf(a));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::InstanceAPITokenServiceCreateResponse m;
        if (!Decode(b, &m)) return;
        // Two accessors are chained: if either the result or its item is unset, the converter gets
        // a default item. The record's second field does not come from the message, so a constant
        // fills it.
        Dump(ToJson(AdminAPITokenCreateResult{AdminAPITokenItemOf(m.result().item()), ""}));
      },
      [](const std::string& b) {
        pb::ProductAPITokenServiceListResponse m;
        if (!Decode(b, &m)) return;
        ProductAPITokenListResult r;
        for (const auto& t : m.result()) r.tokens.push_back(ProductAPITokenItemOf(t));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::FeatureFlagServiceListResponse m;
        if (!Decode(b, &m)) return;
        AdminFeatureFlagListResult r;
        for (const auto& f : m.result()) r.flags.push_back(AdminFeatureFlagItemOf(f));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::SAMLIDPServiceListResponse m;
        if (!Decode(b, &m)) return;
        AdminSAMLIdpListResult r;
        for (const auto& i : m.result()) r.items.push_back(AdminSAMLIdpItemOf(i));
        Dump(ToJson(r));
      },
      [](const std::string& b) {
        pb::IntegrationsServiceListAttachmentsResponse m;
        if (!Decode(b, &m)) return;
        // Here the converter's result is tested, so an attachment for which it gives nothing is
        // skipped. Each item is dumped by itself, with no list record around it.
        for (const auto& a : m.attachments())
          if (auto item = AttachmentOf(&a)) Dump(ToJson(*item));
      },
      [](const std::string& b) {
        pb::IntegrationsServiceListRegistrationsResponse m;
        if (!Decode(b, &m)) return;
        // The writer for this record is named in full because the using-directive above covers
        // qb::platform only.
        for (const auto& r : m.registrations())
          if (auto item = RegisteredIntegrationOf(&r)) Dump(qb::admin::ToJson(*item));
      },
      [](const std::string& b) {
        pb::IntegrationsServiceListResponse m;
        if (!Decode(b, &m)) return;
        for (const auto& i : m.integrations())
          if (auto item = AvailableIntegrationOf(&i)) Dump(ToJson(*item));
      },
  };
  return kReaders;
}

}  // namespace

// libFuzzer calls this once for each input. The empty input leaves early because data[0] is read
// below. Returning 0 also for bodies that do not decode lets the fuzzer keep such inputs in its
// corpus and mutate them further.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& readers = Readers();
  // The selector byte is cut off, and size - 1 cannot wrap since size is at least 1 here. A
  // one-byte input gives an empty body, which reaches the reader as a message with no field set if
  // the type has no required fields.
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The modulo makes every first byte valid: with 25 readers, byte 27 picks index 2, the project
  // list.
  readers[data[0] % readers.size()](body);
  return 0;
}
