// artifact upload / artifact download: one file to or from the artifact
// store, under a short-lived token the control plane issues for that one
// digest, with a progress bar on standard error. A download lands under its
// final name only once its SHA-256 matched the digest asked for.
//
//   auto conn = TRY(WrappedArtifactConn(*opts->cp_connection, Role::ROLE_UPLOADER, digest));
//   CASArtifact a = TRY(ArtifactUpload(opts, conn).Run(file, "report.json", digest));
//   TRY(ArtifactDownload(opts, conn).Run("", "out.bin", digest));
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include "api/casclient.h"
#include "base/error.h"
#include "cli/command.h"
#include "controlplane/v1/cas_credentials.pb.h"
#include "frame/connection.h"
#include "frame/root.h"

namespace qb::attestation {

using CASRole = controlplane::v1::CASCredentialsServiceGetRequest::Role;

// An artifact-store connection whose every call carries a token issued for
// `role` (and scoped to `digest` when one is given).
base::Result<std::shared_ptr<frame::Connection>> WrappedArtifactConn(const frame::Connection& cp,
                                                                     CASRole role,
                                                                     const std::string& digest);

struct CASArtifact {
  std::string digest;
  std::string file_name;
};

// The last element of a path, "/" alone separating elements: "." for an
// empty path, "/" for one made of slashes only.
std::string SlashBase(std::string path);

// Where a blob stored as `stored_name` lands in `folder`; stored folders are
// never used, names that reduce to ".", ".." or "/" are refused, and a
// hidden name, or one with ":" or a control character, gives way to the
// digest's `hex`.
base::Result<std::string> DownloadOutputPath(const std::string& folder,
                                             const std::string& stored_name,
                                             const std::string& hex);

// Draws the bar for `total` bytes (the bar counts one more) from the queue's
// records until the queue is closed.
void RenderOperationStatus(api::ProgressStatusChan& queue, int64_t total);

class ArtifactUpload {
 public:
  ArtifactUpload(const frame::ActionsOpts* opts, std::shared_ptr<frame::Connection> conn)
      : opts_(opts), conn_(std::move(conn)) {}
  base::Result<CASArtifact> Run(const std::string& path, std::istream& file,
                                const std::string& digest);

 private:
  const frame::ActionsOpts* opts_;
  std::shared_ptr<frame::Connection> conn_;
};

class ArtifactDownload {
 public:
  // `stdout_fd` receives the blob for the output file "-".
  ArtifactDownload(const frame::ActionsOpts* opts, std::shared_ptr<frame::Connection> conn,
                   int stdout_fd = 1)
      : opts_(opts), conn_(std::move(conn)), stdout_fd_(stdout_fd) {}
  base::Status Run(const std::string& download_path, const std::string& output_file,
                   const std::string& digest);

 private:
  const frame::ActionsOpts* opts_;
  std::shared_ptr<frame::Connection> conn_;
  int stdout_fd_;
};

std::unique_ptr<cli::Command> NewArtifactCmd();

}  // namespace qb::attestation
