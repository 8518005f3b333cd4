/*
 * Runs one policy against one local material and prints the outcome as JSON. The command turns its
 * flags into options; Evaluate crafts the material, builds a policy set in memory with a single
 * attachment that selects it, runs the verifier and reduces the first evaluation to a summary,
 * which ToJson shapes for output. Crafting comes first because the attachment needs the material's
 * id and the verifier needs its content.
 */
#include "policies/develop/eval.h"

#include <fmt/core.h>
#include <google/protobuf/util/json_util.h>

#include "api/contract.h"
#include "frame/connection.h"
#include "frame/output.h"
#include "frame/root.h"
#include "materials/craft.h"
#include "materials/oci/crafter.h"
#include "materials/readers/json_value.h"

namespace qb::policies::develop {

namespace wc = workflowcontract::v1;

namespace {

// Debug data need not be JSON: `{"a":1}` becomes an object, while text that does not parse is kept
// as a JSON string instead of failing the evaluation.
base::Json JsonOrText(const std::string& text) {
  try {
    return base::Json::parse(text);
  } catch (const std::exception&) {
    return text;
  }
}

// Crafts with a backend that has no uploader. The wrap adds the kind to the message but must keep
// the cause, because Evaluate looks for kErrNotRegularFile in it.
base::Result<materials::CraftResult> CraftOne(MaterialKind kind, const std::string& name,
                                              const std::string& path, const base::Logger& logger) {
  materials::ContractMaterial cm;
  cm.set_type(kind);
  cm.set_name(name);
  api::CASBackend backend{.uploader = nullptr, .max_size = 0, .name = "backend"};
  auto r = materials::Craft(api::CallContext{}, cm, path, backend, nullptr, logger);
  if (!r) {
    return base::Fail(base::Wrapf(r.error(), "failed to craft material (kind={}): {}",
                                  wc::CraftingSchema::Material::MaterialType_Name(kind)));
  }
  return r;
}

}  // namespace

// Splits at the first "=", so "a=b=c" gives key "a" with value "b=c". Items without "=" are
// dropped silently, and of duplicate keys the last one wins.
std::map<std::string, std::string> ParseKeyValue(const std::vector<std::string>& items) {
  std::map<std::string, std::string> out;
  for (const auto& s : items) {
    auto eq = s.find('=');
    if (eq == std::string::npos) continue;
    out[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return out;
}

base::Json ToJson(const EvalSummary& s) {
  base::Json r = base::Json::object();
  r["violations"] = s.result.violations;
  if (!s.result.findings.empty()) r["findings"] = s.result.findings;
  // Always present, as null when there are no reasons, whereas `findings` is left out when empty.
  r["skip_reasons"] = s.result.skip_reasons ? base::Json(*s.result.skip_reasons) : base::Json();
  r["skipped"] = s.result.skipped;
  base::Json out = {{"result", r}};
  if (s.debug_info) {
    // Both arrays are created up front, so they appear as [] even when nothing was recorded.
    out["debug_info"] = {{"inputs", base::Json::array()}, {"raw_results", base::Json::array()}};
    for (const auto& i : s.debug_info->inputs) out["debug_info"]["inputs"].push_back(i);
    for (const auto& i : s.debug_info->raw_results) out["debug_info"]["raw_results"].push_back(i);
  }
  return out;
}

base::Result<EvalSummary> Evaluate(const EvalOptions& opts, const base::Logger& logger) {
  materials::CraftResult crafted;
  if (!opts.material_kind.empty()) {
    MaterialKind kind;
    if (!wc::CraftingSchema::Material::MaterialType_Parse(opts.material_kind, &kind)) {
      return base::Failf("invalid material kind: {}", opts.material_kind);
    }
    crafted = TRY(CraftOne(kind, "material", opts.material_path, logger));
  } else {
    bool found = false;
    // The first kind that crafts successfully wins, so the detection order decides between kinds
    // that would accept the same file. Other failures only move on to the next kind.
    for (auto kind : materials::MaterialKindDetectionOrder()) {
      if (kind == wc::CraftingSchema::Material::CONTAINER_IMAGE &&
          !materials::MayBeContainerImage(opts.material_path)) {
        continue;
      }
      auto r = CraftOne(kind, "auto-detected-material", opts.material_path, logger);
      if (r) {
        crafted = std::move(*r);
        found = true;
        break;
      }
      // Here the path is at fault and not the kind, so the error is returned at once and not
      // buried under the general detection failure.
      if (base::Is(r.error(), materials::kErrNotRegularFile)) return base::Fail(r.error());
    }
    if (!found) {
      return base::Failf("could not auto-detect material kind for: {}", opts.material_path);
    }
  }
  auto& material = crafted.material;
  for (const auto& [k, v] : opts.annotations) {
    if (k.rfind("quillbeam.", 0) == 0) {
      logger.Info(
          "reserved annotation namespace, it is set by the crafter and can not be overridden, "
          "skipping",
          {{"annotation", k}});
      continue;
    }
    (*material.mutable_annotations())[k] = v;
  }

  std::string ref = opts.policy_reference;
  if (RefParts(ref).first.empty()) ref = "file://" + ref;
  wc::Policies set;
  auto* att = set.add_materials();
  att->set_ref(ref);
  // Selecting by the id of the material just crafted ties the attachment to exactly this material.
  att->mutable_selector()->set_name(material.id());
  for (const auto& [k, v] : opts.inputs) (*att->mutable_with())[k] = v;

  std::vector<PolicyVerifierOption> vo;
  if (!opts.allowed_hostnames.empty()) vo.push_back(WithAllowedHostnames(opts.allowed_hostnames));
  vo.push_back(WithIncludeRawData(opts.debug));
  vo.push_back(WithEnablePrint(true));
  vo.push_back(policies::WithGRPCConn(opts.control_plane_conn));
  if (!opts.project_name.empty() || !opts.project_version_name.empty()) {
    vo.push_back(WithProjectContext(opts.project_name, opts.project_version_name));
  }
  // The verifier receives a pointer to `set`, which therefore has to be complete here and outlive
  // it.
  PolicyVerifier verifier(&set, opts.attestation_client, logger, vo);
  auto evals = TRY(verifier.VerifyMaterial(Context::Background(), material, opts.material_path,
                                           crafted.content, crafted.document));
  // No evaluation at all is an error, so that a policy which does not cover this kind is not
  // mistaken for one that passed.
  if (evals.empty()) {
    return base::Failf("no execution branch matched, or all of them were ignored, for kind {}",
                       wc::CraftingSchema::Material::MaterialType_Name(material.material_type()));
  }
  const auto& ev = evals[0];
  EvalSummary s;
  s.result.skipped = ev.skipped();
  if (ev.skip_reasons_size() > 0) {
    s.result.skip_reasons.emplace(ev.skip_reasons().begin(), ev.skip_reasons().end());
  }
  for (const auto& v : ev.violations()) {
    s.result.violations.push_back(v.message());
    if (v.finding_case() != PolicyEvaluation::Violation::FINDING_NOT_SET) {
      // The message is already in `violations`, so it and the subject are cleared from a copy,
      // leaving the structured finding. The printer keeps the proto field names, which it would
      // otherwise turn into lowerCamelCase.
      auto copy = v;
      copy.clear_subject();
      copy.clear_message();
      google::protobuf::util::JsonPrintOptions po;
      po.preserve_proto_field_names = true;
      std::string text;
      auto st = google::protobuf::util::MessageToJsonString(copy, &text, po);
      if (!st.ok()) {
        return base::Fail(
            base::Wrap("marshaling finding", base::Error::New(std::string(st.message()))));
      }
      s.result.findings.push_back(base::Json::parse(text));
    }
  }
  if (opts.debug) {
    EvalSummaryDebugInfo d;
    for (const auto& r : ev.raw_results()) {
      // Only the first non-empty input is kept, but every non-empty output: three raw results with
      // both filled give one input and three outputs.
      if (!r.input().empty() && d.inputs.empty()) d.inputs.push_back(JsonOrText(r.input()));
      if (!r.output().empty()) d.raw_results.push_back(JsonOrText(r.output()));
    }
    s.debug_info = std::move(d);
  }
  // Comes last because it moves the document away, which the verifier needed above.
  if (opts.keep_material_until_exit) materials::KeepUntilExit(std::move(crafted.document));
  return s;
}

namespace {

struct EvalFlags {
  std::string material, kind, policy, project, project_version;
  cli::StringList annotations, inputs, allowed_hostnames;
};

// The flag layer splits list values at commas; an input value may hold
// commas, so a piece without "=" belongs to the entry before it.
std::vector<std::string> RejoinInputs(const cli::StringList& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    // `a=1,2,b=3` arrives as "a=1", "2" and "b=3" and leaves as "a=1,2" and "b=3". A leading piece
    // without "=" has no entry to join, so it is kept here and dropped later by ParseKeyValue.
    if (p.find('=') == std::string::npos && !out.empty()) {
      out.back() += "," + p;
    } else {
      out.push_back(p);
    }
  }
  return out;
}

std::string KindHelp() {
  std::string list;
  for (const auto& k : api::ListAvailableMaterialKind()) list += (list.empty() ? "" : ", ") + k;
  return "Kind of the material: " + list;
}

}  // namespace

std::unique_ptr<cli::Command> NewPolicyDevelopEvalCmd() {
  // The flags are registered as raw pointers into this struct. The copy of `f` captured by the run
  // handler keeps it alive after this function returns.
  auto f = std::make_shared<EvalFlags>();
  auto cmd = cli::Command::New({
      .use = "eval",
      .short_help = "Evaluate policy against provided material",
      .long_help =
          "Perform a full evaluation of the policy against the provided material type.\n"
          "The command checks if there is a path in the policy for the specified kind and\n"
          "evaluates the policy against the provided material or attestation.",
      .example = "  quillbeam policy develop eval --policy policy.yaml --material sbom.json --kind "
                 "SBOM_CYCLONEDX_JSON --annotation key1=value1,key2=value2 --input key3=value3",
      .run = [f](cli::Command&, const cli::Args&) -> base::Status {
        EvalOptions o;
        o.material_path = f->material;
        o.material_kind = f->kind;
        o.annotations = ParseKeyValue(f->annotations);
        o.policy_reference = f->policy;
        o.inputs = ParseKeyValue(RejoinInputs(f->inputs));
        o.allowed_hostnames = f->allowed_hostnames;
        o.debug = frame::Flags().debug;
        o.project_name = f->project;
        o.project_version_name = f->project_version;
        o.keep_material_until_exit = true;
        base::Logger logger = frame::ProcessLogger();
        // Without a control plane connection both options keep their defaults. With one, the
        // channel is fetched inside the callback, which holds its own copy of the connection
        // pointer.
        if (auto* g = frame::GlobalActionOpts(); g && g->cp_connection) {
          o.attestation_client = g->cp_connection;
          o.control_plane_conn = engine::ControlPlaneConnection::OnFirstUse(
              [conn = g->cp_connection] { return conn->Channel(); });
        }
        auto summary = TRY(Evaluate(o, logger));
        return frame::EncodeJSONToWriter(ToJson(summary), frame::Stdout());
      },
  });
  auto& fl = cmd->Flags();
  fl.StringVar(&f->material, "material", "", "", "Path to material or attestation file").Required();
  // The usage text is empty because KindHelp, passed uncalled, supplies it.
  fl.StringVar(&f->kind, "kind", "", "", "")
      .LazyUsage(KindHelp)
      .CompletionValues(api::ListAvailableMaterialKind);
  fl.StringListVar(&f->annotations, "annotation", "", {},
                   "Key-value pairs of material annotations (key=value)");
  fl.StringVar(&f->policy, "policy", "p", "policy.yaml",
               "Policy reference (./my-policy.yaml, https://my-domain.com/my-policy.yaml, "
               "quillbeam://my-stored-policy)");
  fl.StringListVar(&f->inputs, "input", "", {}, "Key-value pairs of policy inputs (key=value)");
  fl.StringListVar(&f->allowed_hostnames, "allowed-hostnames", "", {},
                   "Additional hostnames allowed for http.send requests in policies");
  fl.StringVar(&f->project, "project", "", "",
               "Project name to use as engine context for quillbeam.* built-ins");
  fl.StringVar(&f->project_version, "project-version", "", "",
               "Project version to use as engine context for quillbeam.* built-ins");
  return cmd;
}

}  // namespace qb::policies::develop
