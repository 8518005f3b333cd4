#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>

#include "admin/context.h"
#include "admin/contract.h"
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
  if (name.empty()) return std::to_string(number);
  std::string s = name.starts_with(prefix) ? name.substr(prefix.size()) : name;
  return base::AsciiLower(s);
}

RunEvent RunEventOf(const pb::WorkflowRunEvent& e) {
  RunEvent out;
  out.id = e.id();
  if (e.has_created_at())
    out.created_at = base::TimePoint(std::chrono::seconds(e.created_at().seconds()) +
                                     std::chrono::nanoseconds(e.created_at().nanos()));
  out.source = EnumLabel(pb::WorkflowRunEvent::Source_Name(e.source()), "SOURCE_", e.source());
  out.type = EnumLabel(pb::WorkflowRunEvent::Type_Name(e.type()), "TYPE_", e.type());
  out.status = EnumLabel(pb::WorkflowRunEvent::Status_Name(e.status()), "STATUS_", e.status());
  out.key = e.key();
  out.message = e.message();
  return out;
}

bool ValidUTF8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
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
  if (base::AsciiLower(path).starts_with("http://"))
    return base::Failf("refusing to download {} over plain http, use https", path);
  return LoadFileOrURL(path);
}

}  // namespace

base::Status VerifyEnvelope(const sigstore::Envelope& env, const WorkflowRunDescribeOpts& o) {
  if (!o.public_key_ref.empty()) {
    auto pem = TRY(LoadVerificationMaterial(o.public_key_ref));
    auto key = TRY(sigstore::PublicKey::FromPem(pem));
    return sigstore::VerifyEnvelope(env, sigstore::KeyVerifier(key));
  }
  if (o.cert_path.empty()) return base::Fail("no public key or certificate");
  auto leaf = TRY(sigstore::ParseCertificatePem(TRY(LoadVerificationMaterial(o.cert_path))));
  if (o.cert_chain_path.empty()) return base::Fail("a certificate needs its chain to be trusted");
  auto chain =
      TRY(sigstore::ParseCertificatesPem(TRY(LoadVerificationMaterial(o.cert_chain_path))));
  if (chain.empty()) return base::Fail("the certificate chain is empty");
  std::span<const sigstore::Certificate> all(chain);
  TRY(sigstore::VerifyCertificateChain(leaf, all.first(all.size() - 1), all.last(1),
                                       std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now()),
                                       sigstore::KeyUsage::kAny));
  auto key = TRY(leaf.PublicKey());
  return sigstore::VerifyEnvelope(env, sigstore::KeyVerifier(key));
}

base::Result<WorkflowRunItemFull> WorkflowRunDescribe::Run(const WorkflowRunDescribeOpts& o) {
  if (!opts_.cp_connection) return NoConnection();
  pb::WorkflowRunServiceViewRequest req;
  if (!o.digest.empty())
    req.set_digest(o.digest);
  else
    req.set_id(o.run_id);
  auto view = TRY(opts_.cp_connection->Call(&pb::WorkflowRunService::Stub::View, req));
  const auto& res = view.result();
  WorkflowRunItemFull out;
  out.workflow_run = *WorkflowRunItemOf(&res.workflow_run());
  if (auto w = WorkflowItemOf(&res.workflow_run().workflow())) out.workflow = *w;

  pb::WorkflowRunServiceGetProgressRequest preq;
  preq.set_workflow_run_id(out.workflow_run.id);
  auto prog = opts_.cp_connection->Call(&pb::WorkflowRunService::Stub::GetProgress, preq);
  if (!prog) {
    const base::RpcStatus* s = base::RpcStatusOf(prog.error());
    if (s && s->code == 12)
      opts_.logger.Debug("the control plane does not support run progress", {{"error", prog.error()}});
    else
      opts_.logger.Warn("failed to retrieve the progress of the run", {{"error", prog.error()}});
  } else {
    for (const auto& e : prog->events()) out.events.push_back(RunEventOf(e));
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
    if (!inner || inner->payload != item.envelope.payload ||
        inner->payload_type != item.envelope.payload_type)
      return base::Fail("envelope and bundle disagree");
    auto root = opts_.cp_connection->Call(&pb::SigningService::Stub::GetTrustedRoot,
                                          pb::GetTrustedRootRequest());
    if (root) {
      auto tr = crafter::verifier::TrustedRootFromResponse(*root);
      if (!tr) return base::Fail(base::Wrap("bundle verification failed", tr.error()));
      // The signing certificate must name the run's own organisation: a
      // keyless certificate of another organisation does not verify.
      auto st = crafter::verifier::VerifyBundle(item.bundle, *tr, {.organization = res.org_name()});
      if (st)
        out.verified = true;
      else if (!base::Is(st.error(), crafter::verifier::kErrMissingMaterial))
        return base::Fail(base::Wrap("bundle verification failed", st.error()));
    }
  }

  if (o.verify && !out.verified) {
    if (auto st = VerifyEnvelope(item.envelope, o); !st) {
      opts_.logger.Debug("verifying the envelope", {{"error", st.error()}});
      return base::Fail("invalid signature, did you provide the right key?");
    }
    out.verified = true;
  }

  auto payload = sigstore::Base64Decode(item.envelope.payload);
  if (!payload) return base::Fail(base::Wrap("extracting statement", payload.error()));
  auto statement = base::ParseJSON(*payload);
  if (!statement || !statement->is_object())
    return base::Fail(base::Wrap("extracting statement",
                                 statement ? base::Error::New("not a JSON object") : statement.error()));
  item.statement = *statement;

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
    mm.value = m.raw_value().empty() ? m.value() : ValidUTF8(m.raw_value()) ? m.raw_value() : "";
    for (const auto& [k, v] : m.annotations()) mm.annotations.push_back({k, v});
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
    ref.reason = r.reason() == 1 ? "TOO_LARGE" : r.reason() == 2 ? "UNAVAILABLE" : r.inlined() ? "" : "UNAVAILABLE";
    item.policy_evaluations_ref = ref;
  }
  const auto& ps = a.policy_evaluation_status();
  auto& st = item.policy_evaluation_status;
  st.strategy = ps.strategy();
  st.bypassed = ps.bypassed();
  st.blocked = ps.blocked();
  st.has_violations = ps.has_violations();
  st.has_gated_violations = ps.has_gated_violations();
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
  out.attestation = std::move(item);
  return out;
}

base::Json ToJson(const WorkflowRunItemFull& v) {
  base::Json o = base::Json::object();
  o["workflowRun"] = ToJson(v.workflow_run);
  o["workflow"] = ToJson(v.workflow);
  if (v.attestation) {
    const auto& a = *v.attestation;
    base::Json j = base::Json::object();
    auto env = base::ParseJSON(sigstore::EnvelopeToJson(a.envelope));
    j["envelope"] = env ? *env : base::Json(nullptr);
    j["bundle"] = a.bundle.empty() ? base::Json(nullptr) : base::Json(sigstore::Base64Encode(a.bundle));
    if (!a.materials.empty()) {
      base::Json ms = base::Json::array();
      for (const auto& m : a.materials) {
        base::Json mj = {{"name", m.name}, {"value", m.value}};
        if (!m.raw_value.empty()) mj["raw_value"] = sigstore::Base64Encode(m.raw_value);
        mj["hash"] = m.hash;
        mj["tag"] = m.tag;
        mj["filename"] = m.filename;
        mj["type"] = m.type;
        if (!m.annotations.empty()) {
          base::Json an = base::Json::array();
          for (const auto& x : m.annotations) an.push_back({{"name", x.name}, {"value", x.value}});
          mj["annotations"] = an;
        }
        if (m.uploaded_to_cas) mj["uploadedToCAS"] = true;
        if (m.embedded_inline) mj["embeddedInline"] = true;
        ms.push_back(mj);
      }
      j["materials"] = ms;
    }
    if (!a.env_vars.empty()) {
      base::Json ev = base::Json::array();
      for (const auto& e : a.env_vars) ev.push_back({{"name", e.name}, {"value", e.value}});
      j["envvars"] = ev;
    }
    if (!a.annotations.empty()) {
      base::Json an = base::Json::array();
      for (const auto& x : a.annotations) an.push_back({{"name", x.name}, {"value", x.value}});
      j["annotations"] = an;
    }
    j["digest"] = a.digest;
    if (!a.policy_evaluations.empty()) {
      base::Json pe = base::Json::object();
      for (const auto& [k, list] : a.policy_evaluations) {
        base::Json l = base::Json::array();
        for (const auto& e : list) l.push_back(ToJson(e));
        pe[k] = l;
      }
      j["policy_evaluations"] = pe;
    }
    const auto& s = a.policy_evaluation_status;
    base::Json sj = {{"strategy", s.strategy},       {"bypassed", s.bypassed},
                     {"blocked", s.blocked},         {"has_violations", s.has_violations},
                     {"has_gated_violations", s.has_gated_violations}};
    if (!s.status.empty()) sj["status"] = s.status;
    sj["total"] = s.total;
    sj["passed"] = s.passed;
    sj["skipped"] = s.skipped;
    sj["violated"] = s.violated;
    sj["suppressed"] = s.suppressed;
    sj["has_gates"] = s.has_gates;
    j["policy_evaluation_status"] = sj;
    if (a.policy_evaluations_ref) {
      const auto& r = *a.policy_evaluations_ref;
      base::Json rj = {{"digest", r.digest}};
      if (r.size) rj["size_bytes"] = r.size;
      if (!r.reason.empty()) rj["reason"] = r.reason;
      rj["inlined"] = r.inlined;
      j["policy_evaluations_ref"] = rj;
    }
    j["attestation_view_url"] = a.attestation_view_url;
    o["attestation"] = j;
  }
  o["verified"] = v.verified;
  if (!v.events.empty()) {
    base::Json ev = base::Json::array();
    for (const auto& e : v.events) {
      base::Json ej = {{"id", e.id}};
      if (e.created_at) ej["created_at"] = base::FormatRFC3339Nano(*e.created_at);
      ej["source"] = e.source;
      ej["type"] = e.type;
      ej["key"] = e.key;
      ej["status"] = e.status;
      if (!e.message.empty()) ej["message"] = e.message;
      ev.push_back(ej);
    }
    o["events"] = ev;
  }
  return o;
}

namespace {

// The statement with the record's own key names.
base::Json StatementRecord(const base::Json& st) {
  base::Json o = base::Json::object();
  o["type"] = st.value("_type", "");
  base::Json subjects = base::Json::array();
  if (st.contains("subject") && st["subject"].is_array())
    for (const auto& s : st["subject"]) {
      base::Json sj = base::Json::object();
      for (auto [from, to] : {std::pair{"name", "name"}, {"uri", "uri"}, {"digest", "digest"},
                              {"content", "content"}, {"downloadLocation", "download_location"},
                              {"mediaType", "media_type"}, {"annotations", "annotations"}})
        if (s.contains(from) && !s[from].empty()) sj[to] = s[from];
      subjects.push_back(sj);
    }
  o["subject"] = subjects;
  o["predicate_type"] = st.value("predicateType", "");
  o["predicate"] = st.contains("predicate") ? st["predicate"] : base::Json(nullptr);
  return o;
}

}  // namespace

base::Status EncodeAttestationOutput(const WorkflowRunItemFull& r, const std::string& format,
                                     std::ostream& out) {
  if (format == "json") return frame::EncodeJSONToWriter(ToJson(r), out);
  if (format == "table") return WorkflowRunDescribeTableOutput(r);
  if (!r.attestation) {
    frame::ProcessLogger().Info("This run doesn't have an attestation, noop");
    return base::Ok();
  }
  const auto& a = *r.attestation;
  if (format == "statement") return frame::EncodeJSONToWriter(StatementRecord(a.statement), out);
  if (format == "attestation") {
    if (a.bundle.empty()) {
      auto env = base::ParseJSON(sigstore::EnvelopeToJson(a.envelope));
      return frame::EncodeJSONToWriter(env ? *env : base::Json(nullptr), out);
    }
    auto b = sigstore::ParseBundleJson(a.bundle);
    if (!b) return base::Fail(base::Wrap("unmarshaling attestation", b.error()));
    return frame::EncodeProtoJSON(*b);
  }
  if (format == "payload-pae") {
    auto payload = sigstore::Base64Decode(a.envelope.payload);
    if (!payload) {
      std::string std_form = a.envelope.payload;
      std::replace(std_form.begin(), std_form.end(), '-', '+');
      std::replace(std_form.begin(), std_form.end(), '_', '/');
      while (std_form.size() % 4) std_form += '=';
      payload = sigstore::Base64Decode(std_form);
    }
    if (!payload)
      return base::Fail(base::Wrap("could not decode attestation payload", payload.error()));
    out << sigstore::PreAuthEncoding(a.envelope.payload_type, *payload);
    out.flush();
    return base::Ok();
  }
  return std::unexpected(frame::ErrFormatNotImplemented());
}

base::Status WorkflowRunDescribeTableOutput(const WorkflowRunItemFull& r) {
  std::ostream& out = frame::Stdout();
  auto t = frame::NewTableWriterWithWriter(out);
  t->SetTitle("Workflow");
  t->AppendRow({"ID", r.workflow.id});
  t->AppendRow({"Name", r.workflow.name});
  t->AppendRow({"Team", r.workflow.team});
  t->AppendRow({"Project", r.workflow.project});
  t->AppendRow({"Version", RunVersionString(r.workflow_run.project_version)});
  t->AppendSeparator();
  t->AppendRow({"Workflow Run"});
  t->AppendSeparator();
  const auto& run = r.workflow_run;
  t->AppendRow({"ID", run.id});
  t->AppendRow({"Initialized At", base::FormatTableDate(run.created_at)});
  if (run.finished_at) t->AppendRow({"Finished At", base::FormatTableDate(*run.finished_at)});
  t->AppendRow({"State", run.state});
  if (!run.reason.empty()) t->AppendRow({"Failure Reason", EscapeControl(run.reason)});
  t->AppendRow({"Policy Status", run.policy_status});
  if (run.contract_version && !r.workflow.contract_name.empty())
    t->AppendRow({"Contract", fmt::format("{} (revision {})", r.workflow.contract_name,
                                          run.contract_revision_used)});
  if (!run.runner_type.empty()) t->AppendRow({"Runner Type", run.runner_type});
  t->AppendRow({"Runner Link", run.run_url});
  const base::Logger& log = frame::ProcessLogger();
  if (run.finished_at && r.attestation) {
    const auto& a = *r.attestation;
    t->AppendSeparator();
    t->AppendRow({"Statement"});
    t->AppendSeparator();
    t->AppendRow({"Payload Type", a.envelope.payload_type});
    t->AppendRow({"Digest", a.digest});
    t->AppendRow({"Verified", r.verified ? frame::Colorize(frame::kBrightGreen, "true")
                                         : frame::Colorize(frame::kBrightRed, "false")});
    if (!a.annotations.empty()) {
      t->AppendRow({"Annotations", "------"});
      for (const auto& x : a.annotations)
        t->AppendRow({"", fmt::format("{}: {}", EscapeControl(x.name), EscapeControl(x.value))});
    }
    AppendPolicyStrategyRows(a.policy_evaluation_status, *t);
    AppendPolicySection(a.policy_evaluations, a.policy_evaluations_ref, a.policy_evaluation_status,
                        *t, frame::Flags().debug);
    if (!a.attestation_view_url.empty()) t->AppendRow({"Attestation View URL", a.attestation_view_url});
    t->Render();
    if (!a.materials.empty()) {
      auto mt = frame::NewTableWriterWithWriter(out);
      mt->SetTitle("Materials");
      for (const auto& m : a.materials) {
        mt->AppendRow({"Name", m.name});
        mt->AppendRow({"Type", m.type});
        if (!m.filename.empty()) mt->AppendRow({"Filename", EscapeControl(m.filename)});
        if ((m.uploaded_to_cas && !m.embedded_inline) || m.type == "CONTAINER_IMAGE") {
          std::string v = m.tag.empty() ? m.value : m.value + ":" + m.tag;
          if (!v.empty()) mt->AppendRow({"Value", frame::HardWrap(EscapeControl(v), 100)});
        }
        if (!m.hash.empty()) mt->AppendRow({"Digest", m.hash});
        if (!m.annotations.empty()) {
          mt->AppendRow({"Annotations", "------"});
          for (const auto& x : m.annotations)
            mt->AppendRow({"", frame::HardWrap(fmt::format("{}: {}", EscapeControl(x.name),
                                                           EscapeControl(x.value)),
                                               100)});
        }
        if (auto it = a.policy_evaluations.find(m.name);
            it != a.policy_evaluations.end() && !it->second.empty()) {
          mt->AppendRow({"Policies", "------"});
          PoliciesTable(it->second, *mt, frame::Flags().debug);
        }
        mt->AppendSeparator();
      }
      mt->Render();
    }
    if (!a.env_vars.empty()) {
      auto et = frame::NewTableWriterWithWriter(out);
      et->SetTitle("Environment Variables");
      et->AppendHeader({"Name", "Value"});
      for (const auto& e : a.env_vars) et->AppendRow({EscapeControl(e.name), EscapeControl(e.value)});
      et->Render();
    }
    log.Info("you can use the flag \"--output statement\" to see the full in-toto statement");
  } else if (run.finished_at) {
    t->Render();
    log.Warn("there was an issue retrieving the attestation");
  } else {
    t->Render();
    log.Info("the attestation crafting process is in progress, it has not been received yet");
  }
  return base::Ok();
}

}  // namespace qb::admin
