#include "fakecp/cas_credentials_fake.h"

#include "api/casclient.h"
#include "cas/v1/resource.pb.h"
#include "controlplane/v1/cas_credentials.pb.h"
#include "google/bytestream/bytestream.pb.h"

namespace qb::fakecp {

namespace pb = controlplane::v1;

namespace {

std::optional<std::string> DecodeBase64URL(std::string_view in) {
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '-' || c == '+')
      d = 62;
    else if (c == '_' || c == '/')
      d = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    val = (val << 6) | d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The digest (hex) a call to the artifact store touches, when it tells.
// A write is checked twice: before its first message (no request yet,
// nothing to tell) and with it.
std::optional<std::string> CallDigest(const RecordedCall& call) {
  if (call.method == kByteStreamRead) {
    google::bytestream::ReadRequest r;
    if (r.ParseFromString(call.request)) return r.resource_name();
  } else if (call.method == kCASDescribe) {
    cas::v1::ResourceServiceDescribeRequest r;
    if (r.ParseFromString(call.request)) return r.digest();
  } else if (call.method == kByteStreamWrite) {
    google::bytestream::WriteRequest r;
    if (r.ParseFromString(call.request))
      if (auto n = DecodeResourceName(r.resource_name())) return n->digest;
  }
  return std::nullopt;
}

}  // namespace

std::optional<base::Json> BearerClaims(const RecordedCall& call) {
  std::string auth = call.Header("authorization");
  const std::string prefix = "Bearer ";
  if (auth.rfind(prefix, 0) != 0) return std::nullopt;
  std::string tok = auth.substr(prefix.size());
  auto a = tok.find('.');
  auto b = tok.find('.', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) return std::nullopt;
  auto payload = DecodeBase64URL(tok.substr(a + 1, b - a - 1));
  if (!payload) return std::nullopt;
  try {
    return base::Json::parse(*payload);
  } catch (...) {
    return std::nullopt;
  }
}

std::string MintCASCredentialsToken(const std::string& role, const std::string& digest_hex,
                                    std::chrono::system_clock::time_point exp, int64_t max_bytes) {
  base::Json claims = {
      {"exp", std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count()},
      {"role", role},
      {"kind", "cas-credentials"}};
  if (!digest_hex.empty()) claims["digest"] = digest_hex;
  if (max_bytes > 0) claims["max_bytes"] = max_bytes;
  return MintJWT(claims);
}

void InstallCASCredentials(FakeServer& cp, std::chrono::seconds ttl,
                           std::function<int64_t(const RecordedCall&)> max_bytes) {
  cp.SetHandler(kCASCredentialsGet, [ttl, max_bytes](const RecordedCall& call, std::string* out) {
    pb::CASCredentialsServiceGetRequest req;
    if (!req.ParseFromString(call.request))
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fake: bad request");
    std::string role;
    if (req.role() == pb::CASCredentialsServiceGetRequest::ROLE_DOWNLOADER)
      role = "downloader";
    else if (req.role() == pb::CASCredentialsServiceGetRequest::ROLE_UPLOADER)
      role = "uploader";
    else
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fake: role is required");
    std::string hex;
    if (req.scope_to_digest()) {
      auto d = api::ParseDigest(req.digest());
      if (!d) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fake: invalid digest");
      hex = d->hex;
    }
    pb::CASCredentialsServiceGetResponse resp;
    resp.mutable_result()->set_token(
        MintCASCredentialsToken(role, hex, std::chrono::system_clock::now() + ttl,
                                role == "uploader" && max_bytes ? max_bytes(call) : 0));
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  });
}

void InstallCASAccessCheck(FakeServer& cas) {
  cas.SetWriteLimit([](const RecordedCall& call) -> int64_t {
    auto claims = BearerClaims(call);
    if (!claims || !claims->is_object()) return 0;
    auto it = claims->find("max_bytes");
    return it != claims->end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  });
  cas.SetAccessCheck([](const RecordedCall& call, std::string*) {
    auto claims = BearerClaims(call);
    if (!claims || !claims->is_object())
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "fake: missing upload token");
    if (claims->value("exp", int64_t{0}) <= UnixNow())
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "fake: upload token expired");
    std::string role = claims->value("role", "");
    if (call.method == kByteStreamWrite && role != "uploader")
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          "fake: token not scoped for uploads");
    if (claims->value("kind", "") == "cas-credentials") {
      if (!claims->contains("digest")) return grpc::Status::OK;
      if (call.method == kByteStreamWrite && call.request.empty()) return grpc::Status::OK;
      auto d = CallDigest(call);
      if (!d || *d != claims->value("digest", ""))
        return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                            "fake: token scoped to another digest");
      return grpc::Status::OK;
    }
    if (claims->value("run", "").empty())
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED,
                          "fake: token not scoped to a workflow run");
    return grpc::Status::OK;
  });
}

}  // namespace qb::fakecp
