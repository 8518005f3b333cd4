#include "platform/policies/loader.h"

#include <google/protobuf/util/json_util.h>

#include <cstdlib>
#include <filesystem>

#include "admin/contract.h"
#include "api/document.h"
#include "api/validate.h"
#include "base/files.h"
#include "policies/verifier/scripts.h"

namespace qb::platform::policies {

namespace fs = std::filesystem;
namespace pb = backend::v1;

namespace {

constexpr std::string_view kOutsideDir = "must be a relative path within the policy directory";

bool IsWebRef(std::string_view ref) {
  return ref.starts_with("http://") || ref.starts_with("https://");
}

// Protobuf JSON into `out`, keys the schema does not know ignored.
base::Status FromProtoJSON(const std::string& json, google::protobuf::Message* out) {
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(json, out, opts);
  if (!st.ok()) return base::Fail(std::string(st.message()));
  return base::Ok();
}

// A relative path that stays inside the lexical folder: no root, no leading "..".
bool IsLexicallyLocal(const std::string& p) {
  fs::path path(p);
  if (p.empty() || path.has_root_name() || path.has_root_directory()) return false;
  int depth = 0;
  for (const auto& part : path.lexically_normal()) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// The content of a source path of the policy loaded from `policy_path`.
base::Result<std::string> LoadSource(const std::string& source, const std::string& policy_path) {
  if (IsWebRef(policy_path) || policy_path.starts_with("env://"))
    return base::Failf(
        "source {:?}: relative references are only supported for policies loaded "
        "from a file",
        source);
  if (!IsLexicallyLocal(source)) return base::Failf("source {:?}: {}", source, kOutsideDir);
  std::string dir = fs::path(policy_path).parent_path().string();
  auto confined = qb::policies::ConfineToDir(dir.empty() ? "." : dir, source);
  if (!confined) return base::Failf("source {:?}: {}", source, kOutsideDir);
  return base::ReadFile(*confined);
}

base::Status EmbedMultikindSources(google::protobuf::RepeatedPtrField<pb::PolicySpecV2>* entries,
                                   const std::string& path) {
  for (auto& e : *entries) {
    switch (e.source_case()) {
      case pb::PolicySpecV2::kPath: {
        std::string content = TRY_WRAP("loading policy content", LoadSource(e.path(), path));
        e.set_embedded(std::move(content));
        break;
      }
      case pb::PolicySpecV2::kEmbedded:
      case pb::PolicySpecV2::kRef:
        break;
      case pb::PolicySpecV2::SOURCE_NOT_SET:
        e.set_embedded("");
        break;
    }
  }
  return base::Ok();
}

base::Status EmbedAutoMatchSource(pb::PolicySpec* spec, const std::string& path) {
  if (!spec->has_auto_match()) return base::Ok();
  auto* am = spec->mutable_auto_match();
  if (am->source_case() != pb::AutoMatch::kPath) return base::Ok();
  std::string content = TRY_WRAP("loading automatch content", LoadSource(am->path(), path));
  am->set_embedded(std::move(content));
  return base::Ok();
}

}  // namespace

bool HasPolicyFileExtension(std::string_view ref) {
  size_t slash = ref.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? ref : ref.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = base.substr(dot);
  // JSON is read too, as the commands' help promises (YAML reads it as well).
  return ext == ".yaml" || ext == ".yml" || ext == ".json";
}

base::Result<std::string> LoadFileOrURL(const std::string& ref) {
  if (IsWebRef(ref)) return admin::LoadFileOrURL(ref);
  if (ref.starts_with("env://")) {
    std::string name = ref.substr(6);
    const char* v = std::getenv(name.c_str());
    if (!v) return base::Failf("loading URL: env var ${} not found", name);
    return std::string(v);
  }
  if (auto at = ref.find("://"); at != std::string::npos)
    return base::Failf("loading URL: unrecognized scheme: {}", ref.substr(0, at + 3));
  return base::ReadFile(fs::path(ref).lexically_normal());
}

base::Status ValidatePolicy(const pb::Policy& policy) {
  if (auto st = api::Validate(policy); !st)
    return base::Fail(base::Wrap("validating policy spec", st.error()));
  return base::Ok();
}

base::Result<pb::Policy> LoadPolicySpec(std::string_view yaml, const std::string& path) {
  std::string json = TRY_WRAP("loading policy spec", api::LoadJSONBytes(yaml, ".yaml"));
  pb::Policy policy;
  TRY_WRAP("unmarshalling policy spec", FromProtoJSON(json, &policy));
  TRY_WRAP("validating policy", ValidatePolicy(policy));
  auto* spec = policy.mutable_spec();
  switch (spec->source_case()) {
    case pb::PolicySpec::kEmbedded:
      break;
    case pb::PolicySpec::kPath: {
      std::string content = TRY_WRAP("loading policy content", LoadSource(spec->path(), path));
      spec->set_embedded(std::move(content));
      break;
    }
    case pb::PolicySpec::SOURCE_NOT_SET:
      if (spec->policies_size() == 0) return base::Fail("policy spec is empty");
      TRY_WRAP("loading multi-kind policy content",
               EmbedMultikindSources(spec->mutable_policies(), path));
      break;
  }
  TRY_WRAP("embedding automatch source", EmbedAutoMatchSource(spec, path));
  return policy;
}

base::Result<std::optional<LoadedPolicy>> LoadPolicyFromFilesystem(const std::string& ref) {
  if (!HasPolicyFileExtension(ref)) return std::optional<LoadedPolicy>();
  std::string raw = TRY_WRAP("loading policy spec", LoadFileOrURL(ref));
  pb::Policy policy = TRY(LoadPolicySpec(raw, ref));
  return std::optional<LoadedPolicy>(LoadedPolicy{std::move(policy), std::move(raw)});
}

base::Result<std::optional<LoadedPolicyGroup>> LoadPolicyGroupFromFilesystem(
    const std::string& ref) {
  if (!HasPolicyFileExtension(ref)) return std::optional<LoadedPolicyGroup>();
  std::string raw = TRY_WRAP("loading group spec", LoadFileOrURL(ref));
  std::string json = TRY_WRAP("loading group spec", api::LoadJSONBytes(raw, ".yaml"));
  workflowcontract::v1::PolicyGroup group;
  TRY_WRAP("unmarshalling group spec", FromProtoJSON(json, &group));
  TRY_WRAP("validating group spec", api::Validate(group));
  return std::optional<LoadedPolicyGroup>(LoadedPolicyGroup{std::move(group), std::move(raw)});
}

}  // namespace qb::platform::policies
