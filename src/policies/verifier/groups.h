// Policy groups: their loaders (file, HTTP(S), control plane) and the
// verifier that evaluates every group of a contract against a material or
// the statement, marking each record with its group.
//
//   PolicyGroupVerifier gv{.groups = &contract.policy_groups(), .logger = logger,
//                          .client = client, .verifier = &inner};
//   auto evals = TRY(gv.VerifyMaterial(ctx, material, path, ""));
#pragma once

#include <memory>
#include <string>

#include "policies/verifier/verifier.h"

namespace qb::policies {

struct LoadedGroup {
  std::shared_ptr<const workflowcontract::v1::PolicyGroup> group;
  std::optional<PolicyDescriptor> descriptor;
};
using GroupCache = cache::Cache<LoadedGroup>;

// An in-memory group cache whose entries live kCacheTTL; null only if it
// could not be built, which the loaders treat as no cache.
std::shared_ptr<GroupCache> NewGroupCache();

class GroupLoader {
 public:
  virtual ~GroupLoader() = default;
  virtual std::string TypeName() const = 0;
  virtual base::Result<LoadedGroup> Load(
      const Context& ctx, const workflowcontract::v1::PolicyGroupAttachment& att) = 0;
};

class FileGroupLoader : public GroupLoader {
 public:
  std::string TypeName() const override { return "*policies.FileGroupLoader"; }
  base::Result<LoadedGroup> Load(const Context& ctx,
                                 const workflowcontract::v1::PolicyGroupAttachment& att) override;
};

class HTTPSGroupLoader : public GroupLoader {
 public:
  explicit HTTPSGroupLoader(const HttpClient* client) : client_(client) {}
  std::string TypeName() const override { return "*policies.HTTPSGroupLoader"; }
  base::Result<LoadedGroup> Load(const Context& ctx,
                                 const workflowcontract::v1::PolicyGroupAttachment& att) override;

 private:
  const HttpClient* client_;
};

class QuillbeamGroupLoader : public GroupLoader {
 public:
  QuillbeamGroupLoader(AttestationClient client, std::shared_ptr<GroupCache> cache)
      : client_(std::move(client)), cache_(std::move(cache)) {}
  std::string TypeName() const override { return "*policies.QuillbeamGroupLoader"; }
  base::Result<LoadedGroup> Load(const Context& ctx,
                                 const workflowcontract::v1::PolicyGroupAttachment& att) override;

 private:
  base::Result<LoadedGroup> Fetch(const std::string& key);
  AttestationClient client_;
  std::shared_ptr<GroupCache> cache_;
  Flight<LoadedGroup> flight_;
};

struct GroupLoaderOptions {
  AttestationClient client;
  base::Logger logger;
  std::shared_ptr<GroupCache> cache;  // null: a fresh one
  const HttpClient* http = nullptr;
};

base::Result<LoadedGroup> LoadPolicyGroup(const Context& ctx,
                                          const workflowcontract::v1::PolicyGroupAttachment& att,
                                          const GroupLoaderOptions& opts);

base::Result<workflowcontract::v1::PolicyGroup::Material> InterpolateGroupMaterial(
    const workflowcontract::v1::PolicyGroup::Material& m, const StringMap& bindings);

struct PolicyGroupVerifier {
  const google::protobuf::RepeatedPtrField<workflowcontract::v1::PolicyGroupAttachment>* groups =
      nullptr;
  base::Logger logger;
  AttestationClient client;
  PolicyVerifier* verifier = nullptr;
  std::shared_ptr<GroupCache> cache = NewGroupCache();

  base::Result<std::vector<PolicyEvaluation>> VerifyMaterial(const Context& ctx,
                                                             const api::CraftedMaterial& material,
                                                             const std::string& path,
                                                             std::string_view sanitized,
                                                             const rego::Value& document = {});
  base::Result<std::vector<PolicyEvaluation>> VerifyStatement(
      const Context& ctx, const in_toto_attestation::v1::Statement& statement);

 private:
  base::Result<std::vector<PolicyEvaluation>> EvaluateGroup(
      const Context& ctx, const workflowcontract::v1::PolicyGroupAttachment& gatt,
      const LoadedGroup& group, const StringMap& bindings,
      const std::vector<const workflowcontract::v1::PolicyAttachment*>& atts,
      const engine::Input& input, const EvalOptions& base_opts);
};

}  // namespace qb::policies

namespace qb::policies::cache {
// {"group": <the group's JSON>, "reference": <descriptor>}.
template <>
struct JsonCodec<LoadedGroup> {
  static base::Result<std::string> Encode(const LoadedGroup& v);
  static base::Result<LoadedGroup> Decode(std::string_view text);
};
}  // namespace qb::policies::cache
