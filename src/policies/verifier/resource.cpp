#include "policies/verifier/resource.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

#include "base/files.h"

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

struct Sink {
  std::string data;
  size_t max;
  bool too_large = false;
};

size_t Collect(char* p, size_t s, size_t n, void* u) {
  auto* k = static_cast<Sink*>(u);
  if (k->data.size() + s * n > k->max) {
    k->too_large = true;
    return 0;
  }
  k->data.append(p, s * n);
  return s * n;
}

base::Result<std::string> FetchURL(const std::string& url, const FetchLimits& limits) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return base::Fail(base::Wrap("requesting URL", base::Error::New("curl init")));
  Sink sink{.max = limits.max_bytes};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h.get());
  if (sink.too_large) {
    return base::Fail(
        base::Wrap("loading URL response", base::Errorf("larger than {} bytes", limits.max_bytes)));
  }
  if (rc != CURLE_OK) {
    return base::Fail(base::Wrap("requesting URL", base::Error::New(curl_easy_strerror(rc))));
  }
  long code = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) return base::Failf("loading URL: {}", code);
  return std::move(sink.data);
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
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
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
  ::close(fd);
  out.path = file.string();
  return out;
}

}  // namespace qb::policies
