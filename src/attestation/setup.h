// Shared set-up of the attestation actions: where the local crafting state
// lives, the artifact-store backend of a workflow run with its self-
// refreshing upload token, and the dashboard address of a run.
//
//   std::string path = TRY(AttestationStatePath(flags.local_state_path));
//   api::CASBackend backend{.name = "not-set"};
//   auto ref = GetCASBackend(ctx, *cp, run_id, ca, insecure, {.cas_address = a, .backend =
//   &backend});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "admin/dashboard.h"
#include "api/casclient.h"
#include "attestation/deps.h"
#include "base/error.h"
#include "base/log.h"
#include "frame/connection.h"

namespace attestation::v1 {
class Attestation_CASBackend;
}

namespace qb::attestation {

inline constexpr const char* kDefaultStateFileName = "quillbeam-attestation.tmp.json";

// The path when given, else the default file in a folder of the temporary
// folder that belongs to the user alone ("quillbeam-<uid>", mode 0700), so
// other users of a shared machine can neither read nor plant the state; a
// folder of that name that is not the user's fails ("state folder PATH
// belongs to another user").
base::Result<std::string> AttestationStatePath(const std::string& path);

// Time left before the token's expiry claim; zero for an unreadable token or
// one without expiry (read without verification).
std::chrono::nanoseconds TokenValidFor(const std::string& token);

// The token provider of the artifact-store connection: the current upload
// token while more than 10 seconds of it remain, else a fresh one.
class CASTokenSource {
 public:
  using Fetch = std::function<base::Result<std::string>(const frame::CallContext&)>;
  CASTokenSource(std::string token, Fetch fetch)
      : token_(std::move(token)), fetch_(std::move(fetch)) {}
  base::Result<std::string> Token(const frame::CallContext& ctx);

 private:
  std::mutex mu_;
  std::string token_;
  Fetch fetch_;
};

// What the crafting state records of the backend.
// Material uploads above this size draw the artifact upload's progress bar
// when standard error is a terminal; smaller ones go in a chunk or two.
inline constexpr int64_t kMaterialProgressMinBytes = 4 * 1048576;

// The artifact-store uploader of the materials: a client per upload over
// the shared connection, with the progress bar for big files.
class MaterialUploader final : public api::Uploader {
 public:
  MaterialUploader(std::shared_ptr<frame::Connection> cas, base::Logger logger);
  base::Result<bool> IsReady(const api::CallContext& ctx) override;
  base::Result<api::UpDownStatus> Upload(const api::CallContext& ctx, std::istream& in,
                                         const std::string& filename,
                                         const std::string& digest) override;
  base::Result<api::UpDownStatus> UploadFile(const api::CallContext& ctx,
                                             const std::string& filepath) override;

 private:
  std::shared_ptr<frame::Connection> cas_;
  base::Logger logger_;
};

struct CASBackendRef {
  std::string cas_backend_id;
  std::string cas_backend_name;
  bool fallback = false;
};

struct CASBackendOpts {
  std::string cas_address;
  base::Logger logger;
  api::CASBackend* backend = nullptr;  // filled; created by the caller as "not-set"
  std::string cli_version;
};

struct CASBackendResult {
  std::optional<CASBackendRef> ref;
  // Closes the artifact-store connection; absent for an inline backend.
  std::function<void()> closer;
};

base::Result<CASBackendResult> GetCASBackend(const frame::CallContext& ctx,
                                             const frame::Connection& cp,
                                             const std::string& workflow_run_id,
                                             const std::string& ca_setting, bool insecure,
                                             const CASBackendOpts& opts);

using admin::BuildDashboardURL;
using admin::FetchUIDashboardURL;

}  // namespace qb::attestation
