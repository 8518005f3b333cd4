// A knowledge-base upload: one local file checked (extension per kind, PDF
// sniffing, the 3 MB limit and a UTF-8 check for text), the registration
// validated by the backend before any byte is sent, the file stored in the
// organisation's CAS through the core artifact upload, then recorded.
//
//   auto item = TRY(platform::KnowledgeBaseUpload(opts, {.kind = "compliance",
//       .target_type = "framework", .target = "soc2", .file_path = "./policy.pdf"}).Run(ctx));
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "controlplane/v1/cas_credentials.pb.h"
#include "frame/connection.h"
#include "platform/knowledge_base.h"
#include "platform/options.h"

namespace qb::platform {

// Markdown and plain text files may hold at most this many bytes.
inline constexpr int64_t kKnowledgeBaseTextLimit = 3145728;

struct KnowledgeBaseUploadOpts {
  std::string kind, target_type, target, file_path;
};

struct DetectedMedia {
  std::string media_type;
  int64_t size = 0;
};

// The media type of `path` for items of `kind`; `in` is read and put back
// at its start.
base::Result<DetectedMedia> DetectKnowledgeBaseMediaType(backend::v1::KnowledgeBaseItemKind kind,
                                                         const std::string& path, std::istream& in);

// A CAS connection whose calls carry a token for `role` scoped to `digest`;
// without a control-plane connection: "no connection to the control plane:
// run quillbeam auth login".
base::Result<std::shared_ptr<frame::Connection>> NewCASConn(
    const ActionOpts& opts, controlplane::v1::CASCredentialsServiceGetRequest::Role role,
    const std::string& digest);

class KnowledgeBaseUpload {
 public:
  KnowledgeBaseUpload(ActionOpts cfg, KnowledgeBaseUploadOpts o)
      : cfg_(std::move(cfg)), o_(std::move(o)) {}
  // None when the backend's answer holds no item.
  base::Result<std::optional<KnowledgeBaseItemResult>> Run(const base::Context& ctx) const;

 private:
  ActionOpts cfg_;
  KnowledgeBaseUploadOpts o_;
};

}  // namespace qb::platform
