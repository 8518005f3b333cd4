#include "crafter/collectors.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/gotext.h"
#include "crafter/pr_context.h"
#include "materials/ai/agent_config.h"

namespace qb::crafter {
namespace {

base::Error Errno(const char* op) {
  return base::Wrap(op, base::Error::New(std::string(std::strerror(errno))));
}

// Writes all of `content` to `fd`: "writing temp file: ...".
base::Status WriteAll(int fd, const std::string& content) {
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(Errno("writing temp file"));
    off += static_cast<size_t>(n);
  }
  return base::Ok();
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
  if (auto w = WriteAll(fd, content); !w) {
    close(fd);
    unlink(tmpl.c_str());
    return base::Fail(w.error());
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

namespace {

// A file of its own in a fresh private folder under the temporary folder:
// the fixed name "ai-agent-config-<agent>.json" must not be a place that
// another user of the shared folder can plant a link at.
class PrivateFile {
 public:
  static base::Result<PrivateFile> Write(const std::string& name, const std::string& content) {
    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string tmpl = (tmp / "qb-ai-agent-config-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return base::Fail(Errno("creating temp folder"));
    PrivateFile f;
    f.dir_ = tmpl;
    f.path_ = (std::filesystem::path(tmpl) / name).string();
    int fd = open(f.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(Errno("creating temp file"));
    if (auto w = WriteAll(fd, content); !w) {
      close(fd);
      return base::Fail(w.error());
    }
    if (close(fd) != 0) return base::Fail(Errno("closing temp file"));
    return f;
  }
  PrivateFile(PrivateFile&& o) noexcept : dir_(std::move(o.dir_)), path_(std::move(o.path_)) {
    o.dir_.clear();
  }
  PrivateFile(const PrivateFile&) = delete;
  ~PrivateFile() {
    if (dir_.empty()) return;
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  PrivateFile() = default;
  std::string dir_;
  std::string path_;
};

}  // namespace

base::Status AIAgentConfigCollector::Collect(Deadline deadline, Crafter& crafter,
                                             std::string_view attestation_id,
                                             const api::CASBackend& backend) {
  namespace agentconfig = materials::ai::agentconfig;
  const base::Logger& log = crafter.logger();
  auto found = agentconfig::DiscoverAll(crafter.WorkingDir());
  if (!found) return base::Fail(base::Wrap("discovering AI agent config files", found.error()));
  if (found->empty()) {
    log.Debug("no AI agent config files found, skipping");
    return base::Ok();
  }

  std::optional<agentconfig::GitContext> git;
  const VersionedCraftingState* vs = crafter.crafting_state();
  if (vs && vs->get() && vs->get()->attestation().has_head()) {
    const auto& head = vs->get()->attestation().head();
    git.emplace();
    git->commit_sha = head.hash();
    // The head's remote URLs were stripped of credentials when recorded.
    if (head.remotes_size() > 0) git->repository = head.remotes(0).url();
  }

  // The map keeps the agents in ascending byte order.
  for (const auto& [agent, files] : *found) {
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(f.path);
    log.Info("discovered AI agent config files",
             {{"agent", agent}, {"files", static_cast<long long>(files.size())}});
    log.Debug("AI agent config file paths", {{"agent", agent}, {"paths", base::FormatList(paths)}});
    auto data = agentconfig::Build(deadline == runners::kNoDeadline
                                       ? base::Context::Background()
                                       : api::CallContext{deadline}.AsContext(),
                                   crafter.WorkingDir(), files, agent, git, log);
    if (!data) {
      return base::Fail(
          base::Wrap(fmt::format("building AI agent config for {}", agent), data.error()));
    }
    std::string doc = agentconfig::EncodeEvidence(agentconfig::NewEvidence(std::move(*data)));
    const std::string name = "ai-agent-config-" + agent;
    auto file = PrivateFile::Write(name + ".json", doc);
    if (!file) return base::Fail(base::Wrap("writing temp file", file.error()));
    auto added =
        crafter.AddMaterialContractFree(deadline, attestation_id, "QUILLBEAM_AI_AGENT_CONFIG", name,
                                        file->path(), backend, {}, {WithReplace(true)});
    if (!added) {
      return base::Fail(
          base::Wrap(fmt::format("adding AI agent config material for {}", agent), added.error()));
    }
    log.Info("successfully collected AI agent configuration", {{"agent", agent}});
  }
  return base::Ok();
}

}  // namespace qb::crafter
