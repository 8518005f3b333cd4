// Where policies and policy groups come from: the reference grammar, the
// descriptor of a loaded document, the document reader with its pinned
// digest check, the remote fetch and the four policy loaders (embedded,
// file, HTTP(S), control plane). Control-plane loads are kept in a cache
// (policies/cache) shared by the loaders of one verifier.
//
//   auto [scheme, rest] = policies::RefParts("file://p.yaml@sha256:ab..");
//   FileLoader l;
//   auto loaded = TRY(l.Load(ctx, attachment));   // policy + descriptor
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/call_channel.h"
#include "base/error.h"
#include "policies/cache/cache.h"
#include "policies/engine/context.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace google::protobuf {
class Message;
}

namespace qb::policies {

using engine::Context;
using AttestationClient = std::shared_ptr<const api::CallChannel>;

// (scheme, rest): split at the first "://"; no scheme when absent.
std::pair<std::string, std::string> RefParts(std::string_view ref);
// (reference without digest, digest): split at the first "@".
std::pair<std::string, std::string> ExtractDigest(std::string_view ref);

struct ProviderRef {
  std::string provider;
  std::string org_name;
  std::string name;  // with "@sha256:<hex>" when the reference had one
};
ProviderRef ProviderParts(std::string_view ref);

struct PolicyDescriptor {
  std::string uri;
  std::string name;
  std::string digest;  // "<algorithm>:<hex>"
  std::string org_name;
};
inline std::string GetURI(const PolicyDescriptor* d) { return d ? d->uri : ""; }
inline std::string GetDigest(const PolicyDescriptor* d) { return d ? d->digest : ""; }

// A remote document server answered outside 2xx: "server returned HTTP %d".
struct RemoteStatusError {
  long status_code = 0;
};

// Bounds of every remote policy, group or script download.
struct FetchLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{60'000};
  size_t max_bytes = 16 << 20;
};

// The client remote documents are fetched with.
struct HttpClient {
  FetchLimits limits;
};

// GET of `url`; failures "requesting remote policy: <cause>" (a non-2xx
// answer carries RemoteStatusError) and "reading remote policy: <cause>".
base::Result<std::string> FetchRemote(const HttpClient* client, const std::string& url);

// Decodes a JSON or YAML document (by the reference's extension) into `out`
// and checks the wanted digest against the SHA-256 of the raw bytes.
base::Result<PolicyDescriptor> UnmarshallResource(std::string_view raw, const std::string& ref,
                                                  const std::string& want_digest,
                                                  google::protobuf::Message* out);

// "unexpected policy reference scheme: %q" unless the scheme is allowed.
base::Result<std::string> EnsureScheme(std::string_view ref,
                                       std::initializer_list<std::string_view> allowed);

struct LoadedPolicy {
  std::shared_ptr<const workflowcontract::v1::Policy> policy;  // null: nothing embedded
  std::optional<PolicyDescriptor> descriptor;
  // The policy document's text when read from a file or URL, so that errors
  // can name its rows; empty otherwise (and after a trip through a cache).
  std::string document;
};

using PolicyCache = cache::Cache<LoadedPolicy>;

// How long a loaded policy or group stays cached by one verifier.
inline constexpr std::chrono::seconds kCacheTTL{300};
// An in-memory cache with that lifetime; null only if the cache could not be
// built, which the loaders treat as no cache.
std::shared_ptr<PolicyCache> NewPolicyCache();

// The JSON pieces of a cached value: a descriptor as {"URI", "Name",
// "Digest", "OrgName"} (null when absent) and a message in its protobuf
// JSON form (null when absent).
nlohmann::json DescriptorToJSON(const std::optional<PolicyDescriptor>& d);
base::Result<std::optional<PolicyDescriptor>> DescriptorFromJSON(const nlohmann::json& j);
base::Result<nlohmann::json> MessageToJSON(const google::protobuf::Message* m);
base::Status MessageFromJSON(const nlohmann::json& j, google::protobuf::Message* out);

// Concurrent calls with one key share the first caller's result.
template <class T>
class Flight {
 public:
  base::Result<T> Do(const std::string& key, const std::function<base::Result<T>()>& fn) {
    std::shared_future<base::Result<T>> fut;
    std::shared_ptr<std::promise<base::Result<T>>> mine;
    {
      std::lock_guard l(mu_);
      auto it = calls_.find(key);
      if (it != calls_.end()) {
        fut = it->second;
      } else {
        mine = std::make_shared<std::promise<base::Result<T>>>();
        fut = mine->get_future().share();
        calls_[key] = fut;
      }
    }
    if (!mine) return fut.get();
    auto r = fn();
    mine->set_value(r);
    std::lock_guard l(mu_);
    calls_.erase(key);
    return r;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_future<base::Result<T>>> calls_;
};

class Loader {
 public:
  virtual ~Loader() = default;
  virtual std::string TypeName() const = 0;
  virtual base::Result<LoadedPolicy> Load(const Context& ctx,
                                          const workflowcontract::v1::PolicyAttachment& att) = 0;
};

class EmbeddedLoader : public Loader {
 public:
  std::string TypeName() const override { return "*policies.EmbeddedLoader"; }
  base::Result<LoadedPolicy> Load(const Context& ctx,
                                  const workflowcontract::v1::PolicyAttachment& att) override;
};

class FileLoader : public Loader {
 public:
  std::string TypeName() const override { return "*policies.FileLoader"; }
  base::Result<LoadedPolicy> Load(const Context& ctx,
                                  const workflowcontract::v1::PolicyAttachment& att) override;
};

class HTTPSLoader : public Loader {
 public:
  explicit HTTPSLoader(const HttpClient* client) : client_(client) {}
  std::string TypeName() const override { return "*policies.HTTPSLoader"; }
  base::Result<LoadedPolicy> Load(const Context& ctx,
                                  const workflowcontract::v1::PolicyAttachment& att) override;

 private:
  const HttpClient* client_;
};

class QuillbeamLoader : public Loader {
 public:
  QuillbeamLoader(AttestationClient client, std::shared_ptr<PolicyCache> cache)
      : client_(std::move(client)), cache_(std::move(cache)) {}
  std::string TypeName() const override { return "*policies.QuillbeamLoader"; }
  base::Result<LoadedPolicy> Load(const Context& ctx,
                                  const workflowcontract::v1::PolicyAttachment& att) override;

 private:
  base::Result<LoadedPolicy> Fetch(const std::string& key);
  AttestationClient client_;
  std::shared_ptr<PolicyCache> cache_;
  Flight<LoadedPolicy> flight_;
};

// "<algorithm>:<hex>" of a control-plane reply: sha256 with 64 or sha512
// with 128 lower-case hex digits.
base::Result<std::pair<std::string, std::string>> ParseDigest(std::string_view digest);

// The first value of the query parameter "org" of a URL, empty when absent.
std::string OrgFromURL(std::string_view url);

// What the policy and the group loaders of the control plane share: the
// cache, the reference check, the call under its own 30-second deadline (a
// caller giving up does not cancel a fetch others may share) and the
// descriptor of the reply. `what` is "policy" or "group"; `fill` names the
// document in the request, `make` builds the value from the reply.
template <class Loaded, class Stub, class Req, class Resp, class Fill, class Make>
base::Result<Loaded> FetchFromControlPlane(
    const std::string& key, std::string_view what, const AttestationClient& client,
    cache::Cache<Loaded>* cache,
    grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), Fill fill, Make make) {
  const auto fetch_ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  if (cache) {
    if (auto hit = cache->Get(fetch_ctx, key); hit && hit->found) return hit->value;
  }
  auto [scheme, rest] = RefParts(key);
  if (!scheme.empty() && scheme != "quillbeam")
    return base::Failf("invalid {} reference \"{}\"", what, key);
  auto parts = ProviderParts(key);
  auto fail = [&](const base::Error& e) {
    return base::Fail(base::Wrapf(e, "requesting remote {} (provider: {}, name: {}): {}", what,
                                  parts.provider, parts.name));
  };
  if (!client) return fail(base::Error::New("no control-plane connection"));
  Req req;
  req.set_provider(parts.provider);
  req.set_org_name(parts.org_name);
  fill(req, parts.name);
  auto resp =
      api::Call(*client, method, req, api::CallContext::WithTimeout(std::chrono::seconds(30)));
  if (!resp) return fail(resp.error());
  auto [alg, hex] = TRY(ParseDigest(resp->reference().digest()));
  std::string org = parts.org_name;
  if (auto o = OrgFromURL(resp->reference().url()); !o.empty()) org = o;
  Loaded out = make(*resp, PolicyDescriptor{.uri = resp->reference().url(),
                                            .name = parts.name,
                                            .digest = fmt::format("{}:{}", alg, hex),
                                            .org_name = org});
  if (cache) (void)cache->Set(fetch_ctx, key, out);
  return out;
}

}  // namespace qb::policies

namespace qb::policies::cache {
// {"policy": <the policy's JSON>, "reference": {"URI", "Name", "Digest",
// "OrgName"}}, for a backend that keeps values as bytes.
template <>
struct JsonCodec<LoadedPolicy> {
  static base::Result<std::string> Encode(const LoadedPolicy& v);
  static base::Result<LoadedPolicy> Decode(std::string_view text);
};
}  // namespace qb::policies::cache
