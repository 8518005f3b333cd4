#include "crafter/collectors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "crafter/pr_context.h"

namespace qb::crafter {
namespace {

base::Error Errno(const char* op) {
  return base::Wrap(op, base::Error::New(std::string(std::strerror(errno))));
}

// A new private file "<prefix><random><suffix>" in the temporary folder.
base::Result<std::string> WriteTempFile(const std::string& prefix, const std::string& suffix,
                                        const std::string& content) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string tmpl = (dir / (prefix + "XXXXXX" + suffix)).string();
  int fd = mkstemps(tmpl.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return base::Fail(Errno("creating temp file"));
  (void)fchmod(fd, 0600);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::Error e = Errno("writing temp file");
      close(fd);
      unlink(tmpl.c_str());
      return base::Fail(e);
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) {
    base::Error e = Errno("closing temp file");
    unlink(tmpl.c_str());
    return base::Fail(e);
  }
  return tmpl;
}

// The change request's number as part of a file name. A GitLab IID comes
// from the environment unchanged and must not steer the file out of the
// temporary folder.
std::string FileNamePart(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_' && ch != '.')
      ch = '_';
  }
  return out;
}

}  // namespace

base::Status PRMetadataCollector::Collect(Deadline deadline, Crafter& crafter,
                                          std::string_view attestation_id,
                                          const api::CASBackend& backend) {
  const base::Logger& log = crafter.logger();
  auto pr = DetectPRContext(runner_.get());
  if (!pr) return base::Fail(base::Wrap("detecting PR/MR context", pr.error()));
  if (!pr->in_change_request || !pr->metadata) {
    log.Debug("not in PR/MR context, skipping metadata collection");
    return base::Ok();
  }
  const PRMetadata& md = *pr->metadata;
  log.Info("detected PR/MR context", {{"platform", md.platform}, {"number", md.number}});
  std::string doc = PRInfoDocument(md);
  auto path = WriteTempFile("pr-metadata-" + FileNamePart(md.number) + "-", ".json", doc);
  if (!path) return base::Fail(base::Wrap("creating PR metadata temp file", path.error()));
  auto added = crafter.AddMaterialContractFree(deadline, attestation_id, "QUILLBEAM_PR_INFO",
                                               "pr-metadata-" + md.number, *path, backend, {},
                                               {WithReplace(true)});
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (!added) return base::Fail(base::Wrap("adding PR/MR metadata material", added.error()));
  log.Info("successfully collected and attested PR/MR metadata");
  return base::Ok();
}

base::Status AIAgentConfigCollector::Collect(Deadline, Crafter&, std::string_view,
                                             const api::CASBackend&) {
  return base::Fail(base::Wrap("discovering AI agent config files",
                               base::Error::New("AI agent configuration discovery is not available "
                                                "in this build")));
}

}  // namespace qb::crafter
