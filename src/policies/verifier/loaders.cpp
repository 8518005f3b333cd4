#include "policies/verifier/loaders.h"

#include <curl/curl.h>
#include <google/protobuf/util/json_util.h>

#include <filesystem>

#include "api/document.h"
#include "base/files.h"
#include "base/hash.h"
#include "controlplane/v1/workflow_run.grpc.pb.h"
#include "http/client.h"

namespace qb::policies {

namespace wc = workflowcontract::v1;
namespace pb = controlplane::v1;

std::pair<std::string, std::string> RefParts(std::string_view ref) {
  auto pos = ref.find("://");
  if (pos == std::string_view::npos) return {"", std::string(ref)};
  return {std::string(ref.substr(0, pos)), std::string(ref.substr(pos + 3))};
}

std::pair<std::string, std::string> ExtractDigest(std::string_view ref) {
  auto pos = ref.find('@');
  if (pos == std::string_view::npos) return {std::string(ref), ""};
  return {std::string(ref.substr(0, pos)), std::string(ref.substr(pos + 1))};
}

ProviderRef ProviderParts(std::string_view ref) {
  std::string_view text = ref;
  std::string digest;
  if (auto p = ref.find("@sha256:"); p != std::string_view::npos) {
    text = ref.substr(0, p);
    digest = std::string(ref.substr(p + 8));
  }
  if (auto p = text.find("://"); p != std::string_view::npos) text = text.substr(p + 3);
  ProviderRef out;
  std::string_view name = text;
  if (auto p = text.find(':'); p != std::string_view::npos) {
    out.provider = std::string(text.substr(0, p));
    name = text.substr(p + 1);
  }
  if (auto p = name.find('/'); p != std::string_view::npos) {
    out.org_name = std::string(name.substr(0, p));
    name = name.substr(p + 1);
  }
  out.name = std::string(name);
  if (!digest.empty()) out.name = fmt::format("{}@sha256:{}", out.name, digest);
  return out;
}

base::Result<std::string> EnsureScheme(std::string_view ref,
                                       std::initializer_list<std::string_view> allowed) {
  auto [scheme, rest] = RefParts(ref);
  for (auto a : allowed) {
    if (scheme == a) return rest;
  }
  return base::Failf("unexpected policy reference scheme: \"{}\"", scheme);
}

base::Result<std::string> FetchRemote(const HttpClient* client, const std::string& url) {
  static const HttpClient kDefault;
  const HttpClient& c = client ? *client : kDefault;
  auto resp = http::Fetch(base::Context::Background(), {.url = url},
                          {.connect_timeout = c.limits.connect_timeout,
                           .timeout = c.limits.total_timeout,
                           .max_body = c.limits.max_bytes,
                           .max_redirects = 10});
  if (!resp) {
    if (http::IsKind(resp.error(), http::ErrorKind::kTooLarge)) {
      return base::Fail(
          base::Wrap("reading remote policy",
                     base::Errorf("document larger than {} bytes", c.limits.max_bytes)));
    }
    return base::Fail(base::Wrap("requesting remote policy", http::WithShortText(resp.error())));
  }
  if (resp->status < 200 || resp->status > 299) {
    auto st = base::Error::WithPayload(RemoteStatusError{resp->status},
                                       fmt::format("server returned HTTP {}", resp->status));
    return base::Fail(base::Wrap("requesting remote policy", st));
  }
  return std::move(resp->body);
}

base::Result<PolicyDescriptor> UnmarshallResource(std::string_view raw, const std::string& ref,
                                                  const std::string& want_digest,
                                                  google::protobuf::Message* out) {
  std::string ext;
  auto slash = ref.find_last_of("/\\");
  std::string_view last =
      slash == std::string::npos ? std::string_view(ref) : std::string_view(ref).substr(slash + 1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos)
    ext = std::string(last.substr(dot));
  auto json = api::LoadJSONBytes(raw, ext);
  if (!json) return base::Fail(base::Wrap("loading resource spec", json.error()));
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  auto st = google::protobuf::util::JsonStringToMessage(*json, out, opts);
  if (!st.ok()) {
    return base::Fail(
        base::Wrap("unmarshalling policy spec", base::Error::New(std::string(st.message()))));
  }
  std::string got = "sha256:" + base::Sha256Hex(raw);
  if (!want_digest.empty() && want_digest != got) {
    return base::Failf("digest mismatch: got {}, want {}", got, want_digest);
  }
  return PolicyDescriptor{.uri = ref, .digest = got};
}

base::Result<LoadedPolicy> EmbeddedLoader::Load(const Context&, const wc::PolicyAttachment& att) {
  LoadedPolicy out;
  if (att.has_embedded()) out.policy = std::make_shared<wc::Policy>(att.embedded());
  return out;
}

base::Result<LoadedPolicy> FileLoader::Load(const Context&, const wc::PolicyAttachment& att) {
  auto [ref, want] = ExtractDigest(att.ref());
  auto path = TRY(EnsureScheme(ref, {"file"}));
  auto raw = base::ReadFile(std::filesystem::path(path).lexically_normal());
  if (!raw) return base::Fail(base::Wrap("loading policy spec", raw.error()));
  auto p = std::make_shared<wc::Policy>();
  auto d = UnmarshallResource(*raw, ref, want, p.get());
  if (!d) return base::Fail(base::Wrap("unmarshalling policy spec", d.error()));
  return LoadedPolicy{p, *d, std::move(*raw)};
}

base::Result<LoadedPolicy> HTTPSLoader::Load(const Context&, const wc::PolicyAttachment& att) {
  auto [ref, want] = ExtractDigest(att.ref());
  if (auto s = EnsureScheme(ref, {"http", "https"}); !s) {
    return base::Fail(base::Wrapf(s.error(), "invalid policy reference \"{}\": {}", att.ref()));
  }
  auto raw = TRY(FetchRemote(client_, ref));
  auto p = std::make_shared<wc::Policy>();
  auto d = UnmarshallResource(raw, ref, want, p.get());
  if (!d) return base::Fail(base::Wrap("unmarshalling policy spec", d.error()));
  return LoadedPolicy{p, *d, std::string(raw)};
}

base::Result<std::pair<std::string, std::string>> ParseDigest(std::string_view digest) {
  auto bad = [&](std::string why) {
    return base::Fail(base::Wrap("parsing digest", base::Error::New(std::move(why))));
  };
  auto colon = digest.find(':');
  if (colon == std::string_view::npos) return bad(fmt::format("invalid digest \"{}\"", digest));
  std::string alg(digest.substr(0, colon));
  std::string hex(digest.substr(colon + 1));
  size_t want = alg == "sha256" ? 64 : alg == "sha512" ? 128 : 0;
  if (want == 0) return bad(fmt::format("unsupported digest algorithm \"{}\"", alg));
  if (hex.size() != want || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return bad(fmt::format("invalid {} digest \"{}\"", alg, hex));
  }
  return std::pair{alg, hex};
}

std::string OrgFromURL(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = url.substr(q + 1);
  if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view kv = query.substr(0, amp);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == "org" && eq != std::string_view::npos) {
      int n = 0;
      char* dec =
          curl_easy_unescape(nullptr, kv.data() + eq + 1, static_cast<int>(kv.size() - eq - 1), &n);
      std::string v(dec, static_cast<size_t>(n));
      curl_free(dec);
      for (auto& ch : v) {
        if (ch == '+') ch = ' ';
      }
      return v;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return "";
}

base::Result<LoadedPolicy> QuillbeamLoader::Load(const Context& ctx,
                                                 const wc::PolicyAttachment& att) {
  const std::string key = att.ref();
  if (cache_) {
    // A failing cache is read as a miss.
    if (auto hit = cache_->Get(ctx, key); hit && hit->found) return hit->value;
  }
  return flight_.Do(key, [&] { return Fetch(key); });
}

base::Result<LoadedPolicy> QuillbeamLoader::Fetch(const std::string& key) {
  return FetchFromControlPlane<LoadedPolicy>(
      key, "policy", client_, cache_.get(), &pb::AttestationService::Stub::GetPolicy,
      [](pb::AttestationServiceGetPolicyRequest& req, const std::string& name) {
        req.set_policy_name(name);
      },
      [](const pb::AttestationServiceGetPolicyResponse& resp, PolicyDescriptor d) {
        return LoadedPolicy{std::make_shared<wc::Policy>(resp.policy()), std::move(d)};
      });
}

std::shared_ptr<PolicyCache> NewPolicyCache() {
  auto c = cache::New<LoadedPolicy>({cache::WithTTL(kCacheTTL)});
  return c ? *c : nullptr;
}

nlohmann::json DescriptorToJSON(const std::optional<PolicyDescriptor>& d) {
  if (!d) return nullptr;
  return {{"URI", d->uri}, {"Name", d->name}, {"Digest", d->digest}, {"OrgName", d->org_name}};
}

base::Result<std::optional<PolicyDescriptor>> DescriptorFromJSON(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) return base::Fail("reference: not an object");
  PolicyDescriptor d;
  for (auto [name, field] : {std::pair{"URI", &d.uri}, std::pair{"Name", &d.name},
                             std::pair{"Digest", &d.digest}, std::pair{"OrgName", &d.org_name}}) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Failf("reference: {} is not a string", name);
    *field = it->get<std::string>();
  }
  return d;
}

base::Result<nlohmann::json> MessageToJSON(const google::protobuf::Message* m) {
  if (!m) return nlohmann::json(nullptr);
  std::string text;
  if (auto st = google::protobuf::util::MessageToJsonString(*m, &text); !st.ok()) {
    return base::Fail(std::string(st.message()));
  }
  return nlohmann::json::parse(text);
}

base::Status MessageFromJSON(const nlohmann::json& j, google::protobuf::Message* out) {
  if (auto st = google::protobuf::util::JsonStringToMessage(j.dump(), out); !st.ok()) {
    return base::Fail(std::string(st.message()));
  }
  return base::Ok();
}

}  // namespace qb::policies

namespace qb::policies::cache {

base::Result<std::string> JsonCodec<LoadedPolicy>::Encode(const LoadedPolicy& v) {
  auto policy = TRY(MessageToJSON(v.policy.get()));
  nlohmann::json j{{"policy", std::move(policy)}, {"reference", DescriptorToJSON(v.descriptor)}};
  return j.dump();
}

base::Result<LoadedPolicy> JsonCodec<LoadedPolicy>::Decode(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("not a JSON object");
  LoadedPolicy out;
  if (auto it = j.find("policy"); it != j.end() && !it->is_null()) {
    auto p = std::make_shared<workflowcontract::v1::Policy>();
    TRY_WRAP("policy", MessageFromJSON(*it, p.get()));
    out.policy = std::move(p);
  }
  if (auto it = j.find("reference"); it != j.end()) out.descriptor = TRY(DescriptorFromJSON(*it));
  return out;
}

}  // namespace qb::policies::cache
