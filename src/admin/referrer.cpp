#include "admin/referrer.h"

#include "controlplane/v1/referrer.grpc.pb.h"
#include "frame/connection.h"

namespace qb::admin {

namespace pb = controlplane::v1;

base::Json ToJson(const ReferrerItem& item) {
  base::Json j = base::Json::object();
  j["digest"] = item.digest;
  j["kind"] = item.kind;
  j["downloadable"] = item.downloadable;
  j["createdAt"] = base::FormatRFC3339Nano(item.created_at);
  base::Json refs = base::Json::array();
  for (const auto& r : item.references) refs.push_back(r ? ToJson(*r) : base::Json(nullptr));
  j["references"] = std::move(refs);
  if (!item.metadata.empty()) j["metadata"] = item.metadata;
  if (!item.annotations.empty()) j["annotations"] = item.annotations;
  return j;
}

base::Json ToJson(const ReferrerDiscoverResult& result) {
  base::Json j = base::Json::object();
  j["result"] = result.item ? ToJson(*result.item) : base::Json(nullptr);
  if (!result.next_cursor.empty()) j["nextCursor"] = result.next_cursor;
  return j;
}

std::shared_ptr<ReferrerItem> ReferrerItemFromProto(const pb::ReferrerItem* msg) {
  if (!msg) return nullptr;
  auto item = std::make_shared<ReferrerItem>();
  item->digest = msg->digest();
  item->kind = msg->kind();
  item->downloadable = msg->downloadable();
  if (msg->has_created_at())
    item->created_at = base::TimePoint(std::chrono::seconds(msg->created_at().seconds()) +
                                       std::chrono::nanoseconds(msg->created_at().nanos()));
  for (const auto& r : msg->references()) item->references.push_back(ReferrerItemFromProto(&r));
  item->metadata.insert(msg->metadata().begin(), msg->metadata().end());
  item->annotations.insert(msg->annotations().begin(), msg->annotations().end());
  return item;
}

base::Result<ReferrerDiscoverResult> ReferrerDiscover(const frame::ActionsOpts& opts,
                                                      const api::CallContext& ctx,
                                                      const std::string& digest,
                                                      const std::string& kind,
                                                      const std::optional<CursorPage>& page) {
  if (!opts.cp_connection) return base::Fail("no connection to the control plane");
  pb::ReferrerServiceDiscoverPrivateRequest req;
  req.set_digest(digest);
  req.set_kind(kind);
  if (page) {
    req.mutable_pagination()->set_cursor(page->next_cursor);
    req.mutable_pagination()->set_limit(static_cast<int32_t>(page->limit));
  }
  auto resp = TRY(opts.cp_connection->Call(&pb::ReferrerService::Stub::DiscoverPrivate, req, ctx));
  ReferrerDiscoverResult out;
  out.item = ReferrerItemFromProto(resp.has_result() ? &resp.result() : nullptr);
  if (resp.has_pagination()) out.next_cursor = resp.pagination().next_cursor();
  return out;
}

}  // namespace qb::admin
