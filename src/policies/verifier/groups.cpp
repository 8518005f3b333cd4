#include "policies/verifier/groups.h"

#include <google/protobuf/util/json_util.h>

#include <filesystem>

#include <fmt/core.h>

#include "api/validate.h"
#include "base/files.h"
#include "controlplane/v1/workflow_run.grpc.pb.h"
#include "policies/netguard/netguard.h"

namespace qb::policies {

namespace wc = workflowcontract::v1;
namespace pb = controlplane::v1;

namespace {

bool MissingOrOldSchema(const base::Error& err) {
  if (const auto* st = base::As<RemoteStatusError>(err); st && st->status_code == 404) return true;
  bool hit = false;
  err.Walk([&](const base::Error& e) {
    const auto& m = e.Message();
    if (m.rfind("unmarshalling policy spec", 0) == 0 || m.rfind("validating policy spec", 0) == 0 ||
        m.find("not found") != std::string::npos || m.find("NotFound") != std::string::npos ||
        m.find("no such file") != std::string::npos ||
        m.find("No such file") != std::string::npos) {
      hit = true;
    }
    return hit;
  });
  return hit;
}

}  // namespace

base::Result<LoadedGroup> FileGroupLoader::Load(const Context&,
                                                const wc::PolicyGroupAttachment& att) {
  auto [ref, want] = ExtractDigest(att.ref());
  auto path = TRY(EnsureScheme(ref, {"file"}));
  auto raw = base::ReadFile(std::filesystem::path(path).lexically_normal());
  if (!raw) return base::Fail(base::Wrap("loading policy spec", raw.error()));
  auto g = std::make_shared<wc::PolicyGroup>();
  auto d = UnmarshallResource(*raw, ref, want, g.get());
  if (!d) return base::Fail(base::Wrap("unmarshalling policy spec", d.error()));
  return LoadedGroup{g, *d};
}

base::Result<LoadedGroup> HTTPSGroupLoader::Load(const Context&,
                                                 const wc::PolicyGroupAttachment& att) {
  auto [ref, want] = ExtractDigest(att.ref());
  if (auto s = EnsureScheme(ref, {"http", "https"}); !s) {
    return base::Fail(base::Wrapf(s.error(), "invalid policy reference \"{}\": {}", att.ref()));
  }
  auto raw = TRY(FetchRemote(client_, ref));
  auto g = std::make_shared<wc::PolicyGroup>();
  auto d = UnmarshallResource(raw, ref, want, g.get());
  if (!d) return base::Fail(base::Wrap("unmarshalling policy spec", d.error()));
  return LoadedGroup{g, *d};
}

base::Result<LoadedGroup> QuillbeamGroupLoader::Load(const Context& ctx,
                                                     const wc::PolicyGroupAttachment& att) {
  const std::string key = att.ref();
  if (cache_) {
    // A failing cache is read as a miss.
    if (auto hit = cache_->Get(ctx, key); hit && hit->found) return hit->value;
  }
  return flight_.Do(key, [&] { return Fetch(key); });
}

base::Result<LoadedGroup> QuillbeamGroupLoader::Fetch(const std::string& key) {
  return FetchFromControlPlane<LoadedGroup>(
      key, "group", client_, cache_.get(), &pb::AttestationService::Stub::GetPolicyGroup,
      [](pb::AttestationServiceGetPolicyGroupRequest& req, const std::string& name) {
        req.set_group_name(name);
      },
      [](const pb::AttestationServiceGetPolicyGroupResponse& resp, PolicyDescriptor d) {
        return LoadedGroup{std::make_shared<wc::PolicyGroup>(resp.group()), std::move(d)};
      });
}

std::shared_ptr<GroupCache> NewGroupCache() {
  auto c = cache::New<LoadedGroup>({cache::WithTTL(kCacheTTL)});
  return c ? *c : nullptr;
}

base::Result<LoadedGroup> LoadPolicyGroup(const Context& ctx, const wc::PolicyGroupAttachment& att,
                                          const GroupLoaderOptions& opts) {
  std::unique_ptr<GroupLoader> loader;
  if (att.ref().empty()) {
    return base::Fail(
        base::Wrap("failed to get a loader for policy group",
                   base::Error::New("policy group must be referenced in the attachment")));
  }
  auto [scheme, rest] = RefParts(att.ref());
  if (scheme == "file") {
    loader = std::make_unique<FileGroupLoader>();
  } else if (scheme == "http" || scheme == "https") {
    if (scheme == "http" && ExtractDigest(att.ref()).second.empty()) {
      opts.logger.Warn(
          "policy group fetched over plain http without a pinned digest; its content "
          "is not protected in transit",
          {{"group", att.ref()}});
    }
    loader = std::make_unique<HTTPSGroupLoader>(opts.http);
  } else if (scheme == "quillbeam" || scheme.empty()) {
    loader = std::make_unique<QuillbeamGroupLoader>(opts.client,
                                                    opts.cache ? opts.cache : NewGroupCache());
  } else {
    return base::Fail(base::Wrap("failed to get a loader for policy group",
                                 base::Errorf("policy scheme not supported: \"{}\"", scheme)));
  }
  opts.logger.Debug(
      fmt::format("loading policy group \"{}\" using {}", att.ref(), loader->TypeName()));
  auto g = loader->Load(ctx, att);
  if (!g) return base::Fail(base::Wrap("failed to load policy group", g.error()));
  if (auto st = api::Validate(*g->group); !st) {
    return base::Fail(base::Wrap("validating policy spec", st.error()));
  }
  return g;
}

base::Result<wc::PolicyGroup::Material> InterpolateGroupMaterial(const wc::PolicyGroup::Material& m,
                                                                 const StringMap& bindings) {
  wc::PolicyGroup::Material out = m;
  out.set_name(TRY(ApplyBinding(m.name(), &bindings)));
  return out;
}

base::Result<std::vector<PolicyEvaluation>> PolicyGroupVerifier::EvaluateGroup(
    const Context& ctx, const wc::PolicyGroupAttachment& gatt, const LoadedGroup& group,
    const StringMap& bindings, const std::vector<const wc::PolicyAttachment*>& atts,
    const engine::Input& input, const EvalOptions& base_opts) {
  std::vector<std::optional<PolicyEvaluation>> slots(atts.size());
  const PolicyDescriptor* d = group.descriptor ? &*group.descriptor : nullptr;
  auto st = PolicyVerifier::RunTasks(
      ctx, atts.size(), verifier->options().max_concurrency,
      [&](const Context& c, size_t i) -> base::Status {
        const wc::PolicyAttachment* att = atts[i];
        if (gatt.skip_size() > 0) {
          auto loaded = verifier->LoadPolicySpec(c, *att);
          if (!loaded) {
            auto e = base::Wrap("failed to check if policy should be skipped",
                                base::Wrap("failed to load policy to get name", loaded.error()));
            return base::Fail(MakePolicyError(e));
          }
          const auto& name = loaded->policy->metadata().name();
          if (std::find(gatt.skip().begin(), gatt.skip().end(), name) != gatt.skip().end()) {
            logger.Debug("skipping attestation policy per skip list", {{"policy", name}});
            return base::Ok();
          }
        }
        wc::PolicyAttachment gated;
        if (gatt.has_gate() && gatt.gate() && !(att->has_gate() && att->gate())) {
          gated = *att;
          gated.set_gate(true);
          att = &gated;
        }
        EvalOptions eo = base_opts;
        eo.bindings = &bindings;
        auto r = verifier->EvaluatePolicyAttachment(c, *att, input, eo);
        if (!r) return base::Fail(MakePolicyError(r.error()));
        if (*r) {
          SetReference((*r)->mutable_group_reference(), group.group->metadata().name(),
                       d ? *d : PolicyDescriptor{});
          slots[i] = std::move(**r);
        }
        return base::Ok();
      });
  if (!st) return base::Fail(st.error());
  return TakeEvaluations(slots);
}

base::Result<std::vector<PolicyEvaluation>> PolicyGroupVerifier::VerifyMaterial(
    const Context& ctx, const api::CraftedMaterial& material, const std::string& path,
    std::string_view sanitized, const rego::Value& document) {
  std::vector<PolicyEvaluation> out;
  if (!groups || CarriesPolicyInput(material)) return out;
  GroupLoaderOptions lo{client, logger, cache, verifier->http_client()};
  std::optional<engine::Input> input;
  for (const auto& gatt : *groups) {
    auto group = LoadPolicyGroup(ctx, gatt, lo);
    if (!group) return base::Fail(MakePolicyError(group.error()));
    StringMap with(gatt.with().begin(), gatt.with().end());
    auto bindings = ComputeArguments(group->group->metadata().name(), group->group->spec().inputs(),
                                     with, nullptr, logger, verifier->options().execution_timeout);
    if (!bindings) return base::Fail(MakePolicyError(bindings.error()));
    std::vector<const wc::PolicyAttachment*> atts;
    for (const auto& gm : group->group->spec().policies().materials()) {
      auto m = InterpolateGroupMaterial(gm, *bindings);
      if (!m) return base::Fail(MakePolicyError(m.error()));
      if (!m->name().empty()) {
        bool prefix = m->match_mode() == wc::PolicyAttachment::MaterialSelector::PREFIX;
        bool ok = prefix ? material.id().rfind(m->name(), 0) == 0 : material.id() == m->name();
        if (!ok) continue;
      }
      for (const auto& att : gm.policies()) {
        auto loaded = verifier->LoadPolicySpec(ctx, att);
        if (!loaded) {
          return base::Fail(MakePolicyError(base::Wrapf(
              loaded.error(), "failed to load policy attachment \"{}\": {}", att.ref())));
        }
        auto kinds = GetPolicyTypes(*loaded->policy);
        if (kinds.empty() ||
            std::find(kinds.begin(), kinds.end(), material.material_type()) != kinds.end()) {
          atts.push_back(&att);
        }
      }
    }
    if (atts.empty()) continue;
    // Read once, for the first group with policies for the material.
    if (!input) {
      auto read = MaterialInput(material, path, sanitized, document);
      if (!read) return base::Fail(MakePolicyError(read.error()));
      input.emplace(std::move(*read));
    }
    auto evals =
        TRY(EvaluateGroup(ctx, gatt, *group, *bindings, atts, *input,
                          {.material_name = material.id(), .kind = material.material_type()}));
    for (auto& e : evals) out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<PolicyEvaluation>> PolicyGroupVerifier::VerifyStatement(
    const Context& ctx, const in_toto_attestation::v1::Statement& statement) {
  std::vector<PolicyEvaluation> out;
  if (!groups) return out;
  GroupLoaderOptions lo{client, logger, cache, verifier->http_client()};
  for (const auto& gatt : *groups) {
    auto group = LoadPolicyGroup(ctx, gatt, lo);
    if (!group) {
      // Only a refusal of the network guard is the user's to fix here.
      if (base::Is(group.error(), netguard::ErrBlockedRequest())) {
        return base::Fail(MakePolicyError(group.error()));
      }
      // A gated group guards the attestation: losing it is reported unless
      // it is missing or of an older schema.
      if (gatt.has_gate() && gatt.gate() && !MissingOrOldSchema(group.error())) {
        return base::Fail(MakePolicyError(group.error()));
      }
      logger.Warn(fmt::format(
          "policy group '{}' skipped since it's not found or it might use an old schema version",
          gatt.ref()));
      continue;
    }
    StringMap with(gatt.with().begin(), gatt.with().end());
    auto bindings = ComputeArguments(group->group->metadata().name(), group->group->spec().inputs(),
                                     with, nullptr, logger, verifier->options().execution_timeout);
    if (!bindings) return base::Fail(MakePolicyError(bindings.error()));
    std::string input;
    auto st = google::protobuf::util::MessageToJsonString(statement, &input);
    if (!st.ok()) return base::Fail(MakePolicyError(base::Error::New(std::string(st.message()))));
    std::vector<const wc::PolicyAttachment*> atts;
    for (const auto& a : group->group->spec().policies().attestation()) atts.push_back(&a);
    auto evals = TRY(EvaluateGroup(ctx, gatt, *group, *bindings, atts, input,
                                   {.kind = wc::CraftingSchema::Material::ATTESTATION}));
    for (auto& e : evals) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace qb::policies

namespace qb::policies::cache {

base::Result<std::string> JsonCodec<LoadedGroup>::Encode(const LoadedGroup& v) {
  auto group = TRY(MessageToJSON(v.group.get()));
  nlohmann::json j{{"group", std::move(group)}, {"reference", DescriptorToJSON(v.descriptor)}};
  return j.dump();
}

base::Result<LoadedGroup> JsonCodec<LoadedGroup>::Decode(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("not a JSON object");
  LoadedGroup out;
  if (auto it = j.find("group"); it != j.end() && !it->is_null()) {
    auto g = std::make_shared<workflowcontract::v1::PolicyGroup>();
    TRY_WRAP("group", MessageFromJSON(*it, g.get()));
    out.group = std::move(g);
  }
  if (auto it = j.find("reference"); it != j.end()) out.descriptor = TRY(DescriptorFromJSON(*it));
  return out;
}

}  // namespace qb::policies::cache
