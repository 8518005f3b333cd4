// Interoperability of keyless pushes: the bundle that `attestation push`
// writes when the control plane certifies its key and a timestamp
// authority stamps its signature must verify with an independent Sigstore
// verifier given the control plane's trusted root, and be refused there
// once tampered with. Skipped without npm (sigstore/interop_verifier.h).
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/fakecp.h"
#include "fakecp/signing_fake.h"
#include "harness/command_line.h"
#include "harness/platform.h"
#include "sigstore/encoding.h"
#include "sigstore/interop_verifier.h"

namespace qb::attestation {
namespace {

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

  auto platform = harness::FakePlatform::Start();
  ASSERT_TRUE(platform) << platform.error().Message();
  auto signing = fakecp::SigningFake::Install(*platform->cp, {.timestamp_authority = true});
  ASSERT_TRUE(signing) << signing.error().Message();
  platform->attestation->SetTimestampAuthorityURL((*signing)->TimestampAuthorityURL());

  harness::CommandLine cli;
  cli.args = platform->Flags();
  cli.env = {"QUILLBEAM_TOKEN=" + fakecp::MintAPIToken("t-1", "org-1", "demo-org", "ci")};
  auto path = [&](const std::string& name) { return cli.Path(name); };
  auto exec = [&](std::vector<std::string> args) {
    harness::Outcome r = cli.Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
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
