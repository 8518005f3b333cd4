#include "fakecp/cas_redirect_fake.h"

#include <httplib.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>

#include "api/casclient.h"
#include "base/hash.h"
#include "controlplane/v1/cas_redirect.pb.h"
#include "localserver/running.h"

namespace qb::fakecp {

namespace pb = controlplane::v1;

namespace {

int64_t SecondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string SignBlobAddress(const std::string& key, const std::string& hex, int64_t expires) {
  std::string msg = hex + "." + std::to_string(expires);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::unique_ptr<CASRedirectFake> CASRedirectFake::Install(FakeServer& cp, FakeServer& cas,
                                                          std::shared_ptr<Model> model) {
  std::unique_ptr<CASRedirectFake> fake(new CASRedirectFake());
  // A key of this run: addresses of an earlier one stop working.
  unsigned char raw[32];
  RAND_bytes(raw, sizeof raw);
  const std::string key(reinterpret_cast<const char*>(raw), sizeof raw);

  fake->server_ = std::make_unique<httplib::Server>();
  fake->server_->Get(R"(/blobs/([0-9a-f]{64}))",
                     [&cas, key](const httplib::Request& req, httplib::Response& res) {
                       std::string hex = req.matches[1];
                       int64_t expires = 0;
                       try {
                         expires = std::stoll(req.get_param_value("expires"));
                       } catch (...) {
                         expires = 0;
                       }
                       if (req.get_param_value("sig") != SignBlobAddress(key, hex, expires) ||
                           expires < SecondsNow()) {
                         res.status = 403;
                         return;
                       }
                       auto blob = cas.Blob(hex);
                       if (!blob) {
                         res.status = 404;
                         return;
                       }
                       res.set_content(*blob, "application/octet-stream");
                     });
  fake->running_ = std::make_unique<localserver::Running>(*fake->server_);
  const std::string base_url = fake->running_->url();

  cp.SetHandler(kGetDownloadURL, [&cas, key, base_url, model](const RecordedCall& call,
                                                              std::string* out) {
    if (model) {
      std::lock_guard l(model->mu);
      Caller caller;
      if (auto st = model->Authorize(call, Access::kOrgRead, &caller); !st.ok()) return st;
    }
    pb::GetDownloadURLRequest req;
    if (!req.ParseFromString(call.request))
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fake: bad request");
    auto d = api::ParseDigest(req.digest());
    if (!d) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid digest");
    if (!cas.Blob(d->hex))
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "artifact " + req.digest() + " not found");
    int64_t expires = SecondsNow() + 300;
    pb::GetDownloadURLResponse resp;
    resp.mutable_result()->set_url(base_url + "/blobs/" + d->hex +
                                   "?expires=" + std::to_string(expires) +
                                   "&sig=" + SignBlobAddress(key, d->hex, expires));
    *out = resp.SerializeAsString();
    return grpc::Status::OK;
  });
  return fake;
}

CASRedirectFake::~CASRedirectFake() = default;

std::string CASRedirectFake::URL() const { return running_->url(); }

}  // namespace qb::fakecp
