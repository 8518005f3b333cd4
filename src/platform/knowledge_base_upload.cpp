#include "platform/knowledge_base_upload.h"

#include <fcntl.h>
#include <unistd.h>
#include <ext/stdio_filebuf.h>

#include <filesystem>
#include <istream>
#include <map>

#include "api/casclient.h"
#include "attestation/artifact_cmd.h"
#include "base/content_type.h"
#include "base/regular_file.h"
#include "base/utf8.h"

namespace qb::platform {

namespace fs = std::filesystem;
namespace pb = backend::v1;

namespace {

struct FileRule {
  std::map<std::string, std::string> media_types;
  std::string description;
};

const FileRule* RuleOf(pb::KnowledgeBaseItemKind kind) {
  static const FileRule kCompliance{
      {{".pdf", "application/pdf"},
       {".md", "text/markdown"},
       {".markdown", "text/markdown"},
       {".txt", "text/plain"}},
      "PDF (.pdf), Markdown (.md, .markdown) and plain text (.txt) files"};
  return kind == pb::KNOWLEDGE_BASE_ITEM_KIND_COMPLIANCE ? &kCompliance : nullptr;
}

std::string LastElement(const std::string& path) {
  size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// The file to upload, read through a stream over its descriptor. Only a
// regular file is opened: a FIFO would wait for a writer for ever and a
// device such as /dev/zero would never end.
struct OpenedFile {
  std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> buf;
  std::unique_ptr<std::istream> in;
};

base::Result<OpenedFile> OpenUploadFile(const std::string& path) {
  auto f = base::RegularFile::Open(path);
  if (!f) {
    const base::FileFailure& e = f.error();
    if (e.kind == base::FileFailure::kNotRegular)
      return base::Failf("opening file: {} is not a regular file", path);
    return base::Fail(base::Wrap("opening file", base::ErrnoError("open " + path, e.err)));
  }
  int fd = ::fcntl(f->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0)
    return base::Fail(base::Wrap("opening file", base::ErrnoError("open " + path, errno)));
  OpenedFile out;
  out.buf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::in | std::ios::binary);
  out.in = std::make_unique<std::istream>(out.buf.get());
  return out;
}

bool IsTextFile(std::string_view data) {
  return data.find('\0') == std::string_view::npos && base::IsValidUtf8(data);
}

}  // namespace

base::Result<DetectedMedia> DetectKnowledgeBaseMediaType(pb::KnowledgeBaseItemKind kind,
                                                         const std::string& path,
                                                         std::istream& in) {
  const FileRule* rule = RuleOf(kind);
  std::string word =
      EnumFlagValue(pb::KnowledgeBaseItemKind_Name(kind), "KNOWLEDGE_BASE_ITEM_KIND_");
  if (!rule) return base::Failf("this CLI cannot upload files of the kind {}", base::Quote(word));
  std::string element = LastElement(path);
  size_t dot = element.rfind('.');
  std::string ext = dot == std::string::npos ? "" : element.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = rule->media_types.find(ext);
  if (it == rule->media_types.end())
    return base::Failf("unsupported file {}: the {} kind accepts {}", base::Quote(element), word,
                       rule->description);
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return base::Fail(base::Wrap("reading file information", base::Error::New(ec.message())));
  if (size == 0) return base::Failf("file {} is empty", base::Quote(element));
  if (it->second == "application/pdf") {
    std::string head(512, '\0');
    in.read(head.data(), 512);
    if (in.bad()) return base::Fail("reading file: read failed");
    head.resize(static_cast<size_t>(in.gcount()));
    std::string sniffed = base::SniffContentType(head);
    if (sniffed != "application/pdf")
      return base::Failf("file {} has the extension .pdf but its content is {}, not a PDF",
                         base::Quote(element), sniffed);
  } else {
    if (static_cast<int64_t>(size) > kKnowledgeBaseTextLimit)
      return base::Failf(
          "file {} is {} bytes: Markdown and plain text files have a limit of {} bytes (3 MB)",
          base::Quote(element), size, kKnowledgeBaseTextLimit);
    std::string data(size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    if (in.bad()) return base::Fail("reading file: read failed");
    data.resize(static_cast<size_t>(in.gcount()));
    if (!IsTextFile(data))
      return base::Failf("file {} is not a UTF-8 text file", base::Quote(element));
  }
  in.clear();
  in.seekg(0);
  if (!in) return base::Fail("rewinding file: seek failed");
  return DetectedMedia{it->second, static_cast<int64_t>(size)};
}

base::Result<std::shared_ptr<frame::Connection>> NewCASConn(
    const ActionOpts& opts, controlplane::v1::CASCredentialsServiceGetRequest::Role role,
    const std::string& digest) {
  if (!opts.global || !opts.global->cp_connection)
    return base::Fail("no connection to the control plane: run quillbeam auth login");
  return TRY_WRAP("getting CAS credentials",
                  attestation::WrappedArtifactConn(*opts.global->cp_connection, role, digest));
}

base::Result<std::optional<KnowledgeBaseItemResult>> KnowledgeBaseUpload::Run(
    const base::Context& ctx) const {
  auto kind = TRY(ParseKnowledgeBaseKind(o_.kind));
  auto target = TRY(KnowledgeBaseTargetRefOf(o_.target_type, o_.target));
  OpenedFile opened = TRY(OpenUploadFile(o_.file_path));
  std::istream& file = *opened.in;
  auto media = TRY(DetectKnowledgeBaseMediaType(kind, o_.file_path, file));
  auto client = TRY_WRAP("failed to create client", cfg_.GetKnowledgeBaseClient());

  pb::KnowledgeBaseServiceRegisterRequest req;
  req.set_kind(kind);
  *req.mutable_target() = target;
  req.set_file_name(LastElement(o_.file_path));
  req.set_size_bytes(media.size);
  req.set_media_type(media.media_type);
  req.set_validate_only(true);
  if (auto v = client->Register(ctx, req); !v)
    return base::Fail(KnowledgeBaseServerError("checking the upload", v.error()));

  std::string digest = TRY(api::Digest(file));
  auto conn = TRY(
      NewCASConn(cfg_, controlplane::v1::CASCredentialsServiceGetRequest::ROLE_UPLOADER, digest));
  auto uploaded = attestation::ArtifactUpload(cfg_.global, conn).Run(o_.file_path, file, digest);
  (void)conn->Close();
  if (!uploaded) return base::Fail(base::Wrap("uploading the file to the CAS", uploaded.error()));

  req.set_validate_only(false);
  req.set_digest(digest);
  auto recorded = client->Register(ctx, req);
  if (!recorded)
    return base::Fail(KnowledgeBaseServerError(fmt::format("recording the upload of {}", digest),
                                               recorded.error()));
  return KnowledgeBaseItemOf(recorded->has_item() ? &recorded->item() : nullptr);
}

}  // namespace qb::platform
