#include "policies/verifier/resource.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "base/files.h"
#include "http/client.h"

namespace qb::policies {

namespace fs = std::filesystem;

ResourcePath& ResourcePath::operator=(ResourcePath&& o) noexcept {
  if (this != &o) {
    this->~ResourcePath();
    path = std::move(o.path);
    temp_dir_ = std::move(o.temp_dir_);
    o.temp_dir_.clear();
  }
  return *this;
}

ResourcePath::~ResourcePath() {
  if (!temp_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(temp_dir_, ec);
    temp_dir_.clear();
  }
}

namespace {

base::Result<std::string> FetchURL(const std::string& url, const FetchLimits& limits) {
  auto resp = http::Fetch(base::Context::Background(), {.url = url},
                          {.connect_timeout = limits.connect_timeout,
                           .timeout = limits.total_timeout,
                           .max_body = limits.max_bytes,
                           .max_redirects = 10});
  if (!resp) {
    if (http::IsKind(resp.error(), http::ErrorKind::kTooLarge)) {
      return base::Fail(base::Wrap("loading URL response",
                                   base::Errorf("larger than {} bytes", limits.max_bytes)));
    }
    return base::Fail(base::Wrap("requesting URL", http::WithShortText(resp.error())));
  }
  if (resp->status != 200)
    return base::Fail(
        http::StatusError(resp->status, fmt::format("loading URL: {}", resp->status)));
  return std::move(resp->body);
}

base::Result<std::string> ResourceContent(const std::string& resource, const FetchLimits& limits) {
  auto pos = resource.find("://");
  std::string scheme = pos == std::string::npos ? resource : resource.substr(0, pos + 3);
  std::string rest = pos == std::string::npos ? "" : resource.substr(pos + 3);
  if (scheme == "env://") {
    const char* v = std::getenv(rest.c_str());
    if (!v) return base::Failf("loading URL: env var ${} not found", rest);
    return std::string(v);
  }
  if (scheme == "http://" || scheme == "https://") return FetchURL(resource, limits);
  return base::Fail(base::Error::WithPayload(UnrecognizedSchemeError{scheme},
                                             "loading URL: unrecognized scheme: " + scheme));
}

}  // namespace

base::Result<ResourcePath> GetPathForResource(const std::string& resource,
                                              const FetchLimits& limits) {
  std::error_code ec;
  if (fs::exists(resource, ec)) return ResourcePath(resource, {});
  auto content = ResourceContent(resource, limits);
  if (!content) return base::Fail(base::Wrap("loading resource", content.error()));

  std::string tmpl = (fs::temp_directory_path() / "quillbeam-inflight-dir-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {  // mode 0700
    return base::Fail(
        base::Wrap("creating temporary directory", base::ErrnoError("mkdtemp", errno)));
  }
  fs::path dir = tmpl;
  ResourcePath out({}, dir);
  std::string name = resource.substr(resource.find_last_of("/\\") + 1);
  // The name comes from outside: keep it one plain entry of the folder.
  if (name.empty() || name == "." || name == "..") name = "resource";
  fs::path file = dir / name;
  // Written under a temporary name and renamed once whole, so an
  // interrupted write never leaves a partial file under the final name.
  fs::path part = dir / ".partial";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return base::Fail(base::Wrap("creating temporary file", base::ErrnoError("open", errno)));
  }
  size_t off = 0;
  while (off < content->size()) {
    ssize_t n = ::write(fd, content->data() + off, content->size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Fail(base::Wrap("writing to temporary file", base::ErrnoError("write", e)));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0)
    return base::Fail(base::Wrap("writing to temporary file", base::ErrnoError("close", errno)));
  if (::rename(part.c_str(), file.c_str()) != 0)
    return base::Fail(base::Wrap("writing to temporary file", base::ErrnoError("rename", errno)));
  out.path = file.string();
  return out;
}

}  // namespace qb::policies
