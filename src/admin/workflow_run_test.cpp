#include "admin/workflow_run.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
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
    bool ok;
  } cases[] = {
      {"leaf public key", {.public_key_ref = Path("leaf.pub")}, true},
      {"certificate with its chain", {.cert_path = Path("leaf.pem"), .cert_chain_path = Path("chain.pem")}, true},
      {"certificate alone", {.cert_path = Path("leaf.pem")}, false},
      {"chain without the intermediate", {.cert_path = Path("leaf.pem"), .cert_chain_path = Path("root.pem")}, false},
      {"another key", {.public_key_ref = Path("root.pem")}, false},
      {"missing file", {.public_key_ref = Path("nope.pem")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyEnvelope(env_, c.o).has_value(), c.ok) << c.name;

  // A white-space-only certificate file is a clear error, not a crash.
  ASSERT_TRUE(base::WriteFileAtomic(dir_->path() / "blank.pem", "  \n\t\n").has_value());
  EXPECT_FALSE(VerifyEnvelope(env_, {.cert_path = Path("blank.pem"),
                                     .cert_chain_path = Path("chain.pem")}));
  // A tampered payload fails.
  sigstore::Envelope bad = env_;
  bad.payload = sigstore::Base64Encode("{}");
  EXPECT_FALSE(VerifyEnvelope(bad, {.public_key_ref = Path("leaf.pub")}));
}

}  // namespace
}  // namespace qb::admin
