#include "attestation/artifact_cmd.h"
#include "attestation/action.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <streambuf>
#include <thread>

#include "base/download_name.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/scope.h"
#include "controlplane/v1/cas_credentials.grpc.pb.h"
#include "frame/build_info.h"
#include "frame/progress.h"
#include "frame/settings.h"

namespace qb::attestation {

namespace pb = controlplane::v1;
namespace fs = std::filesystem;

namespace {

// Calls that only ask or describe are bounded; transfers are not.
constexpr std::chrono::seconds kShortCallTimeout{30};
// What a download may hold in flight: a few of the store's 1 MiB messages.
constexpr int64_t kReadAhead = 8 << 20;
// One update period of the bar, so its last state is drawn.
constexpr std::chrono::milliseconds kBarPeriod{250};

// Writes to a file descriptor and hashes what it wrote.
class HashingFdBuf : public std::streambuf {
 public:
  explicit HashingFdBuf(int fd) : fd_(fd) {}
  std::string HexDigest() { return hash_.HexDigest(); }
  bool failed() const { return failed_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(fd_, s + off, static_cast<size_t>(n) - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed_ = true;
        return static_cast<std::streamsize>(off);
      }
      off += static_cast<size_t>(w);
    }
    hash_.Update(std::string_view(s, static_cast<size_t>(n)));
    return n;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }

 private:
  int fd_;
  base::Sha256 hash_;
  bool failed_ = false;
};

// The renderer's task: started beside a transfer, ended by closing the queue.
class StatusRenderer {
 public:
  StatusRenderer(api::ProgressStatusChan& queue, int64_t total)
      : queue_(queue), thread_([&queue, total] { RenderOperationStatus(queue, total); }) {}
  ~StatusRenderer() { Finish(); }
  void Finish() {
    queue_.Close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  api::ProgressStatusChan& queue_;
  std::thread thread_;
};

mode_t CreationMask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

base::Result<std::shared_ptr<frame::Connection>> WrappedArtifactConn(const frame::Connection& cp,
                                                                     CASRole role,
                                                                     const std::string& digest) {
  pb::CASCredentialsServiceGetRequest req;
  req.set_role(role);
  req.set_digest(digest);
  req.set_scope_to_digest(!digest.empty());
  auto creds = TRY(cp.Call(&pb::CASCredentialsService::Stub::Get, req,
                           api::CallContext::WithTimeout(kShortCallTimeout)));
  // The store is reached where the settings say (flag, variable, file,
  // default), as every other connection is.
  const frame::Settings& s = frame::Settings::Global();
  bool insecure = frame::InsecureSetting();
  if (insecure) frame::ProcessLogger().Debug("API contacted in insecure mode");
  std::vector<frame::Option> opts = {
      frame::WithInsecure(insecure), frame::WithCLIVersion(frame::CLIVersion()),
      frame::WithStreamReadAhead(kReadAhead),
      frame::WithSettingFlags("--artifact-cas", "--artifact-cas-ca")};
  if (int64_t n = s.GetInt(frame::kKeyMaxRecvMsgSize); n > 0)
    opts.push_back(frame::WithMaxRecvMsgSize(n));
  for (auto& o : frame::CAOption(s.GetString(frame::kKeyCASCA))) opts.push_back(std::move(o));
  return frame::New(s.GetString(frame::kKeyCASAPI), creds.result().token(), opts);
}

std::string SlashBase(std::string path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return "/";
  size_t pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

base::Result<std::string> DownloadOutputPath(const std::string& folder,
                                             const std::string& stored_name,
                                             const std::string& hex) {
  std::string name = stored_name;
  for (char& c : name)
    if (c == '\\') c = '/';
  std::string base = SlashBase(name);
  if (base == "." || base == ".." || base == "/")
    return base::Failf("the artifact has no valid filename ({}), set an output file with --output",
                       base::Quote(stored_name));
  return (fs::path(folder) / base::DownloadName(base, hex)).string();
}

namespace {

base::Error ExistingDestination(const std::string& dest) {
  return base::Errorf(
      "{} already exists: the download does not replace it unless it is named with --output", dest);
}

// Moves the finished download into place; a file the store's name chose
// never replaces one that appeared meanwhile.
base::Status MoveIntoPlace(const std::string& tmp, const std::string& dest, bool replace) {
  if (replace) {
    if (::rename(tmp.c_str(), dest.c_str()) == 0) return base::Ok();
  } else if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
    return base::Ok();
  } else if (errno == EINVAL || errno == ENOSYS) {
    // A file system without the flag: a hard link fails as well when the
    // name is taken.
    if (::link(tmp.c_str(), dest.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return base::Ok();
    }
  }
  if (errno == EEXIST) return base::Fail(ExistingDestination(dest));
  return base::Fail(
      base::Wrap("creating destination file", base::Error::New(std::strerror(errno))));
}

}  // namespace

void RenderOperationStatus(api::ProgressStatusChan& queue, int64_t total) {
  frame::ProgressBar bar(2, kBarPeriod);
  // The tracker counts one byte more than the blob, so an empty file still
  // shows a bar that fills.
  bar.SetTotal(total + 1);
  while (auto rec = queue.Receive()) bar.Set(rec->processed_bytes);
  bar.MarkDone();
}

base::Result<CASArtifact> ArtifactUpload::Run(const std::string& path, std::istream& file,
                                              const std::string& digest) {
  api::CASClient client(*conn_, opts_->logger);
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec)
    return base::Fail(base::Wrap("retrieving file information", base::Error::New(ec.message())));
  StatusRenderer renderer(client.ProgressStatus(), static_cast<int64_t>(size));
  auto st = client.Upload({}, file, SlashBase(path), digest);
  if (!st) return base::Fail(st.error());
  std::this_thread::sleep_for(kBarPeriod);
  renderer.Finish();
  return CASArtifact{st->digest, st->filename};
}

base::Status ArtifactDownload::Run(const std::string& download_path, const std::string& output_file,
                                   const std::string& digest) {
  auto parsed = api::ParseDigest(digest);
  if (!parsed || parsed->algorithm != "sha256" || parsed->hex.size() != 64)
    return base::Fail(base::Wrap(
        "invalid digest",
        parsed ? base::Error::New("only sha256 digests of 64 hex digits") : parsed.error()));
  api::CASClient client(*conn_);
  auto info = client.Describe(api::CallContext::WithTimeout(kShortCallTimeout), digest);
  if (!info) {
    // A store that could not be reached is not one without the blob.
    if (int code = RpcCodeOf(info.error()); code == 4 || code == 14)
      return base::Fail(base::Wrap("describing artifact", info.error()));
    return base::Failf("artifact with digest {} not found", digest);
  }
  if (!download_path.empty() && !output_file.empty())
    return base::Fail("both downloadPath and outputFile cannot be set at the same time");
  std::string folder = download_path;
  if (folder.empty()) {
    std::error_code ec;
    folder = fs::current_path(ec).string();
    if (ec) return base::Fail(base::Wrap("getting current dir", base::Error::New(ec.message())));
  }
  std::string dest = output_file;
  if (dest.empty()) {
    dest = TRY(DownloadOutputPath(folder, info->filename, parsed->hex));
    // The name came from the store: a file of that name is the user's.
    struct stat st;
    if (::lstat(dest.c_str(), &st) == 0) return base::Fail(ExistingDestination(dest));
  }

  // A file destination is written under a temporary name beside it and
  // renamed only when the digest matched, so a corrupt or cut-off blob never
  // appears under the final name and an existing file survives a failure.
  bool to_stdout = output_file == "-";
  int fd = stdout_fd_;
  std::string tmp;
  if (!to_stdout) {
    fs::path d = fs::absolute(dest);
    if (std::error_code ec; !fs::is_directory(d.parent_path(), ec))
      return base::Fail(base::Errorf("creating destination file {}: folder {} does not exist", dest,
                                     fs::path(dest).parent_path().string()));
    tmp = (d.parent_path() / ("." + d.filename().string() + ".download-XXXXXX")).string();
    fd = ::mkstemp(tmp.data());
    if (fd < 0)
      return base::Fail(
          base::Wrap("creating destination file", base::Error::New(std::strerror(errno))));
    opts_->logger.Info("downloading file", {{"name", info->filename}, {"to", dest}});
  }
  bool keep = false;
  auto cleanup = base::ScopeExit([&] {
    if (to_stdout) return;
    ::close(fd);
    if (!keep) ::unlink(tmp.c_str());
  });

  HashingFdBuf buf(fd);
  std::ostream out(&buf);
  {
    StatusRenderer renderer(client.ProgressStatus(), info->size);
    if (auto st = client.Download({}, out, digest, info->size); !st || buf.failed()) {
      if (!st) return base::Fail(base::Wrap("problem downloading file", st.error()));
      return base::Fail("problem downloading file");
    }
    std::this_thread::sleep_for(kBarPeriod);
  }
  std::string got = buf.HexDigest();
  if (got != parsed->hex)
    return base::Failf("checksums mismatch: got: {}, expected: {}", got, parsed->hex);
  if (!to_stdout) {
    if (::fchmod(fd, 0666 & ~CreationMask()) != 0 || ::fsync(fd) != 0)
      return base::Fail(
          base::Wrap("creating destination file", base::Error::New(std::strerror(errno))));
    TRY(MoveIntoPlace(tmp, dest, /*replace=*/!output_file.empty()));
    keep = true;
  }
  opts_->logger.Info("file downloaded!", {{"path", folder}});
  return base::Ok();
}

namespace {

const frame::ActionsOpts* ActionOpts() { return frame::GlobalActionOpts(); }

// The transfer's message buffers (about 1 MiB each) come and go by the
// thousand. glibc raises its mmap threshold each time such a block is freed,
// after which they are carved from the heap and its fragments pile up (over
// 100 MiB for a 1 GiB download); a fixed threshold keeps them mapped and
// returned at once.
void KeepLargeBuffersOutOfTheHeap() { mallopt(M_MMAP_THRESHOLD, 256 * 1024); }

base::Status NoOpts() { return base::Fail("missing global action options"); }

std::unique_ptr<cli::Command> NewArtifactUploadCmd() {
  auto path = std::make_shared<std::string>();
  auto cmd = cli::Command::New({
      .use = "upload",
      .short_help = "upload an artifact",
      .run = [path](cli::Command&, const cli::Args&) -> base::Status {
        KeepLargeBuffersOutOfTheHeap();
        const frame::ActionsOpts* opts = ActionOpts();
        if (!opts || !opts->cp_connection) return NoOpts();
        std::ifstream file(*path, std::ios::binary);
        if (!file)
          return base::Fail(
              base::Wrap("can't open file to upload",
                         base::Error::New("open " + *path + ": " + std::strerror(errno))));
        std::string digest = TRY(api::Digest(file));
        auto conn = TRY(WrappedArtifactConn(
            *opts->cp_connection, pb::CASCredentialsServiceGetRequest::ROLE_UPLOADER, digest));
        auto result = ArtifactUpload(opts, conn).Run(*path, file, digest);
        file.close();
        auto closed = conn->Close();
        if (!result && !closed)
          return base::Fail(
              base::Error::New(result.error().Message() + "\n" + closed.error().Message()));
        if (!result) return base::Fail(result.error());
        if (!closed) return base::Fail(closed.error());
        return base::Ok();
      },
  });
  cmd->Flags().StringVar(path.get(), "file", "f", "", "path to file to upload").Required();
  return cmd;
}

std::unique_ptr<cli::Command> NewArtifactDownloadCmd() {
  struct DownloadFlags {
    std::string digest, path, output;
  };
  auto flags = std::make_shared<DownloadFlags>();
  auto cmd = cli::Command::New({
      .use = "download",
      .short_help = "download an artifact",
      .run = [flags](cli::Command&, const cli::Args&) -> base::Status {
        const DownloadFlags& f = *flags;
        KeepLargeBuffersOutOfTheHeap();
        if (!f.path.empty() && !f.output.empty())
          return base::Fail("cannot specify both --path and --output flags at the same time");
        const frame::ActionsOpts* opts = ActionOpts();
        if (!opts || !opts->cp_connection) return NoOpts();
        auto conn = TRY(WrappedArtifactConn(
            *opts->cp_connection, pb::CASCredentialsServiceGetRequest::ROLE_DOWNLOADER, f.digest));
        auto st = ArtifactDownload(opts, conn).Run(f.path, f.output, f.digest);
        (void)conn->Close();
        return st;
      },
  });
  cli::FlagSet& fl = cmd->Flags();
  fl.StringVar(&flags->digest, "digest", "d", "", "digest of the file to download").Required();
  fl.StringVar(&flags->path, "path", "", "", "download path, default to current directory");
  fl.StringVar(&flags->output, "output", "", "",
               "The `file` to write a single asset to (use \"-\" to write to standard output)");
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> NewArtifactCmd() {
  auto group = cli::Command::New({
      .use = "artifact",
      .short_help = "Download or upload Artifacts to the CAS",
  });
  group->AddCommand(NewArtifactUploadCmd());
  group->AddCommand(NewArtifactDownloadCmd());
  return group;
}

}  // namespace qb::attestation
