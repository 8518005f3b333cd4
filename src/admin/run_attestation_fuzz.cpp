// Fuzzes what the run describe reads from the control plane: the DSSE
// envelope JSON and its statement, PEM certificates, the trusted-root answer
// (as protobuf bytes, and as PEM texts split at NUL bytes), the policy
// findings and package URLs of the violation rows, the escaping of stored
// text, and event messages and keys drawn in the timeline.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "admin/policy_rows.h"
#include "admin/run_timeline.h"
#include "controlplane/v1/signing.pb.h"
#include "crafter/statement.h"
#include "crafter/verifier/verifier.h"
#include "google/protobuf/stubs/logging.h"
#include "sigstore/dsse.h"
#include "sigstore/x509.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Invalid UTF-8 in string fields is logged by protobuf on every input.
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  std::string raw(reinterpret_cast<const char*>(data), size);
  if (auto env = sigstore::EnvelopeFromJson(raw)) (void)qb::crafter::ExtractStatement(*env);
  (void)sigstore::ParseCertificatesPem(raw);
  (void)qb::admin::PrettyPurl(raw);
  (void)qb::admin::EscapeControl(raw);

  controlplane::v1::GetTrustedRootResponse root;
  if (root.ParseFromString(raw)) (void)qb::crafter::verifier::TrustedRootFromResponse(root);
  root.Clear();
  size_t start = 0;
  for (int i = 0; start <= raw.size() && i < 8; ++i) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    auto& chain = i % 2 ? (*root.mutable_timestamp_authorities())["tsa"]
                        : (*root.mutable_keys())["key" + std::to_string(i)];
    chain.add_certificates(raw.substr(start, end - start));
    start = end + 1;
  }
  (void)qb::crafter::verifier::TrustedRootFromResponse(root);

  auto j = base::ParseJSON(raw);
  if (j && j->is_object()) {
    for (int kind = 0; kind < 3; ++kind) {
      qb::admin::PolicyViolation v{"subject", raw, kind == 1, nullptr, nullptr, nullptr};
      (kind == 0 ? v.vulnerability : kind == 1 ? v.sast : v.license_violation) = *j;
      (void)qb::admin::ViolationSummary(v);
    }
  }

  std::vector<qb::admin::RunEvent> events(3);
  const char* statuses[] = {"started", "failed", "succeeded"};
  for (size_t i = 0; i < events.size(); ++i) {
    events[i].source = "cli";
    events[i].status = statuses[i];
    events[i].type = i == 0 ? "custom" : "material";
    events[i].key = i == 0 ? raw.substr(0, 16) : "quillbeam.material." + raw.substr(0, 8);
    events[i].message = raw;
    events[i].material =
        qb::admin::RunEventMaterial{.name = raw.substr(0, 8), .step = events[0].key};
  }
  std::ostringstream out;
  qb::admin::RenderRunTimeline(out, events, nullptr, nullptr, base::TimePoint());
  return 0;
}
