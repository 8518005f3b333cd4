#include "harness/platform.h"

namespace qb::harness {

base::Result<FakePlatform> FakePlatform::Start(PlatformOptions opts) {
  FakePlatform p;
  p.cp = TRY_WRAP("starting the fake control plane", fakecp::FakeServer::Start());
  p.cas = TRY_WRAP("starting the fake artifact store", fakecp::FakeServer::Start());
  if (opts.admin) {
    p.model = std::make_shared<fakecp::Model>();
    fakecp::InstallAdmin(*p.cp, p.model, *opts.admin);
  }
  opts.attestation.cas_address = p.cas->Address();
  opts.attestation.model = p.model;
  p.attestation = fakecp::AttestationFake::Install(*p.cp, p.cas.get(), opts.attestation);
  if (!p.model) p.model = p.attestation->GetModel();
  p.redirect = fakecp::CASRedirectFake::Install(*p.cp, *p.cas, p.model);
  return p;
}

std::vector<std::string> FakePlatform::Flags(const std::string& org) const {
  return {"--control-plane",
          cp->Address(),
          "--artifact-cas",
          cas->Address(),
          "--insecure",
          "--org",
          org};
}

}  // namespace qb::harness
