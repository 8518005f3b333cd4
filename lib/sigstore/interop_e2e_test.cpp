// Interoperability: bundles written here must verify with an independent
// Sigstore verifier (the npm package @sigstore/verify) given our trusted
// root, and a tampered one must be refused there too. The package is
// installed at test time into the build folder (interop_verifier.h); without
// npm the test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "sigstore/interop_verifier.h"
#include "sigstore/pki_fixture.h"

namespace sigstore {
namespace {

class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { verifier_ = new testutil::InteropVerifier(); }
  static void TearDownTestSuite() {
    delete verifier_;
    verifier_ = nullptr;
  }

  void SetUp() override {
    if (!testutil::OnPath("openssl"))
      GTEST_SKIP() << "openssl not found: skipping the interoperability test";
    if (!verifier_->skip.empty()) GTEST_SKIP() << verifier_->skip;
    ASSERT_EQ(verifier_->error, "");
  }

  static testutil::InteropVerifier* verifier_;
};
testutil::InteropVerifier* InteropTest::verifier_ = nullptr;

TEST_F(InteropTest, OurBundlesVerifyWithAnotherClient) {
  testutil::ScratchDir dir;
  testutil::TestTsa tsa(dir, "Interop TSA", 9);
  ASSERT_EQ(tsa.error, "");
  testutil::SigningPki pki;
  auto leaf = pki.IssueLeaf({.organizations = {"acme"}});
  Bundle bundle = testutil::MakeBundle(leaf, &tsa);
  std::string root_json = testutil::PublishedTrustedRootJson({pki.ca}, tsa.Chain());
  std::string root_path = dir.Write("root.json", root_json);

  // Our own verifier accepts the same pair, read back from the published form.
  auto root = TrustedRootFromProto(*ParseTrustedRootJson(root_json));
  ASSERT_TRUE(root) << root.error().Message();
  std::string bundle_json = *BundleToJson(bundle);
  ASSERT_TRUE(VerifyBundle(bundle_json, *root));

  Bundle tampered = bundle;
  tampered.mutable_dsse_envelope()->set_payload(
      std::string(testutil::kStatement).replace(10, 5, "XXXXX"));
  Bundle unlisted = bundle;  // a stamp by an authority the root does not list
  testutil::TestTsa stranger(dir, "Stranger TSA", 10);
  ASSERT_EQ(stranger.error, "");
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
    auto r = verifier_->Verify(path, root_path);
    if (c.verifies) {
      EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.out;
      EXPECT_NE(r.out.find("verified"), std::string::npos) << c.name << ": " << r.out;
    } else {
      EXPECT_NE(r.exit_code, 0) << c.name << ": " << r.out;
      EXPECT_NE(r.out.find("refused"), std::string::npos) << c.name << ": " << r.out;
    }
    EXPECT_EQ(VerifyBundle(*BundleToJson(c.bundle), *root).has_value(), c.verifies) << c.name;
  }
}

}  // namespace
}  // namespace sigstore

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
