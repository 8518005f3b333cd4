/*
 * Lets policies look up an artifact's referrers at the control plane. RegisterDiscoverBuiltin
 * wraps a client in a DiscoverService and registers a Rego function over it; DiscoverHostAnswer
 * gives the same answer as JSON text. Both go through DiscoverService::Discover, which fetches the
 * pages and merges them, and ToJson, which shapes the result. Without a client Discover gives an
 * empty optional, which is different from an error and from a digest the service does not know.
 */
#include "policies/engine/builtins/discover.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "api/error_reason.h"
#include "base/rpc_status.h"
#include "controlplane/v1/referrer.grpc.pb.h"
#include "policies/engine/builtins/registry.h"
#include "rego/json.h"

namespace qb::policies::engine::builtins {

namespace {

// The value of NOT_FOUND in gRPC, compared as a number because RpcStatus carries the code that
// way.
constexpr int kGrpcNotFound = 5;

// Leaves out fields with empty or false values, so a policy must treat a missing key as empty.
// `top` marks the outermost item, which has "references" even when the list is empty; a nested
// item has the key only if it has references of its own.
nlohmann::ordered_json ItemJson(const pb::ReferrerItem& it, bool top) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!it.digest().empty()) j["digest"] = it.digest();
  if (!it.kind().empty()) j["kind"] = it.kind();
  if (it.downloadable()) j["downloadable"] = true;
  if (it.has_created_at()) {
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    // Zero parts are dropped as well: a time of 5 s and 0 ns gives {"seconds": 5}, and a set time
    // of zero gives {}.
    if (it.created_at().seconds() != 0) t["seconds"] = it.created_at().seconds();
    if (it.created_at().nanos() != 0) t["nanos"] = it.created_at().nanos();
    j["created_at"] = std::move(t);
  }
  // Map order is the schema runtime's; the policy sees objects sorted anyway.
  auto text_map = [](const auto& m) {
    std::map<std::string, std::string> sorted(m.begin(), m.end());
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, v] : sorted) o[k] = v;
    return o;
  };
  if (!it.metadata().empty()) j["metadata"] = text_map(it.metadata());
  if (!it.annotations().empty()) j["annotations"] = text_map(it.annotations());
  if (top || it.references_size() > 0) {
    nlohmann::ordered_json refs = nlohmann::ordered_json::array();
    for (const auto& r : it.references()) refs.push_back(ItemJson(r, false));
    j["references"] = std::move(refs);
  }
  return j;
}

// Checks the operands before any call is made. Without a client the policy gets null, while a
// failed call becomes an error of the builtin.
base::Status DiscoverImpl(const std::shared_ptr<const DiscoverService>& svc,
                          const ::rego::BuiltinContext& bctx, std::span<const ::rego::Value> ops,
                          const ResultCallback& result) {
  if (ops.empty() || !ops[0].Is(::rego::Kind::kString))
    return base::Fail("digest must be a string");
  if (ops.size() < 2 || !ops[1].Is(::rego::Kind::kString))
    return base::Fail("kind must be a string");
  auto res = svc->Discover(ContextOf(bctx), ops[0].AsString(), ops[1].AsString());
  if (!res) return base::Fail(base::Wrapf(res.error(), "failed to call discover endpoint: {}"));
  if (!*res) return result(::rego::Value::Null());
  return result(::rego::FromJson(ToJson(**res)));
}

}  // namespace

GrpcReferrerClient::GrpcReferrerClient(ControlPlaneConnection channel, ContextFactory new_context)
    : channel_(std::move(channel)), new_context_(std::move(new_context)) {}

// Makes a single call. A ClientContext serves one RPC only, so each page that Discover asks for
// gets a new one, from the factory if there is one.
base::Result<pb::ReferrerServiceDiscoverPrivateResponse> GrpcReferrerClient::DiscoverPrivate(
    const Context& ctx, const pb::ReferrerServiceDiscoverPrivateRequest& req) {
  std::unique_ptr<grpc::ClientContext> cctx;
  if (new_context_)
    cctx = TRY(new_context_());
  else
    cctx = std::make_unique<grpc::ClientContext>();
  if (ctx.HasDeadline()) {
    // gRPC is given a system clock time, so the time left is measured on the context's clock and
    // added to the current system time. With 30 s left the deadline is 30 s from now; one already
    // past stays in the past and the call fails.
    auto left = ctx.Deadline() - Context::Clock::now();
    cctx->set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  pb::ReferrerService::Stub stub(channel_.Channel());
  pb::ReferrerServiceDiscoverPrivateResponse resp;
  grpc::Status st = stub.DiscoverPrivate(cctx.get(), req, &resp);
  if (!st.ok()) return base::Fail(api::FromGrpcStatus(st));
  return resp;
}

// With no item the answer is {"references": [], "truncated": false}, so both keys can be relied on
// whenever the answer is not null.
nlohmann::ordered_json ToJson(const DiscoverResult& r) {
  nlohmann::ordered_json j =
      r.item ? ItemJson(*r.item, true)
             : nlohmann::ordered_json{{"references", nlohmann::ordered_json::array()}};
  j["truncated"] = r.truncated;
  return j;
}

// Merges the pages into the first page's item: three pages of two references each give one item
// with six. The request is reused, with only the cursor changed between calls.
base::Result<std::optional<DiscoverResult>> DiscoverService::Discover(
    const Context& ctx, const std::string& digest, const std::string& kind) const {
  if (!client_) return std::optional<DiscoverResult>();
  pb::ReferrerServiceDiscoverPrivateRequest req;
  req.set_digest(digest);
  req.set_kind(kind);
  req.mutable_pagination()->set_limit(kDiscoverPageLimit);
  auto first = client_->DiscoverPrivate(ctx, req);
  DiscoverResult out;
  if (!first) {
    const base::RpcStatus* s = base::RpcStatusOf(first.error());
    if (!s || s->code != kGrpcNotFound) return base::Fail(first.error());
    // An unknown digest is an answer, not a failure: an item with the digest and kind asked for
    // and no references.
    pb::ReferrerItem item;
    item.set_digest(digest);
    item.set_kind(kind);
    out.item = std::move(item);
    return std::optional<DiscoverResult>(std::move(out));
  }
  // Copied out before `first` is moved from on the next line. Without a result there is no item to
  // add to, and the loop does not start.
  if (first->has_result()) out.item = first->result();
  pb::ReferrerServiceDiscoverPrivateResponse last = std::move(*first);
  int pages = 1;
  while (out.item && !last.pagination().next_cursor().empty()) {
    // Reached only while a cursor is pending, so a list that ends exactly on the last allowed page
    // is not marked as truncated.
    if (pages >= kDiscoverMaxPages) {
      out.truncated = true;
      break;
    }
    std::string cursor = last.pagination().next_cursor();
    req.mutable_pagination()->set_cursor(cursor);
    auto next = client_->DiscoverPrivate(ctx, req);
    // An error on a later page, NOT_FOUND included, discards what was gathered; a partial list is
    // never returned as if complete.
    if (!next) return base::Fail(next.error());
    // A service that hands the same cursor back would page for ever.
    if (next->pagination().next_cursor() == cursor) {
      // Leaves before the references of this page are added, so they are not in the result.
      out.truncated = true;
      break;
    }
    if (next->has_result())
      for (const auto& r : next->result().references()) *out.item->add_references() = r;
    ++pages;
    last = std::move(*next);
  }
  return std::optional<DiscoverResult>(std::move(out));
}

// Gives nothing for a missing client, a failed call and text that cannot be encoded alike; the
// caller cannot tell these apart.
std::optional<std::string> DiscoverHostAnswer(const Context& ctx, const DiscoverService& svc,
                                              const std::string& digest, const std::string& kind) {
  auto res = svc.Discover(ctx, digest, kind);
  if (!res || !*res) return std::nullopt;
  try {
    return ToJson(**res).dump();
  } catch (const std::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

base::Status RegisterDiscoverBuiltin(std::shared_ptr<ReferrerClient> client) {
  auto svc = std::make_shared<const DiscoverService>(std::move(client));
  ::rego::BuiltinDecl d;
  d.name = kDiscoverBuiltin;
  d.description = "Discovers artifact graph data by calling the Referrer quillbeam service";
  d.args = {"string", "string"};
  d.arg_names = {"digest", "kind"};
  d.result = "any";
  // The answer comes from a remote service, so equal arguments may give different results.
  d.nondeterministic = true;
  return Register(
      std::move(d),
      [svc](const ::rego::BuiltinContext& bctx, std::span<const ::rego::Value> ops,
            const ResultCallback& result) { return DiscoverImpl(svc, bctx, ops, result); });
}

base::Status RegisterDiscoverBuiltin(ControlPlaneConnection conn) {
  std::shared_ptr<ReferrerClient> client;
  // Without a connection the client stays null. The function is registered all the same and
  // answers null when called.
  if (conn) client = std::make_shared<GrpcReferrerClient>(std::move(conn));
  return RegisterDiscoverBuiltin(std::move(client));
}

}  // namespace qb::policies::engine::builtins
