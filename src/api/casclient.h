// The artifact-store client: uploads blobs over ByteStream Write in 1 MiB
// chunks under the encoded resource name, downloads them over ByteStream
// Read, describes them and asks for readiness; and the two records through
// which the rest of the system uploads: `CASBackend` and `Uploader`.
//
//   api::CASClient client(conn);                       // conn: an open CallChannel, borrowed
//   auto st = TRY(client.UploadFile(ctx, "dir/report.json"));   // st.digest: "sha256:..."
//   TRY(client.Download(ctx, out, st.digest));
//
// Progress: each chunk offers an `UpDownStatus` snapshot on ProgressStatus()
// without waiting; it is dropped when no receiver waits at that moment.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "api/call_channel.h"
#include "base/error.h"
#include "base/log.h"

namespace qb::api {

// Progress record and result of an upload.
struct UpDownStatus {
  std::string filename;
  std::string digest;
  int64_t processed_bytes = 0;
};

// The result of Describe.
struct ResourceInfo {
  std::string digest;
  std::string filename;
  int64_t size = 0;
};

// A zero-capacity hand-off: Offer succeeds only when a receiver is waiting
// in Receive at that moment. The receiving side closes it when done.
class ProgressStatusChan {
 public:
  // False (update dropped) when nobody waits or the channel is closed.
  bool Offer(const UpDownStatus& s);
  // Blocks for the next update; none once closed.
  std::optional<UpDownStatus> Receive();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool closed_ = false;
  std::optional<UpDownStatus> slot_;
};

// The upload interface that materials and the attestation push use.
class Uploader {
 public:
  virtual ~Uploader() = default;
  // True, or false with the failure.
  virtual base::Result<bool> IsReady(const CallContext& ctx) = 0;
  virtual base::Result<UpDownStatus> Upload(const CallContext& ctx, std::istream& in,
                                            const std::string& filename,
                                            const std::string& digest) = 0;
  virtual base::Result<UpDownStatus> UploadFile(const CallContext& ctx,
                                                const std::string& filepath) = 0;
};

// Where a file goes: through the uploader, or inline when there is none;
// `max_size` 0 or less means no limit; `name` names the backend's provider.
struct CASBackend {
  std::shared_ptr<api::Uploader> uploader;
  int64_t max_size = 0;
  std::string name;
};

inline constexpr size_t kUploadChunkSize = 1048576;

class CASClient : public Uploader {
 public:
  // The connection is borrowed and must outlive the client.
  explicit CASClient(const CallChannel& conn, base::Logger logger = base::Logger());

  base::Result<bool> IsReady(const CallContext& ctx) override;
  base::Result<UpDownStatus> Upload(const CallContext& ctx, std::istream& in,
                                    const std::string& filename,
                                    const std::string& digest) override;
  base::Result<UpDownStatus> UploadFile(const CallContext& ctx,
                                        const std::string& filepath) override;
  // Writes the blob's bytes to `out` as they arrive; does not check them.
  // With `size` (the size the store described), a store that sends more
  // fails the download once it has.
  base::Status Download(const CallContext& ctx, std::ostream& out, const std::string& digest,
                        std::optional<int64_t> size = std::nullopt);
  base::Result<ResourceInfo> Describe(const CallContext& ctx, const std::string& digest);

  ProgressStatusChan& ProgressStatus() { return *progress_; }

 private:
  void OfferProgress(const UpDownStatus& s);
  const CallChannel& conn_;
  base::Logger logger_;
  std::unique_ptr<ProgressStatusChan> progress_;
};

// A parsed digest: algorithm ("sha256" or "sha512") and lower-case hex.
struct ParsedDigest {
  std::string algorithm;
  std::string hex;
  std::string String() const { return algorithm + ":" + hex; }
};
base::Result<ParsedDigest> ParseDigest(const std::string& text);

// "sha256:" and the hex SHA-256 of everything `in` delivers; rewinds `in`.
base::Result<std::string> Digest(std::istream& in);

// The name under which an upload travels: standard base64 of the
// self-describing record encoding of {FileName, Digest (hex only)}.
base::Result<std::string> EncodeResourceName(const std::string& filename,
                                             const std::string& digest);

}  // namespace qb::api
