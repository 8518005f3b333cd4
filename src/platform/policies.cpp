#include "platform/policies.h"

#include <google/protobuf/util/json_util.h>

#include "platform/policies/loader.h"
#include "sigstore/encoding.h"

namespace qb::platform {

namespace pb = backend::v1;

namespace {

std::optional<bool> BuiltinFilter(bool only_builtin, bool only_custom) {
  if (only_builtin) return true;
  if (only_custom) return false;
  return std::nullopt;
}

template <class Refs>
std::vector<PolicyVersionRef> VersionRefs(const Refs& refs) {
  std::vector<PolicyVersionRef> out;
  for (const auto& r : refs) {
    PolicyVersionRef v{r.digest()};
    if (r.has_created_at()) v.created_at = TimeValue(&r.created_at()).value_or(base::TimePoint{});
    out.push_back(std::move(v));
  }
  return out;
}

// The policy file, loaded with its sources embedded and encoded; a file the
// loader does not take has no name, so create fails as update does rather
// than sending an empty policy.
base::Result<std::pair<std::string, std::string>> LoadEncoded(const std::string& path) {
  if (path.empty()) return base::Fail("policy file path is required");
  auto loaded = TRY_WRAP("loading and embedding policy", policies::LoadPolicyFromFilesystem(path));
  const pb::Policy* policy = loaded ? &loaded->policy : nullptr;
  std::string name = TRY(GetPolicyName(policy));
  std::string encoded = TRY(EncodePolicy(*policy));
  return std::pair{std::move(name), std::move(encoded)};
}

base::Result<std::pair<std::string, std::string>> LoadGroup(const std::string& path) {
  if (path.empty()) return base::Fail("policy group file path is required");
  auto loaded = TRY_WRAP("loading and validating policy group",
                         policies::LoadPolicyGroupFromFilesystem(path));
  std::string name = TRY(GetPolicyGroupName(loaded ? &loaded->group : nullptr));
  return std::pair{std::move(name), std::move(loaded->raw)};
}

}  // namespace

base::Json ToJson(const PolicyItem& v) {
  base::Json j = {{"name", v.name}};
  if (!v.description.empty()) j["description"] = v.description;
  j["id"] = v.id;
  j["builtin"] = v.builtin;
  if (!v.organization_id.empty()) j["organizationId"] = v.organization_id;
  if (!v.organization.empty()) j["organization"] = v.organization;
  if (!v.digest.empty()) j["digest"] = v.digest;
  j["latest"] = v.latest;
  if (v.updated_at) j["updatedAt"] = TimeText(*v.updated_at);
  return j;
}

base::Json ToJson(const PolicyListResult& v) {
  return {{"policies", detail::ListJson(v.policies)}};
}

base::Json ToJson(const PolicyGroupListResult& v) {
  return {{"policyGroups", detail::ListJson(v.policy_groups)}};
}

base::Json ToJson(const PolicyVersionRef& v) {
  return {{"digest", v.digest}, {"createdAt", TimeText(v.created_at)}};
}

base::Json ToJson(const PolicyDescribeResult& v) {
  base::Json j = {{"name", v.name}, {"description", v.description}};
  if (!v.category.empty()) j["category"] = v.category;
  j["builtin"] = v.builtin;
  j["latest"] = v.latest;
  j["organization"] = v.organization;
  j["organizationId"] = v.organization_id;
  j["digest"] = v.digest;
  if (!v.raw_content.empty()) j["rawContent"] = v.raw_content;
  if (!v.version_refs.empty()) j["versionReferences"] = detail::ListJson(v.version_refs);
  if (!v.inputs_schema.empty()) j["inputsJsonSchema"] = v.inputs_schema;
  return j;
}

base::Result<std::string> GetPolicyName(const pb::Policy* policy) {
  if (!policy || !policy->has_metadata() || policy->metadata().name().empty())
    return base::Fail("could not extract policy name from metadata");
  return policy->metadata().name();
}

base::Result<std::string> GetPolicyGroupName(const workflowcontract::v1::PolicyGroup* group) {
  if (!group || !group->has_metadata() || group->metadata().name().empty())
    return base::Fail("could not extract policy group name from metadata");
  return group->metadata().name();
}

base::Result<std::string> EncodePolicy(const pb::Policy& policy) {
  std::string json;
  auto st = google::protobuf::util::MessageToJsonString(policy, &json);
  if (!st.ok())
    return base::Fail(
        base::Wrap("marshalling policy", base::Error::New(std::string(st.message()))));
  return sigstore::Base64Encode(json);
}

base::Status PolicyCreate::Run(const base::Context& ctx, const std::string& path) const {
  auto [name, encoded] = TRY(LoadEncoded(path));
  auto client = TRY_WRAP("create client", cfg_.GetPolicyClient());
  pb::PolicyServiceCreateRequest req;
  req.set_raw_schema(std::move(encoded));
  TRY_WRAP("create policy", client->Create(ctx, req));
  return base::Ok();
}

base::Status PolicyUpdate::Run(const base::Context& ctx, const std::string& path) const {
  auto [name, encoded] = TRY(LoadEncoded(path));
  auto client = TRY_WRAP("create client", cfg_.GetPolicyClient());
  pb::PolicyServiceUpdateRequest req;
  req.set_raw_schema(std::move(encoded));
  auto resp = client->Update(ctx, req);
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "update policy '{}': {}", name));
  return base::Ok();
}

base::Status PolicyDelete::Run(const base::Context& ctx, const std::string& name) const {
  if (name.empty()) return base::Fail("policy name is required");
  auto client = TRY_WRAP("failed to create client", cfg_.GetPolicyClient());
  pb::PolicyServiceUnListRequest req;
  req.set_policy_name(name);
  TRY_WRAP("failed to delete policy", client->UnList(ctx, req));
  return base::Ok();
}

base::Result<PolicyDescribeResult> PolicyDescribe::Run(const base::Context& ctx,
                                                       const std::string& name,
                                                       const std::string& digest,
                                                       const std::string& org) const {
  if (name.empty()) return base::Fail("policy name is required");
  auto client = TRY_WRAP("create client", cfg_.GetPolicyClient());
  pb::PolicyServiceGetRequest req;
  req.set_policy_name(name);
  if (!digest.empty()) req.set_digest(digest);
  if (!org.empty()) req.set_organization_name(org);
  auto resp = client->Get(ctx, req);
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "describe policy '{}': {}", name));
  if (!resp->has_data()) return base::Failf("policy '{}' not found", name);
  PolicyDescribeResult r;
  r.name = resp->data().metadata().name();
  r.description = resp->data().metadata().description();
  r.builtin = resp->builtin();
  r.latest = resp->latest();
  r.organization = resp->organization_name();
  r.organization_id = resp->organization_id();
  r.digest = resp->digest();
  if (resp->has_raw() && !resp->builtin()) r.raw_content = resp->raw().body();
  r.version_refs = VersionRefs(resp->version_references());
  r.inputs_schema = resp->inputs_json_schema();
  return r;
}

base::Result<PolicyListResult> PolicyList::Run(const base::Context& ctx) const {
  auto client = TRY_WRAP("failed to create client", cfg_.GetPolicyClient());
  pb::PolicyServiceListRequest req;
  if (auto b = BuiltinFilter(only_builtin_, only_custom_)) req.set_builtin(*b);
  auto resp = TRY_WRAP("failed to list policies", client->List(ctx, req));
  PolicyListResult out;
  for (const auto& p : resp.policies()) {
    PolicyItem i;
    if (p.has_policy() && p.policy().has_metadata()) {
      i.name = p.policy().metadata().name();
      i.description = p.policy().metadata().description();
    }
    i.id = p.id();
    i.builtin = p.builtin();
    i.organization_id = p.organization_id();
    i.organization = p.organization_name();
    i.digest = p.digest();
    i.latest = p.latest();
    if (p.has_updated_at()) i.updated_at = TimeValue(&p.updated_at());
    out.policies.push_back(std::move(i));
  }
  return out;
}

base::Status PolicyGroupCreate::Run(const base::Context& ctx, const std::string& path) const {
  auto [name, raw] = TRY(LoadGroup(path));
  auto client = TRY_WRAP("create client", cfg_.GetPolicyClient());
  pb::PolicyServiceCreateGroupRequest req;
  req.set_raw_group(std::move(raw));
  TRY_WRAP("create policy group", client->CreateGroup(ctx, req));
  return base::Ok();
}

base::Status PolicyGroupUpdate::Run(const base::Context& ctx, const std::string& path) const {
  auto [name, raw] = TRY(LoadGroup(path));
  auto client = TRY_WRAP("create client", cfg_.GetPolicyClient());
  pb::PolicyServiceUpdateGroupRequest req;
  req.set_raw_group(std::move(raw));
  auto resp = client->UpdateGroup(ctx, req);
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "update policy group '{}': {}", name));
  return base::Ok();
}

base::Status PolicyGroupDelete::Run(const base::Context& ctx, const std::string& name) const {
  if (name.empty()) return base::Fail("policy group name is required");
  auto client = TRY_WRAP("create client", cfg_.GetPolicyClient());
  pb::PolicyServiceUnListGroupRequest req;
  req.set_policy_group_name(name);
  auto resp = client->UnListGroup(ctx, req);
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "delete policy group '{}': {}", name));
  return base::Ok();
}

base::Result<PolicyGroupDescribeResult> PolicyGroupDescribe::Run(const base::Context& ctx,
                                                                 const std::string& name,
                                                                 const std::string& digest,
                                                                 const std::string& org) const {
  if (name.empty()) return base::Fail("policy group name is required");
  auto client = TRY_WRAP("create client", cfg_.GetPolicyClient());
  pb::PolicyServiceGetGroupRequest req;
  req.set_group_name(name);
  if (!digest.empty()) req.set_digest(digest);
  if (!org.empty()) req.set_organization_name(org);
  auto resp = client->GetGroup(ctx, req);
  if (!resp) return base::Fail(base::Wrapf(resp.error(), "describe policy group '{}': {}", name));
  if (!resp->has_group()) return base::Failf("policy group '{}' not found", name);
  const auto& g = resp->group();
  PolicyGroupDescribeResult r;
  r.name = g.name();
  r.description = g.description();
  r.category = g.category();
  r.builtin = g.builtin();
  r.latest = g.latest();
  r.organization = g.organization_name();
  r.organization_id = g.organization_id();
  r.digest = g.digest();
  if (g.has_raw_group() && !g.builtin()) r.raw_content = g.raw_group().body();
  r.version_refs = VersionRefs(g.version_references());
  return r;
}

base::Result<PolicyGroupListResult> PolicyGroupList::Run(const base::Context& ctx) const {
  auto client = TRY_WRAP("create client", cfg_.GetPolicyClient());
  pb::PolicyServiceListGroupsRequest req;
  if (auto b = BuiltinFilter(only_builtin_, only_custom_)) req.set_builtin(*b);
  auto resp = TRY_WRAP("list policy groups", client->ListGroups(ctx, req));
  PolicyGroupListResult out;
  for (const auto& g : resp.groups()) {
    PolicyGroupItem i;
    i.name = g.name();
    i.description = g.description();
    i.builtin = g.builtin();
    i.organization_id = g.organization_id();
    i.organization = g.organization_name();
    i.digest = g.digest();
    i.latest = g.latest();
    out.policy_groups.push_back(std::move(i));
  }
  return out;
}

}  // namespace qb::platform
