// Interoperability: bundles written here must verify with an independent
// Sigstore verifier (the npm package @sigstore/verify) given our trusted
// root, and a tampered one must be refused there too. The package is
// installed at test time into the build folder; without npm the test is
// skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "dev/sigstore/trustroot/v1/sigstore_trustroot.pb.h"
#include "sigstore/pki_fixture.h"
#include "sigstore/proto_json.h"

namespace sigstore {
namespace {

using testutil::RunProgram;

// The version is pinned exactly, and SetUpTestSuite searches the installed package.json for the
// same number as literal text. The two must change together, or every run would install again.
constexpr const char* kPackage = "@sigstore/verify@3.1.1";

// Only the verify call sits inside the try. A file that cannot be read or parsed ends node with an
// uncaught exception, not with the "refused" line that the test looks for. The thresholds ask for
// one time stamp and no log entries.
constexpr const char* kScript = R"(
const fs = require('fs');
const { Verifier, toTrustMaterial, toSignedEntity } = require('@sigstore/verify');
const { TrustedRoot } = require('@sigstore/protobuf-specs');
const { bundleFromJSON } = require('@sigstore/bundle');
const [bundlePath, rootPath] = process.argv.slice(2);
const root = TrustedRoot.fromJSON(JSON.parse(fs.readFileSync(rootPath, 'utf8')));
const bundle = bundleFromJSON(JSON.parse(fs.readFileSync(bundlePath, 'utf8')));
const verifier = new Verifier(toTrustMaterial(root),
    {tlogThreshold: 0, ctlogThreshold: 0, timestampThreshold: 1});
try {
  verifier.verify(toSignedEntity(bundle));
  console.log('verified');
} catch (e) {
  console.log('refused: ' + e.message);
  process.exit(1);
}
)";

std::string InstallDir() {
  const char* bin = std::getenv("QB_BINARY_DIR");
  return std::string(bin ? bin : "/tmp") + "/sigstore-interop";
}

class InteropTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. It cannot skip or fail a test itself, so it
  // leaves the outcome in the two static strings, which SetUp turns into a skip or a failure for
  // each test.
  static void SetUpTestSuite() {
    if (!testutil::OnPath("npm") || !testutil::OnPath("node")) {
      skip_ = "npm not found: skipping the interoperability test with @sigstore/verify";
      return;
    }
    if (!testutil::OnPath("openssl")) {
      skip_ = "openssl not found: skipping the interoperability test";
      return;
    }
    std::string dir = InstallDir();
    std::filesystem::create_directories(dir);
    std::string marker = dir + "/node_modules/@sigstore/verify/package.json";
    // On a fresh folder the file does not open and the text stays empty, so the version is not
    // found and the install runs.
    std::ifstream in(marker);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("\"version\": \"3.1.1\"") == std::string::npos) {
      auto r = RunProgram({"npm", "install", "--prefix", dir, "--no-audit", "--no-fund",
                           "--loglevel=error", kPackage});
      if (r.exit_code != 0) {
        install_error_ = "npm install " + std::string(kPackage) + " failed: " + r.out;
        return;
      }
    }
    // Written on every run, even when the install is reused, so an edited kScript takes effect.
    // The temporary stream closes at the end of the statement, before node reads the file.
    std::ofstream(dir + "/verify.js") << kScript;
  }

  // A skip or a fatal failure here keeps the test body from running, so the body may rely on node
  // and verify.js being in place.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(install_error_, "");
  }

  static std::string skip_;
  static std::string install_error_;
};
std::string InteropTest::skip_;
std::string InteropTest::install_error_;

// Validity starts 72 hours back and has no end, so certificates and stamps made during the test
// fall inside it.
dev::sigstore::trustroot::v1::TrustedRoot PublishedRoot(const testutil::SigningPki& pki,
                                                        const testutil::TestTsa& tsa) {
  dev::sigstore::trustroot::v1::TrustedRoot root;
  root.set_media_type("application/vnd.dev.sigstore.trustedroot+json;version=0.1");
  auto start = std::chrono::system_clock::now() - std::chrono::hours(72);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  auto* ca = root.add_certificate_authorities();
  ca->mutable_subject()->set_common_name("Test Signing CA");
  ca->mutable_subject()->set_organization("test");
  ca->mutable_cert_chain()->add_certificates()->set_raw_bytes(pki.ca.Der());
  ca->mutable_valid_for()->mutable_start()->set_seconds(secs);
  auto* t = root.add_timestamp_authorities();
  t->mutable_subject()->set_common_name("Interop TSA");
  t->mutable_subject()->set_organization("test");
  for (const auto& c : tsa.Chain())
    t->mutable_cert_chain()->add_certificates()->set_raw_bytes(c.Der());
  t->mutable_valid_for()->mutable_start()->set_seconds(secs);
  return root;
}

TEST_F(InteropTest, OurBundlesVerifyWithAnotherClient) {
  testutil::ScratchDir dir;
  testutil::TestTsa tsa(dir, "Interop TSA", 9);
  ASSERT_EQ(tsa.error, "");
  testutil::SigningPki pki;
  auto leaf = pki.IssueLeaf({.organizations = {"acme"}});
  Bundle bundle = testutil::MakeBundle(leaf, &tsa);
  auto root_proto = PublishedRoot(pki, tsa);
  std::string root_json = *internal::ToJson(root_proto);
  std::string root_path = dir.Write("root.json", root_json);

  // Our own verifier accepts the same pair, read back from the published form.
  auto root = TrustedRootFromProto(*ParseTrustedRootJson(root_json));
  ASSERT_TRUE(root) << root.error().Message();
  std::string bundle_json = *BundleToJson(bundle);
  ASSERT_TRUE(VerifyBundle(bundle_json, *root));

  // Five payload bytes from offset 10 are overwritten and the length stays the same. Signature and
  // time stamp are untouched, so only the payload differs from what was written.
  Bundle tampered = bundle;
  tampered.mutable_dsse_envelope()->set_payload(
      std::string(testutil::kStatement).replace(10, 5, "XXXXX"));
  Bundle unlisted = bundle;  // a stamp by an authority the root does not list
  testutil::TestTsa stranger(dir, "Stranger TSA", 10);
  ASSERT_EQ(stranger.error, "");
  // The stranger stamps the same signature bytes, which leaves the unlisted authority as the one
  // reason to refuse. Index 0 exists because the bundle was made with a time stamp authority.
  unlisted.mutable_verification_material()
      ->mutable_timestamp_verification_data()
      ->mutable_rfc3161_timestamps(0)
      ->set_signed_timestamp(stranger.Stamp(bundle.dsse_envelope().signatures(0).sig()));

  struct Case {
    const char* name;
    Bundle bundle;
    bool verifies;
  };
  const Case kCases[] = {
      {"as written", bundle, true},
      {"tampered payload", tampered, false},
      {"unlisted authority", unlisted, false},
  };
  for (const auto& c : kCases) {
    std::string path = dir.Write("bundle.json", *BundleToJson(c.bundle));
    auto r = RunProgram({"node", InstallDir() + "/verify.js", path, root_path});
    if (c.verifies) {
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.out;
      EXPECT_NE(r.out.find("verified"), std::string::npos) << c.name << ": " << r.out;
    } else {
      // A nonzero exit alone could also come from a node crash, so the script's own word is
      // required too.
      EXPECT_NE(r.exit_code, 0) << c.name << ": " << r.out;
      EXPECT_NE(r.out.find("refused"), std::string::npos) << c.name << ": " << r.out;
    }
    // Our verifier gets the same expectation, so the two must agree on each case.
    EXPECT_EQ(VerifyBundle(*BundleToJson(c.bundle), *root).has_value(), c.verifies) << c.name;
  }
}

}  // namespace
}  // namespace sigstore

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
