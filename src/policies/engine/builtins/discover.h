// `quillbeam.discover`: lets a policy ask the control plane for the graph of
// artifacts and attestations linked to a digest, with every page of
// references gathered (at most 10 pages).
//
//   TRY(builtins::RegisterDiscoverBuiltin(conn));        // once, by the frame's pre-run
//   // in a policy: graph := quillbeam.discover(input.digest, "")
//
//   DiscoverService svc(std::make_shared<GrpcReferrerClient>(conn));
//   auto res = TRY(svc.Discover(ctx, "sha256:ab..", ""));  // none without a client
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "controlplane/v1/referrer.pb.h"
#include "policies/engine/context.h"
#include "policies/engine/engine.h"

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace qb::policies::engine::builtins {

namespace pb = ::controlplane::v1;

inline constexpr const char* kDiscoverBuiltin = "quillbeam.discover";
inline constexpr int kDiscoverPageLimit = 100;
inline constexpr int kDiscoverMaxPages = 10;

// The control plane's referrer service, as the discover built-in calls it.
// A failed call carries base::RpcStatus, so NotFound can be told apart.
class ReferrerClient {
 public:
  virtual ~ReferrerClient() = default;
  virtual base::Result<pb::ReferrerServiceDiscoverPrivateResponse> DiscoverPrivate(
      const Context& ctx, const pb::ReferrerServiceDiscoverPrivateRequest& req) = 0;
};

// The referrer client over a gRPC channel. `new_context` gives each call its
// context with the connection's metadata (authorization, organisation); none
// means a bare context, for channels whose credentials carry that already.
class GrpcReferrerClient : public ReferrerClient {
 public:
  using ContextFactory = std::function<base::Result<std::unique_ptr<grpc::ClientContext>>()>;
  explicit GrpcReferrerClient(ControlPlaneConnection channel, ContextFactory new_context = nullptr);
  base::Result<pb::ReferrerServiceDiscoverPrivateResponse> DiscoverPrivate(
      const Context& ctx, const pb::ReferrerServiceDiscoverPrivateRequest& req) override;

 private:
  ControlPlaneConnection channel_;
  ContextFactory new_context_;
};

// A referrer item and whether pages of its references were left out.
struct DiscoverResult {
  std::optional<pb::ReferrerItem> item;
  bool truncated = false;
};

// The plain record form policies see: "digest", "kind", "downloadable",
// "created_at" {"seconds", "nanos"}, "metadata", "annotations" when set,
// "references" (always) and "truncated" (always).
nlohmann::ordered_json ToJson(const DiscoverResult& r);

class DiscoverService {
 public:
  explicit DiscoverService(std::shared_ptr<ReferrerClient> client) : client_(std::move(client)) {}
  // None (and no failure) without a client. A digest the control plane does
  // not know gives an item with only the digest and kind.
  base::Result<std::optional<DiscoverResult>> Discover(const Context& ctx,
                                                       const std::string& digest,
                                                       const std::string& kind) const;

 private:
  std::shared_ptr<ReferrerClient> client_;
};

// The answer of the plug-in host function quillbeam_discover, apart from
// the plug-in memory: the JSON form of the result, or none (the host
// function's 0) on a failure or without a client.
std::optional<std::string> DiscoverHostAnswer(const Context& ctx, const DiscoverService& svc,
                                              const std::string& digest, const std::string& kind);

// Registers quillbeam.discover on the connection (none: the built-in
// answers null). Never fails.
base::Status RegisterDiscoverBuiltin(ControlPlaneConnection conn);
// The same over any referrer client (none: null answers).
base::Status RegisterDiscoverBuiltin(std::shared_ptr<ReferrerClient> client);

}  // namespace qb::policies::engine::builtins
