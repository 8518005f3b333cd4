// The control plane's signing service with a certificate authority, for
// tests and demos that sign keyless: GenerateSigningCert checks the request's
// proof of possession and issues a short-lived code-signing leaf for its key,
// signed by a CA generated at start; GetTrustedRoot answers that CA (and the
// timestamp authority, when one runs). The optional timestamp authority is
// an RFC 3161 server over HTTP on 127.0.0.1.
//
//   auto att = fakecp::AttestationFake::Install(*cp, cas.get(), {...});
//   auto signing = TRY(fakecp::SigningFake::Install(*cp, {.timestamp_authority = true}));
//   att->SetTimestampAuthorityURL(signing->TimestampAuthorityURL());
//
// Install it after AttestationFake: it takes over both signing methods, so
// AttestationFake::SetTrustedRoot no longer has an effect on that server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "fakecp/fakecp.h"

namespace qb::fakecp {

struct SigningFakeOptions {
  // Subject organisation of issued leaves and the host-free part of their
  // URI subject alternative name.
  std::string organization = "demo-org";
  std::chrono::seconds leaf_lifetime{600};
  bool timestamp_authority = false;
};

class SigningFake {
 public:
  static base::Result<std::shared_ptr<SigningFake>> Install(FakeServer& cp,
                                                            SigningFakeOptions opts = {});
  ~SigningFake();

  // PEM of the signing CA, and its identifier in the trusted root.
  std::string CAPem() const;
  std::string CAKeyId() const;
  // "http://127.0.0.1:<port>/tsa"; empty without a timestamp authority.
  std::string TimestampAuthorityURL() const;
  // PEM of the authority's leaf and root, leaf first; empty without one.
  std::vector<std::string> TimestampAuthorityChain() const;
  // Leaves issued so far, PEM.
  std::vector<std::string> Issued() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The subject alternative name of the leaves issued for `organization`.
std::string SigningIdentity(const std::string& organization);

}  // namespace qb::fakecp
