// Referrer discovery: the node of the control plane's referrer graph with a
// given digest (and kind), with the nodes it references, as plain records
// that print as the JSON users see.
//
//   const frame::ActionsOpts& opts = *frame::GlobalActionOpts();
//   auto r = TRY(admin::ReferrerDiscover(opts, {}, "sha256:ab..", "", admin::CursorPage{20}));
//   TRY(frame::EncodeJSONToWriter(ToJson(r), frame::Stdout()));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/call_channel.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/json.h"
#include "frame/root.h"

namespace controlplane::v1 {
class ReferrerItem;
}  // namespace controlplane::v1

namespace qb::admin {

struct ReferrerItem {
  std::string digest;
  std::string kind;
  bool downloadable = false;
  base::TimePoint created_at{};  // the epoch when the control plane sent none
  // An absent entry stays absent (null) in the list.
  std::vector<std::shared_ptr<ReferrerItem>> references;
  std::map<std::string, std::string> metadata;
  std::map<std::string, std::string> annotations;
};

struct ReferrerDiscoverResult {
  std::shared_ptr<ReferrerItem> item;  // "result", null when none
  std::string next_cursor;             // "nextCursor", left out when empty
};

// Cursor paging of the action layer.
struct CursorPage {
  int64_t limit = 0;
  std::string next_cursor;
};

base::Json ToJson(const ReferrerItem& item);
base::Json ToJson(const ReferrerDiscoverResult& result);

std::shared_ptr<ReferrerItem> ReferrerItemFromProto(const controlplane::v1::ReferrerItem* msg);

// The control plane's failure comes back as it was received.
base::Result<ReferrerDiscoverResult> ReferrerDiscover(const frame::ActionsOpts& opts,
                                                      const api::CallContext& ctx,
                                                      const std::string& digest,
                                                      const std::string& kind,
                                                      const std::optional<CursorPage>& page);

}  // namespace qb::admin
