// The control plane's CAS-redirect service: GetDownloadURL answers, for a
// blob the artifact store holds, a plain-HTTP address on 127.0.0.1 that
// serves the blob with no other credential until it expires five minutes
// later (the address carries an HMAC over the digest and the expiry; any
// other address is refused with 403).
//
//   auto redirect = fakecp::CASRedirectFake::Install(*cp, *cas, model);
//   ... quillbeam.download_artifact("sha256:<hex>") in a policy ...
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fakecp/fakecp.h"
#include "fakecp/model.h"

namespace httplib {
class Server;
}
namespace localserver {
class Running;
}

namespace qb::fakecp {

inline constexpr const char* kGetDownloadURL = "/controlplane.v1.CASRedirectService/GetDownloadURL";

// The signature of a blob's download address under `key`: the hex HMAC-SHA256
// of "<hex digest>.<expiry in Unix seconds>".
std::string SignBlobAddress(const std::string& key, const std::string& hex, int64_t expires);

class CASRedirectFake {
 public:
  // Answers GetDownloadURL on `cp` with addresses of the blobs of `cas`,
  // which must outlive the fake; callers are checked as organisation readers
  // by `model` (none: any caller).
  static std::unique_ptr<CASRedirectFake> Install(FakeServer& cp, FakeServer& cas,
                                                  std::shared_ptr<Model> model = nullptr);
  ~CASRedirectFake();

  // "http://127.0.0.1:<port>", where the blobs are served.
  std::string URL() const;

 private:
  CASRedirectFake() = default;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<localserver::Running> running_;
};

}  // namespace qb::fakecp
