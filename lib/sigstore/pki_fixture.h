// Test PKI shared by the verification tests: a signing CA made in code and
// timestamp authorities made with the openssl command, each with a critical
// time-stamping extended key usage.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sigstore/bundle.h"
#include "sigstore/csr.h"
#include "sigstore/dsse.h"
#include "sigstore/encoding.h"
#include "sigstore/test_support.h"
#include "sigstore/timestamp.h"
#include "sigstore/verify.h"

namespace sigstore::testutil {

// A timestamp authority run through `openssl ts -reply`.
class TestTsa {
 public:
  // Empty `error` means ready.
  TestTsa(const ScratchDir& dir, const std::string& name, int serial) : dir_(dir), name_(name) {
    // Each file name starts with the authority's name, so several authorities can share one
    // directory if their names differ.
    std::string p = name + "-";
    // Once error is non-empty the remaining commands are skipped, so it keeps the output of the
    // step that failed and not of those that depend on it.
    auto run = [&](std::vector<std::string> argv) {
      if (!error.empty()) return;
      auto r = RunProgram(argv);
      if (r.exit_code != 0) error = r.out;
    };
    // `openssl ts` accepts a signer only if its extended key usage is critical and holds
    // timeStamping alone, hence this section for the leaf.
    dir.Write(p + "ext.cnf",
              "[tsa]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\n"
              "authorityKeyIdentifier=keyid\n");
    // `openssl ts -reply` reads the last serial from this file and writes back the next one, so
    // successive responses carry different serials.
    dir.Write(p + "serial", "01\n");
    dir.Write(p + "ts.cnf", "[tsa]\ndefault_tsa = cfg\n[cfg]\nserial = " + dir.File(p + "serial") +
                                "\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                                "digests = sha256\naccuracy = secs:1\ness_cert_id_alg = sha256\n");
    // The self-signed root. -nodes leaves the key unencrypted, so the later commands need no
    // passphrase.
    run({"openssl",
         "req",
         "-x509",
         "-new",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:P-256",
         "-nodes",
         "-keyout",
         dir.File(p + "root.key"),
         "-out",
         dir.File(p + "root.pem"),
         "-subj",
         "/CN=" + name + " Root",
         "-days",
         "3650",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign"});
    run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", dir.File(p + "tsa.key"), "-out", dir.File(p + "tsa.csr"), "-subj",
         "/CN=" + name});
    // The root signs the request. `serial` becomes the serial of the authority's certificate and
    // has nothing to do with the response serials in the file above.
    run({"openssl", "x509", "-req", "-in", dir.File(p + "tsa.csr"), "-CA", dir.File(p + "root.pem"),
         "-CAkey", dir.File(p + "root.key"), "-set_serial", std::to_string(serial), "-days", "365",
         "-out", dir.File(p + "tsa.pem"), "-extfile", dir.File(p + "ext.cnf"), "-extensions",
         "tsa"});
    // On an early return root and leaf stay null, so check error before calling Chain.
    if (!error.empty()) return;
    auto root_cert = ParseCertificatePem(dir.Read(p + "root.pem"));
    auto leaf_cert = ParseCertificatePem(dir.Read(p + "tsa.pem"));
    if (!root_cert || !leaf_cert) {
      error = "reading TSA certificates";
      return;
    }
    root = std::make_unique<Certificate>(*root_cert);
    leaf = std::make_unique<Certificate>(*leaf_cert);
  }

  // The DER response for a request over `data`.
  std::string Stamp(std::string_view data) const {
    // The query and response files are overwritten by each call, so calls on one authority must
    // not overlap. An empty result means failure; a failed openssl run also fails the current
    // test.
    std::string p = name_ + "-";
    auto req = CreateTimestampRequest(data);
    if (!req) return {};
    dir_.Write(p + "q.tsq", *req);
    auto r = RunProgram({"openssl", "ts", "-reply", "-queryfile", dir_.File(p + "q.tsq"), "-signer",
                         dir_.File(p + "tsa.pem"), "-inkey", dir_.File(p + "tsa.key"), "-config",
                         dir_.File(p + "ts.cnf"), "-out", dir_.File(p + "r.tsr")});
    if (r.exit_code != 0) {
      ADD_FAILURE() << r.out;
      return {};
    }
    return dir_.Read(p + "r.tsr");
  }

  // Leaf first, then root. Both pointers are dereferenced, so the constructor must have succeeded.
  std::vector<Certificate> Chain() const { return {*leaf, *root}; }

  std::string error;
  std::unique_ptr<Certificate> root;
  std::unique_ptr<Certificate> leaf;

 private:
  // Held by reference: the directory must outlive this object, because Stamp reads the key,
  // certificate and configuration from it.
  const ScratchDir& dir_;
  std::string name_;
};

// A signing CA and a keyless-style signer under it.
struct SigningPki {
  // Must stay declared before ca: members are initialised in declaration order, and ca is signed
  // with this key.
  PrivateKey ca_key = *PrivateKey::Generate(KeyKind::kEcdsaP256);
  // The null issuer makes it self-signed. Starting 48 hours back puts it before the default leaf
  // start of one hour ago.
  Certificate ca = Issue(ca_key.Public(), ca_key, nullptr,
                         {.common_name = "Test Signing CA",
                          .is_ca = true,
                          .not_before_offset = std::chrono::hours(-48),
                          .serial = 100});

  struct Leaf {
    PrivateKey key;
    Certificate cert;
  };
  // Each call makes a fresh key. Only the key of the request is used; the certificate's names and
  // usages come from `o`. An empty eku is replaced by codeSigning, so this method cannot issue a
  // leaf without an extended key usage.
  Leaf IssueLeaf(IssueOptions o = {}) const {
    auto req = CreateCertificateRequest("leaf");
    if (o.eku.empty()) o.eku = {"codeSigning"};
    return {req->key, testutil::Issue(req->key.Public(), ca_key, &ca, o)};
  }

  std::string KeyId() const { return *KeyIdentifierOf(ca); }
};

// Meets the rules of ValidateStatement: type v1, one subject with a sha256 of 64 hex digits, a
// predicate type and a predicate.
constexpr std::string_view kStatement =
    R"({"_type":"https://in-toto.io/Statement/v1","subject":[{"name":"a","digest":{"sha256":"2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae"}}],"predicateType":"https://example.com/p","predicate":{"k":"v"}})";

// A bundle of version 0.3 signed by `leaf`, stamped by `tsa` when given.
inline Bundle MakeBundle(const SigningPki::Leaf& leaf, const TestTsa* tsa,
                         std::string_view payload = kStatement) {
  KeySigner signer(leaf.key, HashAlgorithm::kSha256);
  auto env = SignEnvelope(signer, kInTotoPayloadType, payload);
  auto bundle = BundleFromDSSEEnvelope(*env);
  bundle->mutable_verification_material()->mutable_certificate()->set_raw_bytes(leaf.cert.Der());
  if (tsa) {
    // The timestamp covers the raw signature bytes, so the base64 text in the envelope is decoded
    // first. Stamping the payload would say nothing about when the signature existed.
    std::string stamp = tsa->Stamp(*Base64Decode(env->signatures[0].sig));
    bundle->mutable_verification_material()
        ->mutable_timestamp_verification_data()
        ->add_rfc3161_timestamps()
        ->set_signed_timestamp(stamp);
  }
  return *bundle;
}

}  // namespace sigstore::testutil
