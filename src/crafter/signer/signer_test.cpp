/*
 * Exercises the signers from selection through to signature, mostly without outside services. The
 * keyless tests talk to a fake signing service inside the process, the key-reference tests swap
 * the password variable and standard input, and the SignServer and timestamp tests rely on local
 * failures. Error texts are compared closely, often by prefix with rfind(text, 0), because callers
 * see the whole chain of wrapped messages.
 */
#include "crafter/signer/signer.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/rpc_status.h"
#include "crafter/signer/fake_signing_test.h"
#include "crafter/signer/keyref.h"
#include "crafter/signer/timestamp.h"
#include "crafter/verifier/verifier.h"
#include "sigstore/bundle.h"
#include "sigstore/encrypted_key.h"
#include "sigstore/pem.h"
#include "sigstore/test_support.h"

namespace qb::crafter::signer {
namespace {

using sigstore::testutil::ScratchDir;
using testing::FakeSigning;

// Runs the fake signing service and a client for it in one process. The service is declared before
// the server that refers to it, so it is destroyed after the server.
class KeylessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    // The in-process channel needs no listening port, which is why the builder is given none.
    client_ = controlplane::v1::SigningService::NewStub(server_->InProcessChannel({}));
  }
  void TearDown() override { server_->Shutdown(); }

  FakeSigning service_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<keyless::SigningClient> client_;
};

// Follows one signer from no key at all to a bundle that verifies, and checks that a second
// signature reuses the first certificate.
TEST_F(KeylessTest, CertifiesOnceSignsAndVerifies) {
  auto signer = GetSigner("", {.signing_client = client_});
  ASSERT_TRUE(signer);
  // GetSigner returns the general signer type; the cast both proves which kind was picked and
  // gives access to Chain.
  auto* keyless = dynamic_cast<keyless::Signer*>(signer->get());
  ASSERT_NE(keyless, nullptr);
  EXPECT_FALSE(keyless->PublicKey());  // nothing before the first signature
  EXPECT_EQ(service_.calls, 0);

  // What is verified below must be an attestation: an in-toto statement.
  const std::string statement =
      R"({"_type":"https://in-toto.io/Statement/v1","subject":[{"name":"a","digest":{"sha256":")" +
      std::string(64, 'a') + R"("}}],"predicateType":"https://example.com/p","predicate":{}})";
  auto env = sigstore::SignEnvelope(*keyless, sigstore::kInTotoPayloadType, statement);
  ASSERT_TRUE(env) << env.error().Message();
  // The payload is irrelevant here; a second signature is needed to show that the call count stays
  // at one.
  ASSERT_TRUE(sigstore::SignEnvelope(*keyless, sigstore::kInTotoPayloadType, "{}"));
  EXPECT_EQ(service_.calls, 1);  // set up once
  EXPECT_EQ(service_.last_csr.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  // The fake answers with the leaf followed by its CA, so index 0 below is the signing
  // certificate.
  ASSERT_EQ(keyless->Chain().size(), 2u);

  // The bundle with the first certificate verifies against the root the
  // control plane would hand out.
  auto bundle = sigstore::BundleFromDSSEEnvelope(*env);
  auto leaf = sigstore::ParseCertificatePem(keyless->Chain()[0]);
  ASSERT_TRUE(leaf);
  // The envelope carries just the signature; verification also needs the certificate holding the
  // matching public key.
  bundle->mutable_verification_material()->mutable_certificate()->set_raw_bytes(leaf->Der());
  controlplane::v1::GetTrustedRootResponse root_resp;
  // The response maps key identifiers to certificates, so the CA is filed under its own
  // identifier.
  std::string id = *sigstore::KeyIdentifierOf(*service_.ca_);
  (*root_resp.mutable_keys())[id].add_certificates(service_.ca_->Pem());
  auto root = verifier::TrustedRootFromResponse(root_resp);
  ASSERT_TRUE(root) << root.error().Message();
  auto ok = verifier::VerifyBundle(*sigstore::BundleToJson(*bundle), *root);
  EXPECT_TRUE(ok) << ok.error().Message();
}

// A refused request must leave the signer usable: the same object signs once the service recovers.
TEST_F(KeylessTest, ControlPlaneFailureIsWrappedAndRetriedNextTime) {
  service_.fail = true;
  auto signer = keyless::NewSigner(client_, {});
  auto sig = signer->SignMessage("m");
  ASSERT_FALSE(sig);
  // Each layer adds its own prefix, outermost first, and the service's own text follows.
  EXPECT_EQ(
      sig.error().Message().rfind("getting a keyless signer: getting a certificate from quillbeam: "
                                  "generating signing cert: ",
                                  0),
      0u)
      << sig.error().Message();
  // The gRPC status must survive the wrapping, so that callers can still tell the code and not
  // just the text.
  auto* status = base::RpcStatusOf(sig.error());
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, int(grpc::StatusCode::UNIMPLEMENTED));
  service_.fail = false;
  EXPECT_TRUE(signer->SignMessage("m"));
  // The fake counts a request before deciding to fail it, so the refused one and the successful
  // one make two.
  EXPECT_EQ(service_.calls, 2);
}

// Checks the choice by the concrete type returned, without signing anything.
TEST(GetSigner, PicksBySignerKind) {
  auto ss = GetSigner("signserver://host:8443/worker", {});
  ASSERT_TRUE(ss);
  EXPECT_NE(dynamic_cast<signserver::Signer*>(ss->get()), nullptr);
  // An unsupported scheme still yields a key-reference signer, since selection doesn't examine it;
  // the refusal comes with the first signature.
  auto kr = GetSigner("awskms://alias/k", {});
  ASSERT_TRUE(kr);
  EXPECT_NE(dynamic_cast<keyref::Signer*>(kr->get()), nullptr);
  // In turn: no worker, one path segment too many, and a single slash after the colon.
  for (const char* bad : {"signserver://host", "signserver://host/a/b", "signserver:/host/w"}) {
    auto got = GetSigner(bad, {});
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(), std::string("failed to parse key: invalid key path: ") + bad);
  }
  auto parts = signserver::ParseKeyReference("signserver://h:1/w");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first, "h:1");
  EXPECT_EQ(parts->second, "w");
  EXPECT_EQ((*ss)->PublicKey().error().Message(), "public key not yet supported for SignServer");
}

// Restores an environment variable and standard input after a test.
class EnvAndStdin {
 public:
  // Duplicating the descriptor keeps the real standard input open while descriptor 0 is pointed
  // elsewhere.
  EnvAndStdin() : saved_stdin_(dup(STDIN_FILENO)) {
    // Copied into a string because later setenv calls may invalidate the pointer. An unset
    // variable leaves saved_ empty, which the destructor tells apart from one set to "".
    if (const char* v = std::getenv("QUILLBEAM_SIGNING_PASSWORD")) saved_ = v;
  }
  ~EnvAndStdin() {
    if (saved_)
      setenv("QUILLBEAM_SIGNING_PASSWORD", saved_->c_str(), 1);
    else
      unsetenv("QUILLBEAM_SIGNING_PASSWORD");
    dup2(saved_stdin_, STDIN_FILENO);
    close(saved_stdin_);
  }
  // Replaces descriptor 0 itself, which is what GetPass reads when input is redirected. Each call
  // opens the file afresh, so reading starts at its beginning. The extra descriptor can be closed
  // because dup2 made its own copy.
  void StdinFrom(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    dup2(fd, STDIN_FILENO);
    close(fd);
  }

 private:
  std::optional<std::string> saved_;
  int saved_stdin_;
};

// Covers the order of password sources, then the messages for a password that doesn't fit, for two
// encrypted key formats and for a PKCS #11 reference.
TEST(KeyRefSigner, PasswordFromEnvironmentOrRedirectedInput) {
  ScratchDir dir;
  EnvAndStdin restore;
  struct Case {
    const char* name;
    std::optional<std::string> env;  // absent: unset
    std::string stdin_text;
    std::string password;  // the key's password
  };
  // The second row would fail if an empty variable counted as unset, as "ignored\n" would then be
  // the password. The third shows that the newline is kept: the key is encrypted with "line
  // one\n".
  const Case kCases[] = {
      {"environment", "s3cret", "", "s3cret"},
      {"empty environment is a password", "", "ignored\n", ""},
      {"whole of standard input", std::nullopt, "line one\n", "line one\n"},
  };
  for (const auto& c : kCases) {
    auto pair = sigstore::GenerateKeyPair(c.password, sigstore::KeyKind::kEcdsaP256, {1024, 8, 1});
    ASSERT_TRUE(pair);
    std::string key = dir.Write("k.key", pair->private_pem);
    if (c.env)
      setenv("QUILLBEAM_SIGNING_PASSWORD", c.env->c_str(), 1);
    else
      unsetenv("QUILLBEAM_SIGNING_PASSWORD");
    // Done in each row, even when the variable is set, so that a password taken from the wrong
    // source shows up as a failure.
    restore.StdinFrom(dir.Write("stdin", c.stdin_text));
    auto signer = keyref::NewSigner(key, {});
    auto sig = signer->SignMessage("m");
    ASSERT_TRUE(sig) << c.name << ": " << sig.error().Message();
    // Checks against the generated public key, which proves that the right private key was
    // decrypted.
    EXPECT_TRUE(sigstore::VerifyWithKey(*sigstore::PublicKey::FromPem(pair->public_pem), *sig, "m"))
        << c.name;
    EXPECT_TRUE(signer->PublicKey()) << c.name;
  }
  // The key file still holds the last row's key, whose password is "line one\n", so this value is
  // wrong for it.
  setenv("QUILLBEAM_SIGNING_PASSWORD", "xyzzy-guess", 1);
  auto sig = keyref::NewSigner(dir.File("k.key"), {})->SignMessage("m");
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Message().rfind("initializing signer: creating signer from keyref: ", 0),
            0u)
      << sig.error().Message();
  EXPECT_EQ(sig.error().Message().find("xyzzy"), std::string::npos);  // never echoed
  EXPECT_NE(sig.error().Message().find("wrong passphrase for " + dir.File("k.key")),
            std::string::npos)
      << sig.error().Message();
  // A PEM key that OpenSSL encrypted ("bad decrypt" in its words).
  std::string pem_key = dir.File("openssl.key");
  // Encrypted with "right" while the variable still holds the earlier guess, so the load below
  // fails on the passphrase.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                         "-aes-256-cbc -pass pass:right -out " +
                         pem_key + " 2>/dev/null")
                            .c_str()),
            0);
  auto bad = keyref::NewSigner(pem_key, {})->SignMessage("m");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "initializing signer: creating signer from keyref: wrong passphrase for " + pem_key);
  // Gets past the scheme check in SetUp, so the message comes from the key loader and lacks the
  // list of supported references.
  auto pkcs11 = keyref::NewSigner("pkcs11:token=t", {})->SignMessage("m");
  ASSERT_FALSE(pkcs11);
  EXPECT_EQ(pkcs11.error().Message(),
            "initializing signer: creating signer from keyref: opening pkcs11 token key: "
            "unimplemented");
}

// A key handed over in a variable signs; references this build cannot use
// are refused saying which it takes; a passphrase piped with its newline is
// named as the likely cause of a wrong one.
TEST(KeyRefSigner, KeyReferencesAndPipedPassphrase) {
  ScratchDir dir;
  EnvAndStdin restore;
  auto pair = sigstore::GenerateKeyPair("right", sigstore::KeyKind::kEcdsaP256, {1024, 8, 1});
  ASSERT_TRUE(pair);
  std::string key = dir.Write("k.key", pair->private_pem);
  setenv("QUILLBEAM_SIGNING_PASSWORD", "right", 1);
  setenv("QB_SIGNER_TEST_KEY", pair->private_pem.c_str(), 1);
  auto from_env = keyref::NewSigner("env://QB_SIGNER_TEST_KEY", {})->SignMessage("m");
  // Removed before the assertions, and needed by the first refusal below, which expects the
  // variable to be unset.
  unsetenv("QB_SIGNER_TEST_KEY");
  ASSERT_TRUE(from_env) << from_env.error().Message();
  EXPECT_TRUE(
      sigstore::VerifyWithKey(*sigstore::PublicKey::FromPem(pair->public_pem), *from_env, "m"));

  struct Refusal {
    const char* ref;
    std::string want;
  } refusals[] = {
      {"env://QB_SIGNER_TEST_KEY",
       "initializing signer: creating signer from keyref: reading key: environment variable "
       "QB_SIGNER_TEST_KEY is not set"},
      {"awskms://alias/k", std::string("initializing signer: key reference scheme "
                                       "\"awskms://\" is not supported: ") +
                               keyref::kKeyReferencesTaken},
      {"gitlab://project/k", std::string("initializing signer: key reference scheme "
                                         "\"gitlab://\" is not supported: ") +
                                 keyref::kKeyReferencesTaken},
  };
  // Whole messages are compared, so the refusal has to include the shared text on supported
  // references word for word.
  for (const auto& r : refusals) {
    auto got = keyref::NewSigner(r.ref, {})->SignMessage("m");
    ASSERT_FALSE(got) << r.ref;
    EXPECT_EQ(got.error().Message(), r.want);
  }

  // The variable takes precedence, so it must go before standard input is consulted.
  unsetenv("QUILLBEAM_SIGNING_PASSWORD");
  const char* kHint = "with its final newline as part of it";
  // The key's passphrase is "right"; the piped text has one character more, and the hint must
  // explain that.
  restore.StdinFrom(dir.Write("piped", "right\n"));
  auto piped = keyref::NewSigner(key, {})->SignMessage("m");
  ASSERT_FALSE(piped);
  EXPECT_NE(piped.error().Message().find(kHint), std::string::npos) << piped.error().Message();
  // Wrong for another reason: without a final newline the hint would mislead, so it must be
  // missing.
  restore.StdinFrom(dir.Write("no-newline", "wrong"));
  auto wrong = keyref::NewSigner(key, {})->SignMessage("m");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message().find(kHint), std::string::npos) << wrong.error().Message();
  // The same passphrase without the newline opens the key, which confirms that the newline alone
  // caused the first failure.
  restore.StdinFrom(dir.Write("exact", "right"));
  EXPECT_TRUE(keyref::NewSigner(key, {})->SignMessage("m"));
}

// Covers client certificate, CA file and connection failures, and the decryption of client keys in
// two formats.
TEST(SignServerSigner, ClientCertificateErrors) {
  ScratchDir dir;
  auto key = sigstore::PrivateKey::Generate(sigstore::KeyKind::kEcdsaP256);
  auto cert = sigstore::testutil::Issue(key->Public(), *key, nullptr, {});
  // The file has a certificate but no key, so loading the client credentials fails before any
  // connection matters.
  std::string cert_only = dir.Write("cert.pem", cert.Pem());
  auto s = signserver::NewSigner("127.0.0.1:1", "w",
                                 {.client_cert_path = cert_only, .client_cert_pass = "pw"});
  auto got = s->SignMessage("m");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "failed to load private key: failed to find any PEM data in key input");

  auto missing = signserver::NewSigner("127.0.0.1:1", "w", {.ca_path = dir.File("none.pem")});
  got = missing->SignMessage("m");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("failed to read ca cert: ", 0), 0u);

  // Legacy encrypted PEM and encrypted PKCS #8 both open with the password.
  if (sigstore::testutil::OnPath("openssl")) {
    std::string plain = dir.Write("k.pem", sigstore::EncodePem("PRIVATE KEY", *key->ToPkcs8Der()));
    auto r1 = sigstore::testutil::RunProgram({"openssl", "ec", "-in", plain, "-aes128", "-passout",
                                              "pass:pw", "-out", dir.File("legacy.pem")});
    auto r2 = sigstore::testutil::RunProgram({"openssl", "pkcs8", "-topk8", "-in", plain,
                                              "-passout", "pass:pw", "-out", dir.File("p8.pem")});
    ASSERT_EQ(r1.exit_code, 0) << r1.out;
    ASSERT_EQ(r2.exit_code, 0) << r2.out;
    for (const char* f : {"legacy.pem", "p8.pem"}) {
      // The certificate is put in front of the key, as in a combined client file, so the parser
      // has to pass over it to find the key.
      auto k = signserver::PrivateKeyFromPem(cert.Pem() + dir.Read(f), "pw");
      ASSERT_TRUE(k) << f << ": " << k.error().Message();
      // Equal public keys show that the decrypted private key is the one generated above.
      EXPECT_EQ(k->Public().ToDer(), key->Public().ToDer());
      auto bad = signserver::PrivateKeyFromPem(dir.Read(f), "nope");
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().Message().rfind("failed to decrypt private key: ", 0), 0u);
    }
  }
  // Nothing listens on port 1.
  auto down = signserver::NewSigner("127.0.0.1:1", "w")->SignMessage("m");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message().rfind("failed to send request: ", 0), 0u);
}

// Uses the same closed port to provoke a failed request. Only the prefix is compared, as the rest
// depends on the network error.
TEST(TimestampSigner, FailuresAreWrapped) {
  auto got = NewTimestampSigner("http://127.0.0.1:1/tsa").SignMessage("sig");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("getting timestamp signature: ", 0), 0u);
}

}  // namespace
}  // namespace qb::crafter::signer
