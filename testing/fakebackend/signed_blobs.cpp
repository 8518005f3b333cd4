#include "fakebackend/signed_blobs.h"

#include <httplib.h>

#include <chrono>

#include "localserver/running.h"

namespace qb::fakebackend {

SignedBlobServer::SignedBlobServer(std::shared_ptr<Model> model)
    : model_(std::move(model)), server_(std::make_unique<httplib::Server>()) {
  auto m = model_;
  server_->Get(R"(/blobs/([0-9a-f]+))", [m](const httplib::Request& req, httplib::Response& res) {
    std::string hex = req.matches[1];
    std::string expires = req.get_param_value("expires");
    std::string sig = req.get_param_value("sig");
    std::lock_guard l(m->mu());
    int64_t exp = 0;
    try {
      exp = std::stoll(expires);
    } catch (...) {
      exp = 0;
    }
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (sig != SignBlobURL(m->kb.signing_key, hex, exp) || exp < now || !m->kb.cas_blob) {
      res.status = 403;
      return;
    }
    auto blob = m->kb.cas_blob(hex);
    if (!blob) {
      res.status = 404;
      return;
    }
    res.set_content(m->kb.wrong_bytes ? *blob + "tampered" : *blob, "application/octet-stream");
  });
  running_ = std::make_unique<localserver::Running>(*server_);
  std::lock_guard l(model_->mu());
  model_->kb.download_base = running_->url();
}

SignedBlobServer::~SignedBlobServer() {
  running_.reset();
  std::lock_guard l(model_->mu());
  model_->kb.download_base.clear();
}

std::string SignedBlobServer::URL() const { return running_->url(); }

}  // namespace qb::fakebackend
