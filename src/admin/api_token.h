// API tokens of the current organisation: create (the token text comes
// back once, in the create answer), list with filters, revoke.
//
//   const frame::ActionsOpts& opts = *frame::GlobalActionOpts();
//   admin::APITokenItem t = TRY(admin::APITokenCreate(opts, "ci", "", "", std::chrono::hours(24)));
//   // t.jwt is a bearer credential: print it only where the user asked
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "admin/contract.h"
#include "base/error.h"
#include "base/gotext.h"
#include "frame/root.h"

namespace controlplane::v1 {
class APITokenItem;
}  // namespace controlplane::v1

namespace qb::admin {

struct APITokenItem {
  std::string id;
  std::string name;
  std::string description;
  std::string jwt;  // secret; only the create answer fills it
  base::TimePoint created_at{};
  std::optional<base::TimePoint> revoked_at, expires_at, last_used_at;
  std::optional<ScopedEntity> scoped_entity;
};

base::Json ToJson(const APITokenItem& v);
std::optional<APITokenItem> APITokenItemOf(const controlplane::v1::APITokenItem* m);

// "active", "revoked", "all" and "project", "global", "product".
const std::vector<std::string>& APITokenStatusValues();
const std::vector<std::string>& APITokenScopeValues();

base::Result<APITokenItem> APITokenCreate(const frame::ActionsOpts& opts, const std::string& name,
                                          const std::string& description,
                                          const std::string& project,
                                          std::optional<std::chrono::nanoseconds> expires_in);

base::Result<std::vector<APITokenItem>> APITokenList(const frame::ActionsOpts& opts,
                                                     const std::string& status,
                                                     const std::string& project,
                                                     const std::string& scope);

base::Status APITokenRevoke(const frame::ActionsOpts& opts, const std::string& id);

// The token table; after a single token that carries its text, the save
// notice with that text.
base::Status APITokenListTableOutput(const std::vector<APITokenItem>& tokens);

}  // namespace qb::admin
