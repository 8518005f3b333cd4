// The signed download server of the local platform: blobs of the fake CAS
// served at /blobs/<hex>?expires=<unix>&sig=<hmac> only while the URL's
// signature holds and it has not expired (403 otherwise); in the wrong-bytes
// mode it serves other content than the digest names.
//
//   fakebackend::SignedBlobServer blobs(model);   // model->kb.download_base set
#pragma once

#include <memory>
#include <string>

#include "fakebackend/model.h"

namespace httplib {
class Server;
}
namespace localserver {
class Running;
}

namespace qb::fakebackend {

// The signature of a blob URL under `key`.
std::string SignBlobURL(const std::string& key, const std::string& hex, int64_t expires);

class SignedBlobServer {
 public:
  explicit SignedBlobServer(std::shared_ptr<Model> model);
  ~SignedBlobServer();
  std::string URL() const;

 private:
  std::shared_ptr<Model> model_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<localserver::Running> running_;
};

}  // namespace qb::fakebackend
