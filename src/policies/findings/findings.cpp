#include "policies/findings/findings.h"

#include <google/protobuf/util/json_util.h>

#include "api/validate.h"
#include "base/gotext.h"

namespace qb::policies::findings {

namespace pb = ::attestation::v1;

std::unique_ptr<google::protobuf::Message> NewFindingRecord(const std::string& type) {
  if (type == kVulnerability) return std::make_unique<pb::PolicyVulnerabilityFinding>();
  if (type == kSAST) return std::make_unique<pb::PolicySASTFinding>();
  if (type == kLicenseViolation) return std::make_unique<pb::PolicyLicenseViolationFinding>();
  return nullptr;
}

base::Result<std::unique_ptr<google::protobuf::Message>> ValidateFinding(
    const std::string& type, const nlohmann::json& raw) {
  auto rec = NewFindingRecord(type);
  if (!rec) return base::Failf("unknown finding type {}", base::Quote(type));
  std::string text;
  try {
    text = raw.dump();
  } catch (const std::exception& e) {
    return base::Fail(base::Wrap("marshaling raw finding to JSON", base::Error::New(e.what())));
  }
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(text, rec.get(), opts);
  if (!st.ok())
    return base::Fail(base::Wrapf(base::Error::New(std::string(st.message())),
                                  "finding does not match {} schema: {}", type));
  if (auto v = api::Validate(*rec); !v)
    return base::Fail(base::Wrapf(v.error(), "finding validation failed for {}: {}", type));
  return rec;
}

base::Status SetViolationFinding(pb::PolicyEvaluation::Violation* violation,
                                 const std::string& type,
                                 const google::protobuf::Message& finding) {
  if (type == kVulnerability) {
    auto* f = dynamic_cast<const pb::PolicyVulnerabilityFinding*>(&finding);
    if (!f) return base::Fail("finding is not a PolicyVulnerabilityFinding");
    *violation->mutable_vulnerability() = *f;
    return base::Ok();
  }
  if (type == kSAST) {
    auto* f = dynamic_cast<const pb::PolicySASTFinding*>(&finding);
    if (!f) return base::Fail("finding is not a PolicySASTFinding");
    *violation->mutable_sast() = *f;
    return base::Ok();
  }
  if (type == kLicenseViolation) {
    auto* f = dynamic_cast<const pb::PolicyLicenseViolationFinding*>(&finding);
    if (!f) return base::Fail("finding is not a PolicyLicenseViolationFinding");
    *violation->mutable_license_violation() = *f;
    return base::Ok();
  }
  return base::Failf("unknown finding type {}", base::Quote(type));
}

}  // namespace qb::policies::findings
