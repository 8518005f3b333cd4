#include "sigstore/keys.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "localserver/running.h"
#include "sigstore/csr.h"
#include "sigstore/encoding.h"
#include "sigstore/encrypted_key.h"
#include "sigstore/keyref.h"
#include "sigstore/pem.h"
#include "sigstore/test_support.h"

namespace sigstore {
namespace {

using testutil::RunProgram;
using testutil::ScratchDir;

// Cheap parameters for tests that do not measure the derivation itself.
constexpr ScryptParams kFast{1024, 8, 1};

TEST(EncryptedKey, OwnKeysSignAndOpensslVerifies) {
  if (!testutil::OnPath("openssl")) GTEST_SKIP() << "openssl not found";
  struct Case {
    const char* name;
    KeyKind kind;
    HashAlgorithm hash;
    const char* dgst;  // empty: Ed25519, verified with pkeyutl
  };
  const Case kCases[] = {
      {"p256", KeyKind::kEcdsaP256, HashAlgorithm::kDefault, "-sha256"},
      {"p384", KeyKind::kEcdsaP384, HashAlgorithm::kDefault, "-sha384"},
      {"p384 with sha256", KeyKind::kEcdsaP384, HashAlgorithm::kSha256, "-sha256"},
      {"rsa", KeyKind::kRsa, HashAlgorithm::kDefault, "-sha256"},
      {"ed25519", KeyKind::kEd25519, HashAlgorithm::kDefault, ""},
  };
  ScratchDir dir;
  std::string message = "statement bytes\n";
  std::string msg_path = dir.Write("msg", message);
  for (const auto& c : kCases) {
    // Defaults for the first case so the real parameters are exercised once.
    ScryptParams params = c.kind == KeyKind::kEcdsaP256 ? ScryptParams{} : kFast;
    auto pair = GenerateKeyPair("pass word", c.kind, params);
    ASSERT_TRUE(pair) << c.name << ": " << pair.error().Message();
    EXPECT_NE(pair->private_pem.find("-----BEGIN ENCRYPTED SIGSTORE PRIVATE KEY-----"),
              std::string::npos);
    auto key = LoadPrivateKeyPem(pair->private_pem, "pass word");
    ASSERT_TRUE(key) << c.name << ": " << key.error().Message();
    KeySigner signer(*key, c.hash);
    auto sig = signer.SignMessage(message);
    ASSERT_TRUE(sig) << c.name;
    std::string pub = dir.Write("pub.pem", pair->public_pem);
    std::string sig_path = dir.Write("sig", *sig);
    testutil::RunResult r;
    if (std::string(c.dgst).empty()) {
      r = RunProgram({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-in",
                      msg_path, "-sigfile", sig_path});
    } else {
      r = RunProgram({"openssl", "dgst", c.dgst, "-verify", pub, "-signature", sig_path, msg_path});
    }
    EXPECT_EQ(r.exit_code, 0) << c.name << ": " << r.out;
    // And our own verifier agrees, refusing another message.
    auto pk = PublicKey::FromPem(pair->public_pem);
    ASSERT_TRUE(pk);
    EXPECT_TRUE(VerifyWithKey(*pk, *sig, message, c.hash)) << c.name;
    EXPECT_FALSE(VerifyWithKey(*pk, *sig, message + "x", c.hash)) << c.name;
  }
}

TEST(EncryptedKey, OpensslSignatureVerifiesWithOurCode) {
  if (!testutil::OnPath("openssl")) GTEST_SKIP() << "openssl not found";
  ScratchDir dir;
  auto r = RunProgram({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
                       "ec_paramgen_curve:P-256", "-out", dir.File("k.pem")});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::string msg = dir.Write("msg", "hello");
  r = RunProgram(
      {"openssl", "dgst", "-sha256", "-sign", dir.File("k.pem"), "-out", dir.File("sig"), msg});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto key = LoadPrivateKeyPem(dir.Read("k.pem"), "");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(VerifyWithKey(key->Public(), dir.Read("sig"), "hello"));
  // The same key re-encrypted in our format loads back to the same public key.
  auto enc = EncryptPrivateKey(*key, "pw", kFast);
  ASSERT_TRUE(enc);
  auto again = DecryptPrivateKey(*enc, "pw");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Public().ToDer(), key->Public().ToDer());

  // An encrypted PKCS #8 key made by openssl, with and without the password.
  r = RunProgram({"openssl", "pkcs8", "-topk8", "-in", dir.File("k.pem"), "-out",
                  dir.File("k8.pem"), "-passout", "pass:secret"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(LoadPrivateKeyPem(dir.Read("k8.pem"), "secret"));
  EXPECT_FALSE(LoadPrivateKeyPem(dir.Read("k8.pem"), "wrong"));
}

TEST(EncryptedKey, ReadsTheFormatOfOtherClients) {
  // Vector in the published format: "supersecret" protects "reallyimportant".
  const char* kVector =
      R"({"kdf":{"name":"scrypt","params":{"N":32768,"r":8,"p":1},"salt":"N9a7x5JFGbrtB2uBR81jPwp0eiLR4A7FV3mjVAQrg1g="},"cipher":{"name":"nacl/secretbox","nonce":"2h8HxMmgRfuYdpswZBQaU3xJ1nkA/5Ik"},"ciphertext":"SEW6sUh0jf2wfdjJGPNS9+bkk2uB+Cxamf32zR8XkQ=="})";
  auto plain = DecryptWithPassword(kVector, "supersecret");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(*plain, "reallyimportant");
}

TEST(EncryptedKey, BadInputGivesClearErrors) {
  auto json = EncryptWithPassword("secret key bytes", "pw", kFast);
  ASSERT_TRUE(json);
  auto doc = nlohmann::json::parse(*json);
  auto with = [&](auto mutate) {
    auto d = doc;
    mutate(d);
    return d.dump();
  };
  struct Case {
    const char* name;
    std::string json;
    std::string password;
    const char* error;
  };
  const Case kCases[] = {
      {"wrong password", *json, "pW", "decryption failed: wrong password or damaged key"},
      {"empty password", *json, "", "decryption failed"},
      {"huge N", with([](auto& d) { d["kdf"]["params"]["N"] = uint64_t(1) << 40; }), "pw",
       "unsupported scrypt parameters"},
      {"N = 2^18", with([](auto& d) { d["kdf"]["params"]["N"] = 262144; }), "pw",
       "unsupported scrypt parameters"},
      {"huge r", with([](auto& d) { d["kdf"]["params"]["r"] = 1 << 30; }), "pw",
       "unsupported scrypt parameters"},
      {"huge p", with([](auto& d) { d["kdf"]["params"]["p"] = 1 << 30; }), "pw",
       "unsupported scrypt parameters"},
      {"N not power of two", with([](auto& d) { d["kdf"]["params"]["N"] = 1000; }), "pw",
       "unsupported scrypt parameters"},
      {"negative N", with([](auto& d) { d["kdf"]["params"]["N"] = -2; }), "pw",
       "scrypt parameter N is not a positive integer"},
      {"N as text", with([](auto& d) { d["kdf"]["params"]["N"] = "1024"; }), "pw",
       "scrypt parameter N is not a positive integer"},
      {"bad salt", with([](auto& d) { d["kdf"]["salt"] = "***"; }), "pw", "decoding \"salt\""},
      {"bad nonce", with([](auto& d) { d["cipher"]["nonce"] = "AAAA"; }), "pw",
       "nonce has the wrong size"},
      {"bad ciphertext", with([](auto& d) { d["ciphertext"] = "not base64!"; }), "pw",
       "decoding \"ciphertext\""},
      {"short ciphertext", with([](auto& d) { d["ciphertext"] = "AAAA"; }), "pw",
       "ciphertext is too short"},
      {"other kdf", with([](auto& d) { d["kdf"]["name"] = "pbkdf2"; }), "pw",
       "unsupported key derivation function"},
      {"other cipher", with([](auto& d) { d["cipher"]["name"] = "aes"; }), "pw",
       "unsupported cipher"},
      {"no kdf", with([](auto& d) { d.erase("kdf"); }), "pw", "encrypted key has no kdf"},
      {"not json", "{\"kdf\":", "pw", "encrypted key is not a JSON object"},
  };
  for (const auto& c : kCases) {
    auto got = DecryptWithPassword(c.json, c.password);
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().Message().find(c.error), std::string::npos)
        << c.name << ": " << got.error().Message();
    // Never echo the password.
    if (!c.password.empty()) {
      EXPECT_EQ(got.error().Message().find(c.password), std::string::npos);
    }
  }
}

TEST(EncryptedKey, DamagedPemBlocksFailCleanly) {
  auto key = PrivateKey::Generate(KeyKind::kEcdsaP256);
  ASSERT_TRUE(key);
  auto pem = EncryptPrivateKey(*key, "pw", kFast);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(DecryptPrivateKey(*pem, "pw"));
  // Truncations and bit flips of the PEM text.
  for (size_t n = 0; n < pem->size(); n += 7) {
    EXPECT_FALSE(LoadPrivateKeyPem(pem->substr(0, n), "pw")) << n;
  }
  auto block = DecodeFirstPemBlock(*pem);
  ASSERT_TRUE(block);
  for (size_t i = 0; i < block->bytes.size(); i += 3) {
    std::string flipped = block->bytes;
    flipped[i] ^= 0x04;
    auto got = DecryptPrivateKey(EncodePem(kEncryptedKeyPemType, flipped), "pw");
    // A flip inside a JSON name or number can still leave a readable file
    // (for example "N" of 1024 becoming 1028 is refused, a space is not).
    if (got) {
      EXPECT_EQ(got->Public().ToDer(), key->Public().ToDer()) << i;
    }
  }
  EXPECT_FALSE(
      LoadPrivateKeyPem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "pw"));
  EXPECT_FALSE(DecryptPrivateKey(EncodePem(kEncryptedKeyPemType, "[]"), "pw"));
  EXPECT_FALSE(PublicKey::FromPem("garbage"));
  EXPECT_FALSE(PublicKey::FromDer(std::string(10, '\x30')));
  EXPECT_FALSE(PrivateKey::FromPkcs8Der("\x30\x03\x02\x01\x00"));
}

TEST(KeyRef, LoadsFilesAndRefusesOtherSchemes) {
  ScratchDir dir;
  auto pair = GenerateKeyPair("pw", KeyKind::kEcdsaP256, kFast);
  ASSERT_TRUE(pair);
  std::string path = dir.Write("k.key", pair->private_pem);
  int asked = 0;
  PasswordFunc pw = [&]() -> base::Result<std::string> {
    ++asked;
    return std::string("pw");
  };
  setenv("QB_KEYREF_TEST_KEY", pair->private_pem.c_str(), 1);
  for (std::string ref : {path, "file://" + path, std::string("env://QB_KEYREF_TEST_KEY")}) {
    auto signer = SignerFromKeyRef(ref, pw);
    ASSERT_TRUE(signer) << ref << ": " << signer.error().Message();
    auto sig = (*signer)->SignMessage("m");
    ASSERT_TRUE(sig);
    EXPECT_TRUE(VerifyWithKey(*PublicKey::FromPem(pair->public_pem), *sig, "m"));
  }
  unsetenv("QB_KEYREF_TEST_KEY");
  EXPECT_EQ(asked, 3);

  // An unencrypted key needs no password.
  auto plain = PrivateKey::Generate(KeyKind::kEd25519);
  std::string plain_path = dir.Write("p.key", EncodePem("PRIVATE KEY", *plain->ToPkcs8Der()));
  PasswordFunc never = []() -> base::Result<std::string> { return base::Fail("asked"); };
  EXPECT_TRUE(SignerFromKeyRef(plain_path, never));

  struct Case {
    std::string ref;
    const char* error;
  };
  const Case kCases[] = {
      {"pkcs11:token=x", "opening pkcs11 token key: unimplemented"},
      {"awskms://alias/k", "key reference scheme \"awskms://\" is not supported"},
      {"k8s://ns/secret", "key reference scheme \"k8s://\" is not supported"},
      {dir.File("missing.key"), "reading key: open "},
      {"env://QB_KEYREF_TEST_KEY",
       "reading key: environment variable QB_KEYREF_TEST_KEY is not set"},
      {"env://", "reading key: env:// names no environment variable"},
      {"gcpkms://k",
       "key reference scheme \"gcpkms://\" is not supported (supported: a file path, "
       "file://PATH, http(s)://URL or env://VARIABLE)"},
      {path, "reading password: no terminal"},
  };
  PasswordFunc fails = []() -> base::Result<std::string> { return base::Fail("no terminal"); };
  for (const auto& c : kCases) {
    auto got = LoadKeyRef(c.ref, fails);
    ASSERT_FALSE(got) << c.ref;
    EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u) << got.error().Message();
  }
  PasswordFunc wrong = []() -> base::Result<std::string> { return std::string("nope"); };
  EXPECT_FALSE(LoadKeyRef(path, wrong));

  // A key served over HTTP.
  httplib::Server server;
  server.Get("/k.key", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(pair->private_pem, "text/plain");
  });
  localserver::Running server_running(server);
  std::string base = server_running.url();
  EXPECT_TRUE(LoadKeyRef(base + "/k.key", pw));
  auto missing = LoadKeyRef(base + "/other", pw);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("status 404"), std::string::npos);
  server_running.Stop();
}

TEST(CertificateRequest, OpensslAcceptsIt) {
  if (!testutil::OnPath("openssl")) GTEST_SKIP() << "openssl not found";
  auto req = CreateCertificateRequest("6f1c2c1e-3b8a-4c9e-9a51-0c1f8b0e9d11");
  ASSERT_TRUE(req) << req.error().Message();
  EXPECT_EQ(req->pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);
  ScratchDir dir;
  auto r = RunProgram({"openssl", "req", "-in", dir.Write("r.pem", req->pem), "-verify", "-noout",
                       "-subject", "-nameopt", "RFC2253"});
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("subject=CN=6f1c2c1e-3b8a-4c9e-9a51-0c1f8b0e9d11"), std::string::npos)
      << r.out;
  EXPECT_EQ(*req->key.Kind(), KeyKind::kEcdsaP256);
}

}  // namespace
}  // namespace sigstore
