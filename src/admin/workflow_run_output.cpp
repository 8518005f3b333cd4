// The run describe's output: the JSON record, the statement, the stored
// attestation, the PAE bytes, and the describe tables with the timeline.
#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include <algorithm>

#include "admin/context.h"
#include "admin/run_timeline.h"
#include "admin/workflow_run.h"
#include "base/gotext.h"
#include "frame/color.h"
#include "frame/output.h"
#include "sigstore/bundle.h"
#include "sigstore/encoding.h"

namespace qb::admin {

namespace {

// An object with room for its members: the ordered map copies its members,
// subtrees included, whenever it grows.
base::Json Object(size_t members) {
  // Reserving changes capacity, not content: the object still starts empty, and a number that is
  // too small costs copies but loses nothing. The event record passes 10 for its ten possible
  // keys, so a key added there should raise the number too.
  base::Json o = base::Json::object();
  o.get_ref<base::Json::object_t&>().reserve(members);
  return o;
}

base::Json Array(size_t items) {
  base::Json a = base::Json::array();
  a.get_ref<base::Json::array_t&>().reserve(items);
  return a;
}

// Leaves the key out when there are no counts, so a reader can tell a missing policy report from
// one whose counts are zero.
void PutPolicies(base::Json& o, const std::optional<RunEventPolicyCount>& c) {
  if (c) o["policies"] = ToJson(*c);
}

}  // namespace

// Keys appear in the order they are assigned, so moving a line changes the printed record. Empty
// optional strings are dropped, while id, source, type, key and status are written even when
// empty.
base::Json ToJson(const RunEvent& e) {
  base::Json o = Object(10);
  o["id"] = e.id;
  if (e.created_at) o["created_at"] = base::FormatRFC3339Nano(*e.created_at);
  o["source"] = e.source;
  o["type"] = e.type;
  o["key"] = e.key;
  o["status"] = e.status;
  if (!e.message.empty()) o["message"] = e.message;
  if (e.attestation) {
    const auto& a = *e.attestation;
    base::Json j = Object(7);
    if (!a.contract_name.empty()) j["contract_name"] = a.contract_name;
    // A revision of 0 counts as not set and is dropped, whereas remote_state below is written even
    // when false.
    if (a.contract_revision) j["contract_revision"] = a.contract_revision;
    if (!a.runner_type.empty()) j["runner_type"] = a.runner_type;
    j["remote_state"] = a.remote_state;
    if (!a.cli_version.empty()) j["cli_version"] = a.cli_version;
    if (!a.attestation_digest.empty()) j["attestation_digest"] = a.attestation_digest;
    PutPolicies(j, a.policies);
    // Moved rather than copied, since j is a finished subtree that is not used again.
    o["attestation"] = std::move(j);
  }
  if (e.material) {
    const auto& m = *e.material;
    base::Json j = Object(8);
    j["name"] = m.name;
    if (!m.material_type.empty()) j["material_type"] = m.material_type;
    if (!m.value.empty()) j["value"] = m.value;
    if (!m.digest.empty()) j["digest"] = m.digest;
    j["in_contract"] = m.in_contract;
    j["added_by_collector"] = m.added_by_collector;
    PutPolicies(j, m.policies);
    if (!m.step.empty()) j["step"] = m.step;
    o["material"] = std::move(j);
  }
  // A braced list of pairs that each start with a string becomes an object, so current 2 of total
  // 5 gives {"current":2,"total":5}.
  if (e.progress) o["progress"] = {{"current", e.progress->current}, {"total", e.progress->total}};
  return o;
}

base::Json ToJson(const RunProgress& p) {
  // The list is built first and then moved into the outer object. A run with no materials still
  // prints "materials" as an empty array, not as a missing key.
  base::Json ms = Array(p.materials.size());
  for (const auto& m : p.materials) {
    base::Json j = Object(9);
    j["name"] = m.name;
    if (!m.type.empty()) j["type"] = m.type;
    j["requirement"] = m.requirement;
    if (!m.group.empty()) j["group"] = m.group;
    j["status"] = m.status;
    if (!m.value.empty()) j["value"] = m.value;
    PutPolicies(j, m.policies);
    if (!m.last_error.empty()) j["last_error"] = m.last_error;
    if (m.failed_attempts) j["failed_attempts"] = m.failed_attempts;
    ms.push_back(std::move(j));
  }
  base::Json o = Object(4);
  o["materials"] = std::move(ms);
  o["required_total"] = p.required_total;
  o["required_provided"] = p.required_provided;
  PutPolicies(o, p.attestation_policies);
  return o;
}

namespace {

// Works for any sized list whose items have name and value, which is how annotations and
// environment variables share it.
base::Json NameValues(const auto& list) {
  base::Json out = Array(list.size());
  for (const auto& x : list) {
    base::Json j = Object(2);
    j["name"] = x.name;
    j["value"] = x.value;
    out.push_back(std::move(j));
  }
  return out;
}

base::Json ToJson(const Material& m) {
  base::Json j = Object(10);
  j["name"] = m.name;
  j["value"] = m.value;
  // Raw bytes need not be valid UTF-8 and a JSON string must be, hence the Base64. For bytes that
  // are not text, WorkflowRunDescribe leaves "value" empty, and this key is then where the content
  // is found.
  if (!m.raw_value.empty()) j["raw_value"] = sigstore::Base64Encode(m.raw_value);
  j["hash"] = m.hash;
  j["tag"] = m.tag;
  j["filename"] = m.filename;
  j["type"] = m.type;
  if (!m.annotations.empty()) j["annotations"] = NameValues(m.annotations);
  // Both flags are written only when true, so a reader must take a missing key as false.
  if (m.uploaded_to_cas) j["uploadedToCAS"] = true;
  if (m.embedded_inline) j["embeddedInline"] = true;
  return j;
}

base::Json ToJson(const PolicyEvaluationStatus& s) {
  base::Json j = Object(12);
  j["strategy"] = s.strategy;
  j["bypassed"] = s.bypassed;
  j["blocked"] = s.blocked;
  j["has_violations"] = s.has_violations;
  j["has_gated_violations"] = s.has_gated_violations;
  // Status is the one key that can be missing, which happens when the run came without a policy
  // summary; the counts are printed regardless.
  if (!s.status.empty()) j["status"] = s.status;
  j["total"] = s.total;
  j["passed"] = s.passed;
  j["skipped"] = s.skipped;
  j["violated"] = s.violated;
  j["suppressed"] = s.suppressed;
  j["has_gates"] = s.has_gates;
  return j;
}

base::Json ToJson(const WorkflowRunAttestationItem& a) {
  base::Json j = Object(12);
  // The envelope's JSON text is parsed again so that it nests as an object; assigned as it is, it
  // would print as one quoted string. If the parse fails, the key holds null.
  auto env = base::ParseJSON(sigstore::EnvelopeToJson(a.envelope));
  j["envelope"] = env ? std::move(*env) : base::Json(nullptr);
  // The key is present even without a bundle, as null, unlike the lists below, which are left out
  // when empty.
  j["bundle"] =
      a.bundle.empty() ? base::Json(nullptr) : base::Json(sigstore::Base64Encode(a.bundle));
  if (!a.materials.empty()) {
    base::Json ms = Array(a.materials.size());
    for (const auto& m : a.materials) ms.push_back(ToJson(m));
    j["materials"] = std::move(ms);
  }
  if (!a.env_vars.empty()) j["envvars"] = NameValues(a.env_vars);
  if (!a.annotations.empty()) j["annotations"] = NameValues(a.annotations);
  j["digest"] = a.digest;
  if (!a.policy_evaluations.empty()) {
    base::Json pe = Object(a.policy_evaluations.size());
    for (const auto& [k, list] : a.policy_evaluations) {
      base::Json l = Array(list.size());
      for (const auto& e : list) l.push_back(ToJson(e));
      pe[k] = std::move(l);
    }
    j["policy_evaluations"] = std::move(pe);
  }
  j["policy_evaluation_status"] = ToJson(a.policy_evaluation_status);
  if (a.policy_evaluations_ref) {
    const auto& r = *a.policy_evaluations_ref;
    base::Json rj = Object(4);
    rj["digest"] = r.digest;
    // A size of 0 is treated as unknown and dropped, as is an empty reason; digest and inlined are
    // written regardless.
    if (r.size) rj["size_bytes"] = r.size;
    if (!r.reason.empty()) rj["reason"] = r.reason;
    rj["inlined"] = r.inlined;
    j["policy_evaluations_ref"] = std::move(rj);
  }
  j["attestation_view_url"] = a.attestation_view_url;
  return j;
}

}  // namespace

base::Json ToJson(const WorkflowRunItemFull& v) {
  base::Json o = Object(6);
  o["workflowRun"] = ToJson(v.workflow_run);
  o["workflow"] = ToJson(v.workflow);
  if (v.attestation) o["attestation"] = ToJson(*v.attestation);
  o["verified"] = v.verified;
  // These two keys appear only if their check applied: no bundle_verified means the run had no
  // bundle, and no key_verified that no key check was asked for. "verified" is printed in all
  // cases and is true if either passed.
  if (v.bundle_verified) o["bundle_verified"] = *v.bundle_verified;
  if (v.key_verified) o["key_verified"] = *v.key_verified;
  // Events are also empty when the progress call failed, so a missing key does not prove that the
  // run had none.
  if (!v.events.empty()) {
    base::Json ev = Array(v.events.size());
    for (const auto& e : v.events) ev.push_back(ToJson(e));
    o["events"] = std::move(ev);
  }
  if (v.progress) o["progress"] = ToJson(*v.progress);
  return o;
}

namespace {

// The statement with the record's own key names: "type" and
// "predicate_type" rather than the payload's "_type" and "predicateType".
base::Json StatementRecord(const crafter::Statement& st) {
  // Goes through protobuf's own JSON printer, which knows how to print a Struct as plain JSON, and
  // parses the text back into a Json value. A failure in either step gives null instead of an
  // error.
  auto struct_json = [](const google::protobuf::Struct& m) {
    std::string text;
    if (!google::protobuf::util::MessageToJsonString(m, &text).ok()) return base::Json(nullptr);
    auto j = base::ParseJSON(text);
    return j ? *j : base::Json(nullptr);
  };
  base::Json o = base::Json::object();
  o["type"] = st.type();
  base::Json subjects = base::Json::array();
  for (const auto& s : st.subject()) {
    base::Json sj = base::Json::object();
    if (!s.name().empty()) sj["name"] = s.name();
    if (!s.uri().empty()) sj["uri"] = s.uri();
    if (!s.digest().empty()) {
      // Sorted, as a map prints.
      std::map<std::string, std::string> d(s.digest().begin(), s.digest().end());
      base::Json dj = base::Json::object();
      for (const auto& [k, val] : d) dj[k] = val;
      sj["digest"] = std::move(dj);
    }
    // Content is a bytes field, so it is written as Base64 to keep the JSON valid.
    if (!s.content().empty()) sj["content"] = sigstore::Base64Encode(s.content());
    if (!s.download_location().empty()) sj["download_location"] = s.download_location();
    if (!s.media_type().empty()) sj["media_type"] = s.media_type();
    if (s.has_annotations()) sj["annotations"] = struct_json(s.annotations());
    subjects.push_back(std::move(sj));
  }
  o["subject"] = std::move(subjects);
  o["predicate_type"] = st.predicatetype();
  o["predicate"] = st.has_predicate() ? struct_json(st.predicate()) : base::Json(nullptr);
  return o;
}

}  // namespace

// Picks the writer by format name. "json" and "table" are handled first because both can describe
// a run that has no attestation; the formats after the check all read from it and could not.
base::Status EncodeAttestationOutput(const WorkflowRunItemFull& r, const std::string& format,
                                     std::ostream& out) {
  if (format == "json") return frame::EncodeJSONToWriter(ToJson(r), out);
  if (format == "table") return WorkflowRunDescribeTableOutput(r);
  if (!r.attestation) {
    // A run without an attestation is not an error here: a log line is written, nothing goes to
    // out, and the call succeeds.
    frame::ProcessLogger().Info("This run doesn't have an attestation, noop");
    return base::Ok();
  }
  const auto& a = *r.attestation;
  if (format == "statement") return frame::EncodeJSONToWriter(StatementRecord(a.statement), out);
  if (format == "attestation") {
    // Without a stored bundle the bare envelope is printed, so the shape of the "attestation"
    // output depends on what the run holds.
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
    // Second try for a payload in the URL-safe alphabet without padding: the two differing
    // characters are mapped back and '=' is added up to a multiple of four. For example "-_8"
    // becomes "+/8" and then "+/8=", which decodes to the bytes FB FF.
    if (!payload) {
      std::string std_form = a.envelope.payload;
      std::replace(std_form.begin(), std_form.end(), '-', '+');
      std::replace(std_form.begin(), std_form.end(), '_', '/');
      while (std_form.size() % 4) std_form += '=';
      payload = sigstore::Base64Decode(std_form);
    }
    if (!payload)
      return base::Fail(base::Wrap("could not decode attestation payload", payload.error()));
    // The encoding covers the decoded payload, not its Base64 text, since those are the bytes a
    // DSSE signature is made over. Type "a/b" with payload "hello" gives "DSSEv1 3 a/b 5 hello".
    // No newline is added, because one extra byte would make a signature check on the output fail.
    out << sigstore::PreAuthEncoding(a.envelope.payload_type, *payload);
    out.flush();
    return base::Ok();
  }
  return std::unexpected(frame::ErrFormatNotImplemented());
}

// Prints the workflow and run rows, then takes one of four endings: still in progress, finished
// with an attestation, finished without one, or not finished. Each ending renders the main table
// before the timeline, so the two appear in that order on the shared stream.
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
  // The reason is free text, so control characters are escaped before they can reach the terminal
  // and disturb the table.
  if (!run.reason.empty()) t->AppendRow({"Failure Reason", EscapeControl(run.reason)});
  t->AppendRow({"Policy Status", run.policy_status});
  if (run.contract_version && !r.workflow.contract_name.empty())
    t->AppendRow({"Contract", fmt::format("{} (revision {})", r.workflow.contract_name,
                                          run.contract_revision_used)});
  if (!run.runner_type.empty()) t->AppendRow({"Runner Type", run.runner_type});
  t->AppendRow({"Runner Link", run.run_url});
  const base::Logger& log = frame::ProcessLogger();
  // Taken once, so whichever ending is reached hands the timeline a fixed point in time.
  auto now =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (r.progress) {
    // The run is still being crafted: its rows and where it stands.
    t->Render();
    // Progress takes precedence: the function returns here even if an attestation is present, so
    // its sections are not printed.
    RenderRunTimeline(out, r.events, &*r.progress, nullptr, now);
    return base::Ok();
  }
  if (run.finished_at && r.attestation) {
    const auto& a = *r.attestation;
    t->AppendSeparator();
    t->AppendRow({"Statement"});
    t->AppendSeparator();
    t->AppendRow({"Payload Type", a.envelope.payload_type});
    t->AppendRow({"Digest", a.digest});
    // Colours a check result, green for true and red for false; the three rows below share it so
    // that they look alike.
    auto flag = [](bool b) {
      return b ? frame::Colorize(frame::kBrightGreen, "true")
               : frame::Colorize(frame::kBrightRed, "false");
    };
    t->AppendRow({"Verified", flag(r.verified)});
    // Which check said so: a run the control plane's root verifies was not
    // necessarily signed by the key the caller named, nor the reverse.
    if (r.bundle_verified) t->AppendRow({"Verified Bundle", flag(*r.bundle_verified)});
    if (r.key_verified) t->AppendRow({"Verified With Key", flag(*r.key_verified)});
    if (!a.annotations.empty()) {
      t->AppendRow({"Annotations", "------"});
      for (const auto& x : a.annotations)
        t->AppendRow({"", fmt::format("{}: {}", EscapeControl(x.name), EscapeControl(x.value))});
    }
    AppendPolicyStrategyRows(a.policy_evaluation_status, *t);
    AppendPolicySection(a.policy_evaluations, a.policy_evaluations_ref, a.policy_evaluation_status,
                        *t, frame::Flags().debug);
    if (!a.attestation_view_url.empty())
      t->AppendRow({"Attestation View URL", a.attestation_view_url});
    // Rendered before the materials and environment tables are built, so that the main table comes
    // out first.
    t->Render();
    if (!a.materials.empty()) {
      auto mt = frame::NewTableWriterWithWriter(out);
      mt->SetTitle("Materials");
      for (const auto& m : a.materials) {
        mt->AppendRow({"Name", m.name});
        mt->AppendRow({"Type", m.type});
        if (!m.filename.empty()) mt->AppendRow({"Filename", EscapeControl(m.filename)});
        // The value is shown for a material uploaded to the CAS without being embedded, and for
        // container images in any case. One that is embedded inline and is not an image gets no
        // Value row.
        if ((m.uploaded_to_cas && !m.embedded_inline) || m.type == "CONTAINER_IMAGE") {
          // A tag is joined on with a colon, so value "app" with tag "v1" shows as "app:v1".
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
        // Evaluations are keyed by material name, so find() is used instead of operator[], which
        // cannot be called on this const map. An empty list prints no Policies heading.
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
      for (const auto& e : a.env_vars)
        et->AppendRow({EscapeControl(e.name), EscapeControl(e.value)});
      et->Render();
    }
    // Only this ending passes the policy status to the timeline, because it is stored with the
    // attestation; the others pass nullptr.
    RenderRunTimeline(out, r.events, nullptr, &a.policy_evaluation_status, now);
    log.Info("you can use the flag \"--output statement\" to see the full in-toto statement");
  } else if (run.finished_at) {
    // The run has finished but holds no attestation. That is logged as a warning, and the function
    // still returns success.
    t->Render();
    RenderRunTimeline(out, r.events, nullptr, nullptr, now);
    log.Warn("there was an issue retrieving the attestation");
  } else {
    // Reached when there is neither a progress record nor a finish time, whether or not an
    // attestation is attached.
    t->Render();
    RenderRunTimeline(out, r.events, nullptr, nullptr, now);
    log.Info("the attestation crafting process is in progress, it has not been received yet");
  }
  return base::Ok();
}

}  // namespace qb::admin
