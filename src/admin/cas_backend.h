// CAS backends of the organisation: list, add, update, delete, the size cap
// of a blob, and the backend table. Credentials go to the control plane in
// the request and nowhere else: never logged, stored or printed.
//
//   const frame::ActionsOpts& opts = *frame::GlobalActionOpts();
//   auto b = TRY(admin::CASBackendAdd(opts, {.name = "oci", .location = "ghcr.io/a"}));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin/context.h"
#include "base/error.h"
#include "frame/root.h"

namespace qb::admin {

struct CASBackendAddOpts {
  std::string name, location, provider, description;
  bool is_default = false;
  bool fallback = false;
  std::map<std::string, std::string> credentials;
  std::optional<int64_t> max_bytes;
};

struct CASBackendUpdateOpts {
  std::string name;
  std::optional<std::string> description;
  std::optional<bool> is_default, fallback;
  std::optional<std::map<std::string, std::string>> credentials;
  std::optional<int64_t> max_bytes;
};

base::Result<std::vector<CASBackendItem>> CASBackendList(const frame::ActionsOpts& opts);

// None when the control plane returned no backend.
base::Result<std::optional<CASBackendItem>> CASBackendAdd(const frame::ActionsOpts& opts,
                                                          const CASBackendAddOpts& o);

base::Result<std::optional<CASBackendItem>> CASBackendUpdate(const frame::ActionsOpts& opts,
                                                             const CASBackendUpdateOpts& o);

base::Status CASBackendDelete(const frame::ActionsOpts& opts, const std::string& name);

// "--max-bytes": empty gives none; "100MB" 104857600; "100" fails.
base::Result<std::optional<int64_t>> ParseMaxBytesOption(const std::string& text);

// `full` adds the columns of `--full`.
base::Status CASBackendListTableOutput(const std::vector<CASBackendItem>& list, bool full);

}  // namespace qb::admin
