// The run describe action: the run and its workflow, its events and
// progress, and its stored attestation with the signature checks.
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>

#include "admin/context.h"
#include "admin/contract.h"
#include "admin/dashboard.h"
#include "admin/workflow_run.h"
#include "base/gotext.h"
#include "base/rpc_status.h"
#include "controlplane/v1/signing.grpc.pb.h"
#include "controlplane/v1/workflow_run.grpc.pb.h"
#include "crafter/verifier/verifier.h"
#include "frame/color.h"
#include "frame/connection.h"
#include "frame/output.h"
#include "sigstore/bundle.h"
#include "sigstore/encoding.h"
#include "sigstore/keys.h"
#include "sigstore/x509.h"

namespace qb::admin {

namespace pb = controlplane::v1;

namespace {

// "SOURCE_CONTROL_PLANE" -> "control_plane".
std::string EnumLabel(const std::string& name, std::string_view prefix, int number) {
  // Protobuf's generated _Name functions return an empty string for a number the enum does not
  // define, so such a value comes out as its number, say "42", instead of a blank.
  if (name.empty()) return std::to_string(number);
  std::string s = name.starts_with(prefix) ? name.substr(prefix.size()) : name;
  return base::AsciiLower(s);
}

// The getter of an unset submessage returns a default instance with all counts zero, so the caller
// passes its has_ result along. That keeps "no policies reported" (nullopt) apart from "zero
// policies evaluated", and PutPolicies then leaves the JSON key out.
std::optional<RunEventPolicyCount> PolicyCountOf(bool present,
                                                 const pb::WorkflowRunEvent::PolicyCounts& c) {
  if (!present) return std::nullopt;
  RunEventPolicyCount out{c.evaluated(), c.passed(), c.violated(), c.skipped(), {}};
  out.violated_policies.assign(c.violated_policies().begin(), c.violated_policies().end());
  return out;
}

// An event gets an attestation or a material, never both, while progress is filled independently
// of either, so readers must test each optional on its own.
RunEvent RunEventOf(const pb::WorkflowRunEvent& e) {
  RunEvent out;
  out.id = e.id();
  // The timestamp comes as whole seconds plus a nanosecond remainder: 10 seconds and 500000000
  // nanos become 10.5 s after the epoch. Without one, created_at stays unset.
  if (e.has_created_at())
    out.created_at = base::TimePoint(std::chrono::seconds(e.created_at().seconds()) +
                                     std::chrono::nanoseconds(e.created_at().nanos()));
  out.source = EnumLabel(pb::WorkflowRunEvent::Source_Name(e.source()), "SOURCE_", e.source());
  out.type = EnumLabel(pb::WorkflowRunEvent::Type_Name(e.type()), "TYPE_", e.type());
  out.status = EnumLabel(pb::WorkflowRunEvent::Status_Name(e.status()), "STATUS_", e.status());
  out.key = e.key();
  out.message = e.message();
  if (e.has_attestation()) {
    const auto& a = e.attestation();
    out.attestation = RunEventAttestation{a.contract_name(),
                                          a.contract_revision(),
                                          a.runner_type(),
                                          a.remote_state(),
                                          a.cli_version(),
                                          a.attestation_digest(),
                                          PolicyCountOf(a.has_policies(), a.policies())};
  } else if (e.has_material()) {
    const auto& m = e.material();
    out.material = RunEventMaterial{m.name(),
                                    m.material_type(),
                                    m.value(),
                                    m.digest(),
                                    m.in_contract(),
                                    m.added_by_collector(),
                                    PolicyCountOf(m.has_policies(), m.policies()),
                                    m.step()};
  }
  if (e.has_progress())
    out.progress = RunEventProgress{e.progress().current(), e.progress().total()};
  return out;
}

// An unspecified or unknown number gives an empty label, unlike EnumLabel, which falls back to the
// number. The JSON record still writes the "requirement" key then.
std::string RequirementLabel(int r) {
  switch (r) {
    case pb::WorkflowRunProgress::REQUIREMENT_REQUIRED:
      return "required";
    case pb::WorkflowRunProgress::REQUIREMENT_OPTIONAL:
      return "optional";
    case pb::WorkflowRunProgress::REQUIREMENT_ONE_OF_GROUP:
      return "one_of_group";
    case pb::WorkflowRunProgress::REQUIREMENT_NOT_IN_CONTRACT:
      return "not_in_contract";
    default:
      return "";
  }
}

std::string MaterialStatusLabel(int s) {
  switch (s) {
    case pb::WorkflowRunProgress::STATUS_MISSING:
      return "missing";
    case pb::WorkflowRunProgress::STATUS_PROVIDED:
      return "provided";
    case pb::WorkflowRunProgress::STATUS_FAILED:
      return "failed";
    default:
      return "";
  }
}

// Takes the strings of the answer, which is not read again.
RunProgress RunProgressOf(pb::WorkflowRunProgress& p) {
  RunProgress out;
  out.required_total = p.required_total();
  out.required_provided = p.required_provided();
  out.attestation_policies = PolicyCountOf(p.has_attestation_policies(), p.attestation_policies());
  out.materials.reserve(p.materials_size());
  // Goes through mutable_materials() because only non-const strings can be moved out; with the
  // const getters the moves would quietly become copies. The braces fill the record by position,
  // so their order must follow the fields of the struct.
  for (auto& m : *p.mutable_materials())
    out.materials.push_back({std::move(*m.mutable_name()), std::move(*m.mutable_material_type()),
                             RequirementLabel(m.requirement()), std::move(*m.mutable_group()),
                             MaterialStatusLabel(m.status()), std::move(*m.mutable_value()),
                             PolicyCountOf(m.has_policies(), m.policies()),
                             std::move(*m.mutable_last_error()), m.failed_attempts()});
  return out;
}

// Decides whether raw material bytes can be shown as text. The top bits of a lead byte give the
// sequence length n, and the next n - 1 bytes must start with binary 10. For C3 A9, C3 >> 5 is 6
// so n is 2, and A9 >> 6 is 2, so the pair passes. An empty string passes too.
bool ValidUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // n is 0 for a byte that cannot start a sequence, such as a stray 80. The length test must
    // come before the loop below, which reads up to index i + n - 1.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

PolicyEvaluation EvaluationOf(const pb::PolicyEvaluation& e) {
  PolicyEvaluation out;
  out.name = e.name();
  out.material_name = e.material_name();
  out.body = e.body();
  out.description = e.description();
  for (const auto& [k, v] : e.annotations()) out.annotations[k] = v;
  for (const auto& [k, v] : e.with()) out.with[k] = v;
  out.type = e.type();
  out.skipped = e.skipped();
  out.skip_reasons.assign(e.skip_reasons().begin(), e.skip_reasons().end());
  out.gate = e.gate();
  if (e.has_policy_reference()) {
    PolicyReference r{e.policy_reference().name(), {}};
    for (const auto& [k, v] : e.policy_reference().digest()) r.digest[k] = v;
    out.policy_reference = std::move(r);
  }
  for (const auto& v : e.violations()) {
    // The three finding slots start as nullptr, and each is filled only when the message carries
    // that kind of finding.
    PolicyViolation pv{v.subject(), v.message(), v.suppress(), nullptr, nullptr, nullptr};
    if (v.has_vulnerability()) pv.vulnerability = FindingJson(v.vulnerability());
    if (v.has_sast()) pv.sast = FindingJson(v.sast());
    if (v.has_license_violation()) pv.license_violation = FindingJson(v.license_violation());
    out.violations.push_back(std::move(pv));
  }
  return out;
}

// A key or certificate fetched in the clear would let anyone on the path
// make a forged attestation verify: plain http is refused before any
// download (LoadFileOrURL keeps to 30 s and 8 MiB).
base::Result<std::string> LoadVerificationMaterial(const std::string& path) {
  // Lowering first makes the test catch the scheme in any letter case; local paths and https go on
  // to LoadFileOrURL.
  if (base::AsciiLower(path).starts_with("http://"))
    return base::Failf("refusing to download {} over plain http, use https", path);
  return LoadFileOrURL(path);
}

}  // namespace

base::Result<std::vector<sigstore::Certificate>> LoadCertificates(const std::string& path) {
  auto pem = LoadVerificationMaterial(path);
  if (!pem) return base::Fail(base::Wrap("loading certificate", pem.error()));
  auto certs = sigstore::ParseCertificatesPem(*pem);
  if (!certs) return base::Fail(base::Wrap("loading certificates", certs.error()));
  return certs;
}

// Checks the envelope against one key, taken from a PEM public key or from a certificate that must
// first validate against its chain. A failure to load, parse or validate returns before any
// signature is looked at.
base::Status VerifyEnvelope(const sigstore::Envelope& env, const WorkflowRunDescribeOpts& o) {
  // This guard also makes the *key at the end valid: with at least one source named, every path
  // that gets there has set the optional.
  if (o.public_key_ref.empty() && o.cert_path.empty())
    return base::Fail("no public key or cert path specified");
  std::optional<sigstore::PublicKey> key;
  if (!o.public_key_ref.empty()) {
    auto pem = LoadVerificationMaterial(o.public_key_ref);
    if (!pem) return base::Fail(base::Wrap("invalid public key", pem.error()));
    auto k = sigstore::PublicKey::FromPem(*pem);
    if (!k) return base::Fail(base::Wrap("invalid public key", k.error()));
    key = std::move(*k);
  }
  // A certificate, when given, replaces the key once the key has loaded.
  if (!o.cert_path.empty()) {
    auto certs = LoadCertificates(o.cert_path);
    if (!certs) return base::Fail(base::Wrap("loading certificate", certs.error()));
    std::vector<sigstore::Certificate> chain;
    if (!o.cert_chain_path.empty()) {
      auto c = LoadCertificates(o.cert_chain_path);
      if (!c) return base::Fail(base::Wrap("loading certificate chain", c.error()));
      chain = std::move(*c);
    }
    // Only the first certificate of the file is the leaf; further ones in it are not added to the
    // chain. It refers into certs, which must outlive it.
    const sigstore::Certificate& leaf = certs->front();  // ParseCertificatesPem never gives none
    base::Status valid = base::Ok();
    // An empty cert_chain_path leaves chain empty, so a certificate alone never verifies. The test
    // also guards all.size() - 1 below, which would wrap around on an empty span.
    if (chain.empty()) {
      valid = base::Fail("no chain provided to validate certificate");
    } else {
      std::span<const sigstore::Certificate> all(chain);
      // The chain file must list its root last: with three certificates, first(2) holds the
      // intermediates and last(1) the root; with one, the intermediates are an empty span.
      // Validity is judged at the current time.
      valid = sigstore::VerifyCertificateChain(
          leaf, all.first(all.size() - 1), all.last(1),
          std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
          sigstore::KeyUsage::kAny);
    }
    if (!valid) return base::Fail(base::Wrap("validating the certificate", valid.error()));
    auto k = leaf.PublicKey();
    if (!k) return base::Fail(base::Wrap("validating the certificate", k.error()));
    key = std::move(*k);
  }
  return sigstore::VerifyEnvelope(env, sigstore::KeyVerifier(*key));
}

// Works in a fixed order: the run, its events and progress, the signature checks, then the
// attestation's contents. A key check that was asked for and fails returns an error, so the
// contents are not handed out then.
base::Result<WorkflowRunItemFull> WorkflowRunDescribe(const frame::ActionsOpts& opts,
                                                      const WorkflowRunDescribeOpts& o) {
  if (!opts.cp_connection) return NoConnection();
  pb::WorkflowRunServiceViewRequest req;
  if (!o.digest.empty())
    req.set_digest(o.digest);
  else
    req.set_id(o.run_id);
  auto view = TRY(opts.cp_connection->Call(&pb::WorkflowRunService::Stub::View, req));
  const auto& res = view.result();
  WorkflowRunItemFull out;
  out.workflow_run = *WorkflowRunItemOf(&res.workflow_run());
  if (auto w = WorkflowItemOf(&res.workflow_run().workflow())) out.workflow = *w;

  pb::WorkflowRunServiceGetProgressRequest preq;
  // Takes the id from the answer rather than from o, because a run looked up by digest may come
  // with no id from the caller.
  preq.set_workflow_run_id(out.workflow_run.id);
  auto prog = opts.cp_connection->Call(&pb::WorkflowRunService::Stub::GetProgress, preq);
  // A failure here is only logged, and the describe goes on with no events or progress. A server
  // that lacks the call (gRPC code 12, Unimplemented) logs at debug level, other errors as
  // warnings. The pointer is tested first since the error may carry no RPC status.
  if (!prog) {
    const base::RpcStatus* s = base::RpcStatusOf(prog.error());
    if (s && s->code == 12)
      opts.logger.Debug("the control plane does not support run progress",
                        {{"error", prog.error()}});
    else
      opts.logger.Warn("failed to retrieve the progress of the run", {{"error", prog.error()}});
  } else {
    out.events.reserve(prog->events_size());
    for (const auto& e : prog->events()) out.events.push_back(RunEventOf(e));
    if (prog->has_progress()) out.progress = RunProgressOf(*prog->mutable_progress());
  }

  if (!res.has_attestation()) return out;
  const auto& a = res.attestation();
  WorkflowRunAttestationItem item;
  auto env = sigstore::EnvelopeFromJson(a.envelope());
  if (!env) return base::Fail(env.error());
  item.envelope = *env;
  item.bundle = a.bundle();

  if (!item.bundle.empty()) {
    // The envelope shown and printed must be the one the bundle signs, so
    // that "Verified: true" never stands beside an unsigned statement.
    auto inner = sigstore::ExtractDSSEEnvelope(item.bundle);
    // Testing !inner first keeps the dereferences valid when no envelope can be extracted, which
    // counts as disagreement too. The signatures are not compared here.
    if (!inner || inner->payload != item.envelope.payload ||
        inner->payload_type != item.envelope.payload_type)
      return base::Fail("envelope and bundle disagree");
    auto root = opts.cp_connection->Call(&pb::SigningService::Stub::GetTrustedRoot,
                                         pb::GetTrustedRootRequest());
    // Null both when the call succeeded and when its error carries no RPC status, so the last
    // branch tests for null before reading the code.
    const base::RpcStatus* rs = root ? nullptr : base::RpcStatusOf(root.error());
    if (root) {
      auto tr = crafter::verifier::TrustedRootFromResponse(*root);
      if (!tr)
        return base::Fail(
            base::Wrap("bundle verification failed", base::Wrap("getting roots", tr.error())));
      // The signing certificate must name the run's own organisation: a
      // keyless certificate of another organisation does not verify.
      auto st = crafter::verifier::VerifyBundle(item.bundle, *tr, {.organization = res.org_name()});
      // Success sets true, kErrMissingMaterial falls through and becomes false further down, and
      // any other error ends the describe. So a bundle lacking verification material is still
      // shown, but one that fails its check is not.
      if (st) {
        for (const std::string& w : st->warnings) opts.logger.Warn(w);
        out.bundle_verified = true;
      } else if (!base::Is(st.error(), crafter::verifier::kErrMissingMaterial)) {
        opts.logger.Debug("bundle verification failed", {{"error", st.error()}});
        return base::Fail(base::Wrap("bundle verification failed", st.error()));
      }
    } else if (!rs || rs->code != 12 /* Unimplemented: no trusted root configured */) {
      return base::Fail(base::Wrap("bundle verification failed",
                                   base::Wrap("failed getting trusted root", root.error())));
    }
    // From here on, unset means there was no bundle, false that it could not be checked (missing
    // material, or no trusted root configured), and true that it verified.
    if (!out.bundle_verified) out.bundle_verified = false;
  }

  // A key or certificate the caller names is checked whatever the bundle
  // gave: the run verifying against the control plane's root says nothing
  // of whether that key signed it.
  if (o.verify) {
    // A wrong key, an unreadable file and a bad chain all give the caller the same message; the
    // exact cause goes to the debug log.
    if (auto st = VerifyEnvelope(item.envelope, o); !st) {
      opts.logger.Debug("verifying the envelope", {{"error", st.error()}});
      return base::Fail("invalid signature, did you provide the right key?");
    }
    out.key_verified = true;
  }
  // One passing check is enough and an absent one counts as false: bundle_verified false with
  // key_verified true gives true.
  out.verified = out.bundle_verified.value_or(false) || out.key_verified.value_or(false);

  auto statement = crafter::ExtractStatement(item.envelope);
  if (!statement) return base::Fail(base::Wrap("extracting statement", statement.error()));
  item.statement = std::move(*statement);

  for (const auto& e : a.env_vars()) item.env_vars.push_back({e.name(), e.value()});
  for (const auto& m : a.materials()) {
    Material mm;
    mm.name = m.name();
    mm.type = m.type();
    mm.hash = m.hash();
    mm.tag = m.tag();
    mm.filename = m.filename();
    mm.uploaded_to_cas = m.uploaded_to_cas();
    mm.embedded_inline = m.embedded_inline();
    mm.raw_value = m.raw_value();
    // Raw bytes, when there are any, take precedence over the value field. Bytes that are not
    // UTF-8, such as a lone FF, give an empty value but stay in raw_value, which ToJson writes as
    // Base64.
    mm.value = m.raw_value().empty() ? m.value() : ValidUTF8(m.raw_value()) ? m.raw_value() : "";
    for (const auto& [k, v] : m.annotations()) mm.annotations.push_back({k, v});
    // Protobuf maps iterate in no defined order, so sorting by name keeps the output stable
    // between runs.
    std::sort(mm.annotations.begin(), mm.annotations.end(),
              [](const Annotation& x, const Annotation& y) { return x.name < y.name; });
    item.materials.push_back(std::move(mm));
  }
  for (const auto& [k, v] : a.annotations()) item.annotations.push_back({k, v});
  std::sort(item.annotations.begin(), item.annotations.end(),
            [](const Annotation& x, const Annotation& y) { return x.name < y.name; });
  for (const auto& [key, list] : a.policy_evaluations()) {
    auto& dst = item.policy_evaluations[key];
    for (const auto& e : list.evaluations()) dst.push_back(EvaluationOf(e));
  }
  item.digest = a.digest_in_cas_backend();
  if (a.has_policy_evaluations_ref()) {
    const auto& r = a.policy_evaluations_ref();
    PolicyEvaluationsRef ref;
    ref.digest = r.digest();
    ref.size = r.size_bytes();
    ref.inlined = r.inlined();
    // A reason of 1 or 2 wins even when the reference is inlined. Otherwise inlined decides:
    // reason 0 with inlined false gives "UNAVAILABLE", and with inlined true an empty string,
    // whose JSON key is dropped.
    ref.reason = r.reason() == 1   ? "TOO_LARGE"
                 : r.reason() == 2 ? "UNAVAILABLE"
                 : r.inlined()     ? ""
                                   : "UNAVAILABLE";
    item.policy_evaluations_ref = ref;
  }
  const auto& ps = a.policy_evaluation_status();
  auto& st = item.policy_evaluation_status;
  st.strategy = ps.strategy();
  st.bypassed = ps.bypassed();
  st.blocked = ps.blocked();
  st.has_violations = ps.has_violations();
  st.has_gated_violations = ps.has_gated_violations();
  // The status name and the counts come only from the summary; without one, status stays empty and
  // ToJson leaves its key out.
  if (ps.has_summary()) {
    const auto& sum = ps.summary();
    st.status = pb::PolicyStatus_Name(sum.status());
    st.total = sum.total();
    st.passed = sum.passed();
    st.skipped = sum.skipped();
    st.violated = sum.violated();
    st.suppressed = sum.suppressed();
    st.has_gates = sum.has_gates();
  }
  // Uses item.digest, so it has to come after that assignment and before item is moved into out.
  item.attestation_view_url =
      BuildDashboardURL(FetchUIDashboardURL(opts.cp_connection.get(), std::chrono::seconds(5)),
                        res.org_name(), "workflow-runs", item.digest);
  out.attestation = std::move(item);
  return out;
}

}  // namespace qb::admin
