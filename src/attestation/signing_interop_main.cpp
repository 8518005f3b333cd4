// Interoperability of keyless pushes: the bundle that `attestation push`
// writes when the control plane certifies its key and a timestamp
// authority stamps its signature must verify with an independent Sigstore
// verifier given the control plane's trusted root, and be refused there
// once tampered with. Skipped without npm (sigstore/interop_verifier.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/fakecp.h"
#include "fakecp/signing_fake.h"
#include "sigstore/encoding.h"
#include "sigstore/interop_verifier.h"

namespace qb::attestation {
namespace {

std::string Binary() {
  const char* dir = std::getenv("QB_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/quillbeam";
}

std::vector<sigstore::Certificate> Certificates(const std::vector<std::string>& pems) {
  std::vector<sigstore::Certificate> out;
  for (const auto& p : pems) {
    auto c = sigstore::ParseCertificatePem(p);
    EXPECT_TRUE(c) << c.error().Message();
    if (c) out.push_back(*c);
  }
  return out;
}

TEST(KeylessInterop, PushedBundleVerifiesWithAnotherClient) {
  sigstore::testutil::InteropVerifier verifier;
  if (!verifier.skip.empty()) GTEST_SKIP() << verifier.skip;
  ASSERT_EQ(verifier.error, "");

  auto dir = base::TempDir::Create("qb-sign-interop");
  ASSERT_TRUE(dir);
  auto cp = fakecp::FakeServer::Start();
  auto cas = fakecp::FakeServer::Start();
  ASSERT_TRUE(cp && cas);
  auto att = fakecp::AttestationFake::Install(**cp, cas->get(), {.cas_address = (*cas)->Address()});
  auto signing = fakecp::SigningFake::Install(**cp, {.timestamp_authority = true});
  ASSERT_TRUE(signing) << signing.error().Message();
  att->SetTimestampAuthorityURL((*signing)->TimestampAuthorityURL());

  auto path = [&](const std::string& name) { return (dir->path() / name).string(); };
  auto exec = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {Binary(),         "--control-plane", (*cp)->Address(),
                                     "--artifact-cas", (*cas)->Address(), "--insecure",
                                     "--org",          "demo-org"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {
        "HOME=" + dir->path().string(), "XDG_CONFIG_HOME=" + path("cfg"), "PATH=/usr/bin:/bin",
        "NO_COLOR=1", "QUILLBEAM_TOKEN=" + fakecp::MintAPIToken("t-1", "org-1", "demo-org", "ci")};
    auto r = base::RunProcess({.argv = argv, .env = env, .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 0) << r->stderr_text;
  };
  ASSERT_TRUE(base::WriteFileAtomic(path("app.bin"), "binary bytes"));
  std::string state = path("state.json"), bundle = path("bundle.json");
  exec({"attestation", "init", "--local-state-path", state, "--workflow", "build", "--project",
        "demo"});
  exec({"attestation", "add", "--local-state-path", state, "--kind", "ARTIFACT", "--name", "app",
        "--value", path("app.bin")});
  exec({"attestation", "push", "--local-state-path", state, "--bundle", bundle});

  std::string root = path("root.json");
  ASSERT_TRUE(base::WriteFileAtomic(
      root, sigstore::testutil::PublishedTrustedRootJson(
                Certificates({(*signing)->CAPem()}),
                Certificates((*signing)->TimestampAuthorityChain()), "qb-fakecp TSA")));

  auto pushed = base::ReadFile(bundle);
  ASSERT_TRUE(pushed);
  auto tampered = base::Json::parse(*pushed);
  std::string payload =
      *sigstore::Base64Decode(tampered["dsseEnvelope"]["payload"].get<std::string>());
  auto pos = payload.find("app.bin");
  ASSERT_NE(pos, std::string::npos) << payload;
  payload.replace(pos, 7, "app.bad");
  tampered["dsseEnvelope"]["payload"] = sigstore::Base64Encode(payload);
  ASSERT_TRUE(base::WriteFileAtomic(path("tampered.json"), tampered.dump()));

  struct Case {
    const char* name;
    std::string bundle;
    bool verifies;
  };
  const Case kCases[] = {
      {"as pushed", bundle, true},
      {"tampered payload", path("tampered.json"), false},
  };
  for (const auto& c : kCases) {
    auto r = verifier.Verify(c.bundle, root);
    if (c.verifies) {
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.out;
      EXPECT_NE(r.out.find("verified"), std::string::npos) << c.name << ": " << r.out;
    } else {
      EXPECT_NE(r.exit_code, 0) << c.name << ": " << r.out;
      EXPECT_NE(r.out.find("refused"), std::string::npos) << c.name << ": " << r.out;
    }
  }
}

}  // namespace
}  // namespace qb::attestation
