#include "trace/git/blob_reader.h"

#include "base/gotext.h"
#include "trace/git/parse.h"
#include "trace/git/run.h"

namespace qb::trace::git {

base::Result<BlobReader> BlobReader::New(const std::string& dir) {
  base::ProcessOptions po;
  po.argv = {"git"};
  const auto& ov = GitSettingOverrides();
  po.argv.insert(po.argv.end(), ov.begin(), ov.end());
  po.argv.insert(po.argv.end(), {"cat-file", "--batch"});
  po.env = GitEnvironment(dir);
  po.cwd = dir;
  // Each answer must come within the limit of any git run; a git that stops
  // answering is killed and the read fails instead of hanging the hook.
  po.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kGitTimeout);
  auto child = base::PipedChild::Start(po);
  if (!child) return base::Fail(base::Wrap("start git cat-file", child.error()));
  return BlobReader(std::move(*child));
}

base::Result<std::optional<std::string>> BlobReader::FileAt(const std::string& rev,
                                                            const std::string& path) {
  if (kept_) return base::Fail(*kept_);
  if (rev.find('\n') != std::string::npos || path.find('\n') != std::string::npos) {
    return base::Fail(base::Error::WithCause(
        fmt::format("read {} at {}: name holds a newline", base::Quote(path), base::Quote(rev)),
        base::Error::New("name holds a newline")));
  }
  auto keep = [this](base::Error e) {
    kept_ = e;
    return base::Fail(std::move(e));
  };
  if (auto w = child_.Write(rev + ":" + path + "\n"); !w)
    return keep(base::Wrap("write git cat-file request", w.error()));
  // A header is a name, a type and a size: far below this bound.
  auto line = child_.ReadLine(64 * 1024 + path.size() + rev.size());
  if (!line) return keep(base::Wrap("read git cat-file header", line.error()));
  std::string header = line->substr(0, line->size() - 1);
  if (header.ends_with(" missing") || header.ends_with(" ambiguous"))
    return std::optional<std::string>{};
  auto h = ParseBatchHeader(header, kMaxBlobSize);
  if (!h) return keep(h.error());
  auto body = child_.ReadExact(static_cast<size_t>(h->size) + 1);
  if (!body) return keep(base::Wrap("read git cat-file content", body.error()));
  if (h->type != "blob") return std::optional<std::string>{};
  body->pop_back();
  return std::optional<std::string>(std::move(*body));
}

base::Status BlobReader::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  auto rc = child_.Wait();
  if (!rc) return base::Fail(rc.error());
  if (*rc != 0) return base::Failf("exit status {}", *rc);
  return base::Ok();
}

}  // namespace qb::trace::git
