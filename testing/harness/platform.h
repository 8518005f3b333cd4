// The fake control plane and artifact store on 127.0.0.1 for the runs of a
// built executable: started together, with the attestation road and the
// download addresses of stored blobs (and, on request, the administration
// services over the same model) installed, and stopped when the platform is
// destroyed.
//
//   auto p = TRY(harness::FakePlatform::Start({.admin = fakecp::AdminOptions{}}));
//   cli.args = p.Flags();          // --control-plane … --org demo-org
//   ... p.attestation->Runs() ...
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fakecp/admin_fake.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/cas_redirect_fake.h"
#include "fakecp/fakecp.h"

namespace qb::harness {

struct PlatformOptions {
  // The administration services, installed before the attestation road and
  // sharing its model; none: the attestation road alone, on a model of its own.
  std::optional<fakecp::AdminOptions> admin;
  // `cas_address` and `model` are filled in.
  fakecp::AttestationFakeOptions attestation;
};

struct FakePlatform {
  static base::Result<FakePlatform> Start(PlatformOptions opts = {});

  // The global flags that point a run at the two servers, in plain text,
  // for the organisation `org`.
  std::vector<std::string> Flags(const std::string& org = "demo-org") const;

  std::unique_ptr<fakecp::FakeServer> cp, cas;
  // The download addresses of the artifact store's blobs (CASRedirectService).
  std::unique_ptr<fakecp::CASRedirectFake> redirect;
  std::shared_ptr<fakecp::Model> model;
  std::shared_ptr<fakecp::AttestationFake> attestation;
};

}  // namespace qb::harness
