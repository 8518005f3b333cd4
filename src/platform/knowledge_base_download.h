// A knowledge-base download: the backend answers a digest with a signed
// URL, fetched with a plain GET (http or https only, redirects too, no
// credentials), streamed into a temporary file beside the destination while
// its SHA-256 is computed, and renamed into place only when the digest
// matches; or streamed to standard output. A progress bar runs on standard
// error meanwhile. The download stops with an error, its temporary file
// removed, once the server sends more than the size the backend announced,
// or more than 1 GiB when it announced none, or nothing for 60 s.
//
//   std::string dest = TRY(platform::KnowledgeBaseDownload(opts).Run(ctx,
//       {.digest = "sha256:ab...", .path = "./docs"}));
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "platform/options.h"

namespace qb::platform {

// The most a download takes when the backend announces no size.
inline constexpr int64_t kMaxUnannouncedDownload = int64_t{1} << 30;

struct KnowledgeBaseDownloadOpts {
  std::string digest;
  std::string path;    // folder; empty: the working folder
  std::string output;  // file, or "-" for `stdout_fd`; excludes `path`
  int stdout_fd = 1;
  int progress_fd = 2;
  bool force_progress = false;          // draw even when progress_fd is no terminal
  http::Client* http_client = nullptr;  // a fresh one when absent
  int64_t max_unannounced = kMaxUnannouncedDownload;
  std::chrono::milliseconds stall_timeout{60'000};
};

struct ParsedDownloadDigest {
  std::string algorithm, hex;
};
// "sha256:<64 lower-case hex>" (or sha512 with 128): "cannot parse hash: %q",
// "found non-hex character in hash: %c", "unsupported hash: %q",
// "wrong number of hex digits for %s: %s".
base::Result<ParsedDownloadDigest> ParseDownloadDigest(std::string_view text);

// The name a download takes in its folder: the backend's last path element,
// or the hex digest when that is empty, ".", "..", hidden, or holds ":" or
// a control character (it must not replace a dotfile or name a device).
std::string DownloadFileName(std::string_view backend_name, const std::string& hex);

class KnowledgeBaseDownload {
 public:
  explicit KnowledgeBaseDownload(ActionOpts cfg) : cfg_(std::move(cfg)) {}
  // The destination path, or "-".
  base::Result<std::string> Run(const base::Context& ctx, const KnowledgeBaseDownloadOpts& o) const;

 private:
  ActionOpts cfg_;
};

}  // namespace qb::platform
