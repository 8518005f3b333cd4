#include "api/casclient.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "base/gotext.h"
#include "base/hash.h"
#include "cas/v1/resource.grpc.pb.h"
#include "cas/v1/status.grpc.pb.h"
#include "google/bytestream/bytestream.grpc.pb.h"

namespace qb::api {

namespace bs = google::bytestream;

// ---- Progress hand-off.

bool ProgressStatusChan::Offer(const UpDownStatus& s) {
  std::lock_guard l(mu_);
  if (closed_ || waiting_ == 0 || slot_) return false;
  slot_ = s;
  cv_.notify_one();
  return true;
}

std::optional<UpDownStatus> ProgressStatusChan::Receive() {
  std::unique_lock l(mu_);
  waiting_++;
  cv_.wait(l, [&] { return slot_.has_value() || closed_; });
  waiting_--;
  if (!slot_) return std::nullopt;
  std::optional<UpDownStatus> out = std::move(slot_);
  slot_.reset();
  return out;
}

void ProgressStatusChan::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- Digests and resource names.

base::Result<ParsedDigest> ParseDigest(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    return base::Failf("cannot parse hash: {}", base::Quote(text));
  ParsedDigest d{text.substr(0, colon), text.substr(colon + 1)};
  for (char c : d.hex) {
    if (!std::strchr("0123456789abcdef", c) || c == '\0')
      return base::Failf("found non-hex character in hash: {}", c);
  }
  size_t size;
  if (d.algorithm == "sha256") {
    size = 32;
  } else if (d.algorithm == "sha512") {
    size = 64;
  } else {
    return base::Failf("unsupported hash: {}", base::Quote(d.algorithm));
  }
  if (d.hex.size() != 2 * size)
    return base::Failf("wrong number of hex digits for {}: {}", d.algorithm, d.hex);
  return d;
}

namespace {

void PutUint(std::string& out, uint64_t u) {
  if (u <= 0x7F) {
    out.push_back(static_cast<char>(u));
    return;
  }
  char be[8];
  int k = 0;
  for (uint64_t v = u; v > 0; v >>= 8) be[k++] = static_cast<char>(v & 0xFF);
  out.push_back(static_cast<char>(256 - k));
  for (int i = k - 1; i >= 0; i--) out.push_back(be[i]);
}

void PutText(std::string& out, const std::string& s) {
  PutUint(out, s.size());
  out += s;
}

// The type definition of the record {FileName string, Digest string, Size
// int} as type 64; the same bytes for every upload.
const std::string& TypeDefinition() {
  static const std::string* def = [] {
    std::string body;
    body += "\x7F";  // defines type 64
    body += "\x03";  // struct-type description
    body += "\x01";  // its common part
    body += "\x01";
    PutText(body, "CASResource");
    body += "\x01";
    body += std::string("\xFF\x80", 2);  // the type number 64
    body.push_back('\0');
    body += "\x01\x03";  // three fields
    for (auto [name, type] : {std::pair{"FileName", 0x0C}, {"Digest", 0x0C}, {"Size", 0x04}}) {
      body += "\x01";
      PutText(body, name);
      body += "\x01";
      body.push_back(static_cast<char>(type));
      body.push_back('\0');
    }
    body.push_back('\0');
    body.push_back('\0');
    auto* msg = new std::string();
    PutUint(*msg, body.size());
    *msg += body;
    return msg;
  }();
  return *def;
}

std::string StdBase64(std::string_view in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {tbl[n >> 18], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63], tbl[n & 63]};
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {tbl[n >> 18], tbl[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {tbl[n >> 18], tbl[(n >> 12) & 63], tbl[(n >> 6) & 63], '='};
  }
  return out;
}

base::Error StreamError(const char* what) {
  if (errno != 0) return base::Error::New(std::string(what) + ": " + std::strerror(errno));
  return base::Error::New(what);
}

bool Expired(const CallContext& ctx) {
  return ctx.deadline && std::chrono::system_clock::now() >= *ctx.deadline;
}

}  // namespace

base::Result<std::string> EncodeResourceName(const std::string& filename,
                                             const std::string& digest) {
  if (filename.empty()) return base::Fail("file name is empty");
  auto d = ParseDigest(digest);
  if (!d) return base::Fail(base::Wrap("decoding digest", d.error()));
  std::string value;
  value += std::string("\xFF\x80", 2);
  value += "\x01";
  PutText(value, filename);
  value += "\x01";
  PutText(value, d->hex);
  value.push_back('\0');
  std::string bytes = TypeDefinition();
  PutUint(bytes, value.size());
  bytes += value;
  return StdBase64(bytes);
}

base::Result<std::string> Digest(std::istream& in) {
  base::Sha256 h;
  std::string buf(64 * 1024, '\0');
  errno = 0;
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    h.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    if (in.eof()) break;
  }
  if (in.bad() || (in.fail() && !in.eof()))
    return base::Fail(base::Wrap("generating digest", StreamError("read failed")));
  in.clear();
  in.seekg(0);
  if (!in) return base::Fail(base::Wrap("rewinding file pointer", StreamError("seek failed")));
  return "sha256:" + h.HexDigest();
}

// ---- Client.

namespace {

// The commands retry a whole action when the store is briefly unavailable;
// the user is told once per file that it is being uploaded, not per attempt.
bool FirstUploadOf(const std::string& filename, const std::string& digest) {
  static std::mutex mu;
  static std::set<std::pair<std::string, std::string>> announced;
  std::lock_guard lock(mu);
  return announced.emplace(filename, digest).second;
}

}  // namespace

CASClient::CASClient(const CallChannel& conn, base::Logger logger)
    : conn_(conn), logger_(std::move(logger)), progress_(std::make_unique<ProgressStatusChan>()) {}

void CASClient::OfferProgress(const UpDownStatus& s) {
  if (!progress_->Offer(s)) logger_.Debug("nobody listening to progress updates, dropping message");
}

base::Result<UpDownStatus> CASClient::Upload(const CallContext& ctx, std::istream& in,
                                             const std::string& filename,
                                             const std::string& digest) {
  auto parsed = ParseDigest(digest);
  if (!parsed) return base::Fail(base::Wrap("decoding digest", parsed.error()));
  auto name = EncodeResourceName(filename, parsed->String());
  if (!name) return base::Fail(base::Wrap("encoding resource name", name.error()));
  if (FirstUploadOf(filename, digest))
    logger_.Info(fmt::format("uploading {} - {}", filename, digest));

  auto opened = OpenWriter(conn_, &bs::ByteStream::Stub::Write, ctx);
  if (!opened) return base::Fail(base::Wrap("creating the gRPC client", opened.error()));
  // Leaving early destroys the writer, which cancels the stream.
  auto& stream = *opened;

  std::string buf(kUploadChunkSize, '\0');
  logger_.Debug("uploading", {{"chunks", base::FormatHumanBytes(kUploadChunkSize)}});
  UpDownStatus result{filename, parsed->String(), 0};

  bs::WriteRequest msg;
  auto send_data = [&](size_t n) -> bool {
    msg.Clear();
    msg.set_resource_name(*name);
    msg.set_data(buf.data(), n);
    if (!stream.Write(msg)) return false;
    result.processed_bytes += static_cast<int64_t>(n);
    OfferProgress(result);
    logger_.Debug(
        "uploaded",
        {{"current", base::FormatHumanBytes(static_cast<uint64_t>(result.processed_bytes))}});
    return true;
  };

  while (true) {
    errno = 0;
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    size_t n = static_cast<size_t>(in.gcount());
    if (in.bad()) return base::Fail(base::Wrap("reading content", StreamError("read failed")));
    if (in.eof()) {
      if (n > 0 && !send_data(n)) break;
      logger_.Debug("finishing upload");
      msg.Clear();
      msg.set_resource_name(*name);
      msg.set_finish_write(true);
      // A stream that already ended tells why in its final status below.
      (void)stream.Write(msg);
      break;
    }
    if (in.fail()) return base::Fail(base::Wrap("reading content", StreamError("read failed")));
    if (Expired(ctx)) return base::Fail("context deadline exceeded");
    if (!send_data(n)) break;
  }
  TRY(stream.Finish());
  return result;
}

base::Result<UpDownStatus> CASClient::UploadFile(const CallContext& ctx,
                                                 const std::string& filepath) {
  std::ifstream f(filepath, std::ios::binary);
  if (!f) {
    return base::Fail(base::Wrapf(base::Error::New(std::strerror(errno)),
                                  "can't open file to upload: open {}: {}", filepath));
  }
  std::string digest = TRY(Digest(f));
  auto slash = filepath.rfind('/');
  std::string name = slash == std::string::npos ? filepath : filepath.substr(slash + 1);
  return Upload(ctx, f, name, digest);
}

base::Status CASClient::Download(const CallContext& ctx, std::ostream& out,
                                 const std::string& digest, std::optional<int64_t> size) {
  auto parsed = ParseDigest(digest);
  if (!parsed) return base::Fail(base::Wrap("decoding digest", parsed.error()));
  bs::ReadRequest req;
  req.set_resource_name(parsed->hex);
  auto opened = OpenReader(conn_, &bs::ByteStream::Stub::Read, req, ctx);
  if (!opened) return base::Fail(base::Wrap("creating the gRPC client", opened.error()));
  auto& stream = *opened;
  bs::ReadResponse msg;
  UpDownStatus progress;
  while (TRY(stream.Read(&msg))) {
    errno = 0;
    out.write(msg.data().data(), static_cast<std::streamsize>(msg.data().size()));
    if (!out) return base::Fail(StreamError("write failed"));
    progress.processed_bytes += static_cast<int64_t>(msg.data().size());
    // Leaving cancels the stream: a store that never ends costs no more
    // than the blob it described.
    if (size && progress.processed_bytes > *size)
      return base::Failf("the artifact store sent more than the {} bytes it described", *size);
    OfferProgress(progress);
  }
  return base::Ok();
}

base::Result<ResourceInfo> CASClient::Describe(const CallContext& ctx, const std::string& digest) {
  auto parsed = ParseDigest(digest);
  if (!parsed) return base::Fail(base::Wrap("decoding digest", parsed.error()));
  cas::v1::ResourceServiceDescribeRequest req;
  req.set_digest(parsed->hex);
  auto resp = Call(conn_, &cas::v1::ResourceService::Stub::Describe, req, ctx);
  if (!resp) return base::Fail(base::Wrap("contacting API to get resource Info", resp.error()));
  const auto& r = resp->result();
  return ResourceInfo{r.digest(), r.file_name(), r.size()};
}

base::Result<bool> CASClient::IsReady(const CallContext& ctx) {
  cas::v1::StatuszRequest req;
  req.set_readiness(true);
  auto resp = Call(conn_, &cas::v1::StatusService::Stub::Statusz, req, ctx);
  if (!resp) return base::Fail(base::Wrap("contacting API to get status", resp.error()));
  return true;
}

}  // namespace qb::api
