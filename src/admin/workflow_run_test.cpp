#include "admin/workflow_run.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "controlplane/v1/signing.pb.h"
#include "crafter/verifier/verifier.h"
#include "sigstore/encoding.h"

namespace qb::admin {
namespace {

// A root, an intermediate and a signing leaf made with openssl, and an
// envelope whose signature openssl made over the PAE.
class EnvelopeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::TempDir::Create("qb-envelope");
    ASSERT_TRUE(d.has_value());
    dir_ = std::make_unique<base::TempDir>(std::move(*d));
    std::string script = R"(set -e
openssl ecparam -name prime256v1 -genkey -noout -out root.key
openssl req -x509 -new -key root.key -subj /CN=root -days 2 -out root.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
openssl ecparam -name prime256v1 -genkey -noout -out int.key
openssl req -new -key int.key -subj /CN=intermediate -out int.csr
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n' > int.ext
openssl x509 -req -in int.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 -extfile int.ext -out int.pem
openssl ecparam -name prime256v1 -genkey -noout -out leaf.key
openssl req -new -key leaf.key -subj /CN=leaf -out leaf.csr
printf 'keyUsage=critical,digitalSignature\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA int.pem -CAkey int.key -CAcreateserial -days 2 -extfile leaf.ext -out leaf.pem
openssl ec -in leaf.key -pubout -out leaf.pub
openssl ec -in root.key -pubout -out root.pub
cat int.pem root.pem > chain.pem
printf '{"_type":"https://in-toto.io/Statement/v1"}' > payload
printf 'DSSEv1 28 application/vnd.in-toto+json %d ' $(wc -c < payload) > pae
cat payload >> pae
openssl dgst -sha256 -sign leaf.key -out sig pae
)";
    auto r = base::RunProcess({.argv = {"/bin/sh", "-c", script}, .cwd = dir_->path().string()});
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : "");
    env_.payload_type = "application/vnd.in-toto+json";
    env_.payload = sigstore::Base64Encode(Read("payload"));
    env_.signatures = {{"", sigstore::Base64Encode(Read("sig"))}};
  }

  std::string Read(const std::string& name) { return *base::ReadFile(dir_->path() / name); }
  std::string Path(const std::string& name) { return (dir_->path() / name).string(); }

  std::unique_ptr<base::TempDir> dir_;
  sigstore::Envelope env_;
};

TEST_F(EnvelopeCheck, KeysAndCertificateChains) {
  struct Case {
    const char* name;
    WorkflowRunDescribeOpts o;
    const char* error;  // empty when the envelope verifies
  } cases[] = {
      {"leaf public key", {.public_key_ref = Path("leaf.pub")}, ""},
      {"certificate with its chain",
       {.cert_path = Path("leaf.pem"), .cert_chain_path = Path("chain.pem")},
       ""},
      {"a certificate replaces the key",
       {.public_key_ref = Path("root.pub"),
        .cert_path = Path("leaf.pem"),
        .cert_chain_path = Path("chain.pem")},
       ""},
      {"certificate alone",
       {.cert_path = Path("leaf.pem")},
       "validating the certificate: no chain provided to validate certificate"},
      {"chain without the intermediate",
       {.cert_path = Path("leaf.pem"), .cert_chain_path = Path("root.pem")},
       "validating the certificate: "},
      {"another key", {.public_key_ref = Path("root.pub")}, "signature"},
      {"missing key file", {.public_key_ref = Path("nope.pem")}, "invalid public key: "},
      {"an unreadable key fails even with a good certificate",
       {.public_key_ref = Path("nope.pem"),
        .cert_path = Path("leaf.pem"),
        .cert_chain_path = Path("chain.pem")},
       "invalid public key: "},
      {"a certificate that is not PEM",
       {.cert_path = Path("payload"), .cert_chain_path = Path("chain.pem")},
       "loading certificate: loading certificates: "},
      {"a chain that is not there",
       {.cert_path = Path("leaf.pem"), .cert_chain_path = Path("nope.pem")},
       "loading certificate chain: loading certificate: "},
      {"nothing to verify with", {}, "no public key or cert path specified"},
  };
  for (const auto& c : cases) {
    auto st = VerifyEnvelope(env_, c.o);
    if (*c.error == 0) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos)
          << c.name << ": " << st.error().Message();
    }
  }

  // A white-space-only certificate file is a clear error, not a crash.
  ASSERT_TRUE(base::WriteFileAtomic(dir_->path() / "blank.pem", "  \n\t\n").has_value());
  EXPECT_FALSE(
      VerifyEnvelope(env_, {.cert_path = Path("blank.pem"), .cert_chain_path = Path("chain.pem")}));
  // A tampered payload fails; a second, matching signature is enough.
  sigstore::Envelope bad = env_;
  bad.payload = sigstore::Base64Encode("{}");
  EXPECT_FALSE(VerifyEnvelope(bad, {.public_key_ref = Path("leaf.pub")}));
  sigstore::Envelope two = env_;
  two.signatures.insert(two.signatures.begin(), {"other", sigstore::Base64Encode("nope")});
  EXPECT_TRUE(VerifyEnvelope(two, {.public_key_ref = Path("leaf.pub")}));
}

TEST_F(EnvelopeCheck, TrustedRootConversion) {
  controlplane::v1::GetTrustedRootResponse resp;
  auto& keys = (*resp.mutable_keys())["ca"];
  keys.add_certificates(Read("leaf.pem"));
  keys.add_certificates(Read("int.pem"));
  keys.add_certificates(Read("chain.pem"));  // intermediate and root: the first counts
  (*resp.mutable_timestamp_authorities())["tsa"].add_certificates(Read("root.pem"));
  auto root = crafter::verifier::TrustedRootFromResponse(resp);
  ASSERT_TRUE(root.has_value()) << root.error().Message();
  ASSERT_EQ(root->keys.at("ca").size(), 3u);
  EXPECT_EQ(root->keys.at("ca")[0].SubjectCommonName(), "leaf");
  EXPECT_EQ(root->keys.at("ca")[1].SubjectCommonName(), "intermediate");
  EXPECT_EQ(root->keys.at("ca")[2].SubjectCommonName(), "intermediate");
  EXPECT_EQ(root->timestamp_authorities.at("tsa").size(), 1u);

  (*resp.mutable_timestamp_authorities())["tsa"].add_certificates("not a certificate");
  root = crafter::verifier::TrustedRootFromResponse(resp);
  ASSERT_FALSE(root.has_value());
  EXPECT_NE(root.error().Message().find("loading certificate from PEM"), std::string::npos)
      << root.error().Message();

  root = crafter::verifier::TrustedRootFromResponse(controlplane::v1::GetTrustedRootResponse());
  ASSERT_TRUE(root.has_value());
  EXPECT_TRUE(root->keys.empty() && root->timestamp_authorities.empty());
}

}  // namespace
}  // namespace qb::admin
