#include "platform/knowledge_base_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/download_name.h"
#include "base/files.h"
#include "base/hash.h"
#include "frame/progress.h"
#include "platform/knowledge_base.h"

namespace qb::platform {

namespace fs = std::filesystem;
namespace pb = backend::v1;

namespace {

base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

// The temporary file beside the destination, removed unless released.
struct TempFile {
  std::string path;
  int fd = -1;
  bool keep = false;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty() && !keep) ::unlink(path.c_str());
  }
};

base::Status OpenTemp(const fs::path& dest, TempFile* t) {
  fs::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  std::random_device rd;
  for (int attempt = 0; attempt < 16; attempt++) {
    std::string name = fmt::format(".quillbeam-kb-download-{:08x}{:08x}.part", rd(), rd());
    std::string p = (dir / name).string();
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      t->path = p;
      t->fd = fd;
      return base::Ok();
    }
    if (errno != EEXIST) return base::Fail(base::ErrnoError("open " + p, errno));
  }
  return base::Fail("no free temporary file name");
}

}  // namespace

base::Result<ParsedDownloadDigest> ParseDownloadDigest(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
    return base::Failf("cannot parse hash: {}", base::Quote(text));
  std::string alg(text.substr(0, colon));
  std::string hex(text.substr(colon + 1));
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return base::Failf("found non-hex character in hash: {}", c);
  }
  size_t want = alg == "sha256" ? 64 : alg == "sha512" ? 128 : 0;
  if (want == 0) return base::Failf("unsupported hash: {}", base::Quote(alg));
  if (hex.size() != want) return base::Failf("wrong number of hex digits for {}: {}", alg, hex);
  return ParsedDownloadDigest{alg, hex};
}

std::string DownloadFileName(std::string_view backend_name, const std::string& hex) {
  return base::DownloadName(backend_name, hex);
}

base::Result<std::string> KnowledgeBaseDownload::Run(const base::Context& ctx,
                                                     const KnowledgeBaseDownloadOpts& o) const {
  if (!o.path.empty() && !o.output.empty())
    return base::Fail("cannot specify both --path and --output flags at the same time");
  auto digest = ParseDownloadDigest(o.digest);
  if (!digest) return base::Fail(base::Wrap("invalid digest", digest.error()));
  auto client = TRY_WRAP("failed to create client", cfg_.GetKnowledgeBaseClient());
  pb::KnowledgeBaseServiceDownloadRequest req;
  req.set_digest(digest->algorithm + ":" + digest->hex);
  auto resp = client->Download(ctx, req);
  if (!resp)
    return base::Fail(KnowledgeBaseServerError(
        "failed to get the download of the knowledge base file", resp.error()));
  if (resp->url().empty()) return base::Fail("the platform returned no download URL");
  auto scheme = http::ParseUrl(resp->url());
  if (!scheme || (scheme->scheme != "http" && scheme->scheme != "https"))
    return base::Fail("downloading the file: only http and https download URLs are supported");

  // The destination and its temporary file.
  bool to_stdout = o.output == "-";
  std::string dest = "-";
  TempFile tmp;
  int out_fd = o.stdout_fd;
  if (!to_stdout) {
    if (o.output.empty()) {
      std::string dir = o.path;
      if (dir.empty()) {
        std::error_code ec;
        dir = fs::current_path(ec).string();
        if (ec)
          return base::Fail(base::Wrap("getting current dir", base::Error::New(ec.message())));
      }
      dest = (fs::path(dir) / DownloadFileName(resp->file_name(), digest->hex)).string();
    } else {
      dest = o.output;
    }
    // The file is written under a temporary name beside it: a folder that
    // is not there is named as the user gave it, not by that name.
    fs::path folder = fs::path(dest).parent_path();
    if (std::error_code ec; !folder.empty() && !fs::is_directory(folder, ec))
      return base::Fail(base::Errorf("creating destination file {}: folder {} does not exist", dest,
                                     folder.string()));
    if (auto st = OpenTemp(dest, &tmp); !st)
      return base::Fail(base::Wrap("creating destination file", st.error()));
    struct stat existing {};
    mode_t mode = ::stat(dest.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : 0644;
    if (::fchmod(tmp.fd, mode) != 0)
      return base::Fail(
          base::Wrap("setting the mode of the destination file", base::ErrnoError("chmod", errno)));
    out_fd = tmp.fd;
  }

  // The signed URL is the whole authority: nothing of ours goes with it.
  http::Client fresh;
  http::Client* hc = o.http_client ? o.http_client : &fresh;
  base::Sha256 hash;
  int64_t expected = resp->size_bytes();
  frame::ProgressBar bar(o.progress_fd, std::chrono::milliseconds(250), o.force_progress);
  if (expected > 0) bar.SetTotal(expected);
  int64_t received = 0;
  // A server that keeps sending past what was announced would otherwise fill
  // the disk; the temporary file goes with the failure.
  const int64_t limit = expected > 0 ? expected : o.max_unannounced;
  http::Request get{.url = resp->url()};
  get.on_body = [&](std::string_view chunk) -> base::Status {
    if (static_cast<int64_t>(chunk.size()) > limit - received) {
      if (expected > 0)
        return base::Failf("the server sent more than the {} bytes announced", expected);
      return base::Failf(
          "the file is larger than {} bytes, the most taken when no size is announced", limit);
    }
    hash.Update(chunk);
    received += static_cast<int64_t>(chunk.size());
    bar.Set(received);
    return WriteAll(out_fd, chunk);
  };
  get.on_progress = [&](uint64_t, uint64_t total) {
    if (expected <= 0 && total > 0) bar.SetTotal(static_cast<int64_t>(total));
  };
  auto fetched = hc->Do(ctx, get,
                        {.connect_timeout = std::chrono::seconds(30),
                         .stall_timeout = o.stall_timeout,
                         .max_error_body = 64 << 10,
                         .max_redirects = 10,
                         .proxy = http::Proxy::kEnvironment,
                         .check_url = [](const std::string& url) -> base::Status {
                           auto p = http::ParseUrl(url);
                           if (!p || (p->scheme != "http" && p->scheme != "https"))
                             return base::Fail("only http and https download URLs are supported");
                           return base::Ok();
                         }});
  bar.Stop();
  if (!fetched) return base::Fail(base::Wrap("downloading the file", fetched.error()));
  if (fetched->status != 200)
    return base::Failf("downloading the file: the server returned {}", fetched->status_line);
  std::string got = hash.HexDigest();
  if (got != digest->hex)
    return base::Failf("checksums mismatch: got: {}, expected: {}", got, digest->hex);
  if (to_stdout) return std::string("-");
  int fd = tmp.fd;
  tmp.fd = -1;
  if (::close(fd) != 0)
    return base::Fail(base::Wrap("writing destination file", base::ErrnoError("close", errno)));
  std::error_code ec;
  fs::rename(tmp.path, dest, ec);
  if (ec)
    return base::Fail(
        base::Wrap("moving the file to its destination", base::Error::New(ec.message())));
  tmp.keep = true;
  return dest;
}

}  // namespace qb::platform
