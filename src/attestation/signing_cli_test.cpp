// Signing and verification as a person runs them: the built executable
// pushes against the fake control plane whose signing service has a
// certificate authority (and, in some cases, a timestamp authority), and
// `attestation verify` checks the written bundle against the fake's trusted
// root.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "attestation/cli_test_fixture.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "controlplane/v1/signing.pb.h"
#include "fakecp/attestation_fake.h"
#include "fakecp/fakecp.h"
#include "fakecp/signing_fake.h"
#include "sigstore/bundle.h"
#include "sigstore/encoding.h"
#include "sigstore/pki_fixture.h"
#include "sigstore/timestamp.h"
#include "sigstore/x509.h"

namespace qb::attestation {
namespace {

namespace fs = std::filesystem;

using cli_test::Outcome;

class SigningCLI : public cli_test::CLIFixture {
 protected:
  void InstallCA(bool timestamp_authority) {
    auto s = fakecp::SigningFake::Install(*cp_, {.timestamp_authority = timestamp_authority});
    ASSERT_TRUE(s) << s.error().Message();
    signing_ = *s;
    att_->SetTimestampAuthorityURL(signing_->TimestampAuthorityURL());
  }

  // init, one artifact, push with the extra flags; the path of the bundle
  // written.
  std::string Push(const std::string& name, std::vector<std::string> extra = {}) {
    Outcome r = Init();
    EXPECT_EQ(r.code, 0) << r.err;
    r = Add({"--kind", "ARTIFACT", "--name", "app", "--value",
             WriteFile("app.bin", "binary bytes of " + name)});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string bundle = (Home() / (name + ".bundle.json")).string();
    std::vector<std::string> a = {"attestation", "push",     "--local-state-path",
                                  state_,        "--bundle", bundle};
    a.insert(a.end(), extra.begin(), extra.end());
    r = Exec(a);
    EXPECT_EQ(r.code, 0) << r.err;
    return bundle;
  }

  Outcome Verify(const std::string& bundle) {
    return Exec({"attestation", "verify", "--bundle", bundle});
  }

  std::shared_ptr<fakecp::SigningFake> signing_;
};

TEST_F(SigningCLI, KeylessPushVerifiesWithAndWithoutTimestamp) {
  for (bool with_tsa : {false, true}) {
    SCOPED_TRACE(with_tsa ? "with a timestamp authority" : "without a timestamp authority");
    InstallCA(with_tsa);
    std::string path = Push(with_tsa ? "stamped" : "plain");
    auto bundle = sigstore::ParseBundleJson(ReadFile(path));
    ASSERT_TRUE(bundle) << bundle.error().Message();

    // The bundle carries the leaf the fake issued for this push, nothing of
    // the rest of the chain.
    const auto& vm = bundle->verification_material();
    ASSERT_TRUE(vm.has_certificate());
    ASSERT_EQ(signing_->Issued().size(), 1u);
    EXPECT_EQ(vm.certificate().raw_bytes(),
              sigstore::ParseCertificatePem(signing_->Issued()[0])->Der());
    // What was stored is what was written.
    ASSERT_FALSE(att_->Stored().empty());
    EXPECT_EQ(sigstore::ParseBundleJson(att_->Stored().back().bundle)->SerializeAsString(),
              bundle->SerializeAsString());

    const auto& stamps = vm.timestamp_verification_data().rfc3161_timestamps();
    if (with_tsa) {
      ASSERT_EQ(stamps.size(), 1);
      auto info = sigstore::ParseTimestampResponse(stamps[0].signed_timestamp());
      EXPECT_TRUE(info) << info.error().Message();
    } else {
      EXPECT_EQ(stamps.size(), 0);
    }

    Outcome r = Verify(path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("attestation verified successfully"), std::string::npos) << r.err;
  }
}

TEST_F(SigningCLI, CertificateRequestCarriesTheCallersCredentials) {
  InstallCA(false);
  Push("keyless");
  auto calls = cp_->Calls(fakecp::kGenerateSigningCert);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Header("authorization"), "Bearer " + token_);
  EXPECT_EQ(calls[0].Header("quillbeam-organization"), "demo-org");
}

TEST_F(SigningCLI, BundlesThatDoNotVerify) {
  InstallCA(true);
  std::string keyless = Push("keyless");
  std::string keyed = Push("keyed", {"--key", Key()});
  auto keyed_json = base::Json::parse(ReadFile(keyed));
  // A key-signed bundle of ours names neither a certificate nor a key.
  const auto& keyed_vm = keyed_json["verificationMaterial"];
  EXPECT_FALSE(keyed_vm.contains("certificate") || keyed_vm.contains("x509CertificateChain") ||
               keyed_vm.contains("publicKey"))
      << keyed_vm.dump();

  // The same signature, but naming its key as other clients do.
  auto with_key = keyed_json;
  with_key["verificationMaterial"]["publicKey"]["hint"] = "c2lnbmluZy1rZXk=";
  // The keyless bundle with the signature of another key.
  auto keyless_json = base::Json::parse(ReadFile(keyless));
  auto wrong_sig = keyless_json;
  wrong_sig["dsseEnvelope"]["signatures"][0]["sig"] =
      keyed_json["dsseEnvelope"]["signatures"][0]["sig"];
  // The keyless bundle with a genuine time stamp over something else.
  auto other_stamp = sigstore::FetchTimestamp(signing_->TimestampAuthorityURL(), "other bytes");
  ASSERT_TRUE(other_stamp) << other_stamp.error().Message();
  auto wrong_stamp = keyless_json;
  wrong_stamp["verificationMaterial"]["timestampVerificationData"]["rfc3161Timestamps"][0]
             ["signedTimestamp"] = sigstore::Base64Encode(*other_stamp);

  struct Case {
    const char* name;
    std::string bundle;
    const char* error;
  };
  const Case kCases[] = {
      {"signed with a key", keyed,
       "verifying attestation: attestation could not be verified: the bundle does not contain "
       "verification material"},
      {"public key material", WriteFile("with-key.json", with_key.dump()),
       "verifying attestation: bundle verification failed: "},
      {"signature of another key", WriteFile("wrong-sig.json", wrong_sig.dump()),
       "verifying attestation: bundle verification failed: "},
      {"time stamp of other bytes", WriteFile("wrong-stamp.json", wrong_stamp.dump()),
       "verifying attestation: bundle verification failed: "},
  };
  for (const auto& c : kCases) {
    Outcome r = Verify(c.bundle);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find("attestation verified successfully"), std::string::npos) << c.name;
  }

  // A control plane that now trusts another authority refuses the bundle
  // its former one certified.
  InstallCA(true);
  Outcome r = Verify(keyless);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("verifying attestation: bundle verification failed: "), std::string::npos)
      << r.err;
}

// Bundles forged from a test CA and timestamp authority that the control
// plane's trusted root lists, beside look-alikes it does not: only the
// genuine ones verify, and each refusal says why.
TEST_F(SigningCLI, ForgedBundles) {
  namespace tu = sigstore::testutil;
  if (!tu::OnPath("openssl")) GTEST_SKIP() << "openssl not found";
  tu::ScratchDir dir, other_dir;
  tu::TestTsa tsa(dir, "Test TSA", 7);
  tu::TestTsa stranger_tsa(dir, "Stranger TSA", 8);
  tu::TestTsa lookalike_tsa(other_dir, "Test TSA", 7);  // same names and serial, other keys
  ASSERT_EQ(tsa.error + stranger_tsa.error + lookalike_tsa.error, "");
  tu::SigningPki pki, stranger_ca, lookalike_ca;  // all named "Test Signing CA"

  controlplane::v1::GetTrustedRootResponse root;
  (*root.mutable_keys())[pki.KeyId()].add_certificates(pki.ca.Pem());
  for (const auto& c : tsa.Chain())
    (*root.mutable_timestamp_authorities())["Test TSA"].add_certificates(c.Pem());
  std::string root_bytes = root.SerializeAsString();
  cp_->SetHandler(fakecp::kGetTrustedRoot, [root_bytes](const auto&, std::string* out) {
    *out = root_bytes;
    return grpc::Status::OK;
  });

  const std::string identity = "https://ci.example/demo-org";
  auto issue = [&](const tu::SigningPki& ca, std::string org, std::chrono::hours from,
                   std::chrono::hours to) {
    return ca.IssueLeaf({.organizations = {std::move(org)},
                         .alt_names = {"URI:" + identity},
                         .not_before_offset = from,
                         .not_after_offset = to});
  };
  using std::chrono::hours;
  auto leaf = issue(pki, "demo-org", hours(-1), hours(1));
  auto expired = issue(pki, "demo-org", hours(-3), hours(-2));
  auto forge = [&](const tu::SigningPki::Leaf& l, const tu::TestTsa* stamp,
                   std::string_view type = sigstore::kInTotoPayloadType,
                   std::string_view payload = tu::kStatement) {
    sigstore::KeySigner signer(l.key, sigstore::HashAlgorithm::kSha256);
    auto env = sigstore::SignEnvelope(signer, type, payload);
    auto bundle = sigstore::BundleFromDSSEEnvelope(*env);
    bundle->mutable_verification_material()->mutable_certificate()->set_raw_bytes(l.cert.Der());
    if (stamp) {
      bundle->mutable_verification_material()
          ->mutable_timestamp_verification_data()
          ->add_rfc3161_timestamps()
          ->set_signed_timestamp(stamp->Stamp(*sigstore::Base64Decode(env->signatures[0].sig)));
    }
    return *bundle;
  };
  sigstore::Bundle other_payload = forge(leaf, &tsa);
  other_payload.mutable_dsse_envelope()->set_payload(std::string(tu::kStatement) + " ");
  sigstore::Bundle other_key = forge(leaf, nullptr);
  other_key.mutable_dsse_envelope()->mutable_signatures(0)->set_sig(
      forge(issue(pki, "demo-org", hours(-1), hours(1)), nullptr)
          .dsse_envelope()
          .signatures(0)
          .sig());

  struct Case {
    const char* name;
    sigstore::Bundle bundle;
    std::string message;  // in the output; success when it is the success line
  };
  const std::string ok = "attestation verified successfully";
  const std::string refused = "verifying attestation: bundle verification failed: ";
  const Case kCases[] = {
      {"genuine, stamped", forge(leaf, &tsa), ok},
      {"genuine, not stamped", forge(leaf, nullptr), ok},
      {"expired, not stamped", forge(expired, nullptr),
       refused + "the bundle has no signed timestamp and its certificate expired at "},
      {"expired when stamped", forge(expired, &tsa),
       refused + "could not verify timestamps: signing certificate not valid at timestamp time"},
      {"signature over another payload", other_payload, refused + "validating the DSSE envelope: "},
      {"signature of another key", other_key, refused + "validating the DSSE envelope: "},
      {"foreign CA", forge(issue(stranger_ca, "demo-org", hours(-1), hours(1)), &tsa),
       refused + "trusted root not found for signing key with AKI "},
      {"look-alike CA", forge(issue(lookalike_ca, "demo-org", hours(-1), hours(1)), &tsa),
       refused + "trusted root not found for signing key with AKI "},
      {"another timestamp authority", forge(leaf, &stranger_tsa),
       refused + "could not verify timestamps: TSA response signer is not a configured timestamp "
                 "authority"},
      {"look-alike timestamp authority", forge(leaf, &lookalike_tsa),
       refused + "could not verify timestamps: TSA response verification failed: "},
      {"another organisation", forge(issue(pki, "acme", hours(-1), hours(1)), &tsa),
       refused + "signing certificate organization mismatch: certificate issued to \"acme\""},
      {"a note, not an attestation", forge(leaf, &tsa, "text/plain", "hello"),
       refused + "unsupported payload type \"text/plain\""},
      {"in-toto typed, not a statement",
       forge(leaf, &tsa, sigstore::kInTotoPayloadType, R"({"not":"a statement"})"),
       refused + "the payload is not an in-toto statement: "},
  };
  for (const auto& c : kCases) {
    std::string path = WriteFile("forged.json", *sigstore::BundleToJson(c.bundle));
    Outcome r = Verify(path);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    if (c.message != ok) {
      EXPECT_EQ(r.code, 1) << c.name;
      EXPECT_EQ(r.err.find(ok), std::string::npos) << c.name;
      continue;
    }
    EXPECT_EQ(r.code, 0) << c.name;
    // The success names who signed.
    EXPECT_NE(r.err.find("organization=demo-org"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("identity=" + identity), std::string::npos) << c.name << ": " << r.err;
    // A stamp was expected: the root lists a timestamp authority.
    bool stamped = c.bundle.verification_material().has_timestamp_verification_data();
    EXPECT_EQ(r.err.find("the bundle has no signed timestamp although") != std::string::npos,
              !stamped)
        << c.name << ": " << r.err;
  }

  // The organisation checked is the one the command runs for.
  Outcome r = Verify(WriteFile("genuine.json", *sigstore::BundleToJson(forge(leaf, &tsa))));
  ASSERT_EQ(r.code, 0) << r.err;
  r = Exec({"attestation", "verify", "--org", "otherorg", "--bundle",
            WriteFile("genuine.json", *sigstore::BundleToJson(forge(leaf, &tsa)))});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("certificate issued to \"demo-org\""), std::string::npos) << r.err;
}

TEST_F(SigningCLI, KeyReferenceChoosesTheSigner) {
  Outcome r = Exec({"attestation", "init", "--local-state-path", state_, "--workflow", "build",
                    "--project", "demo"});
  ASSERT_EQ(r.code, 0) << r.err;
  struct Case {
    std::string key;
    const char* error;
  };
  const Case kCases[] = {
      {"signserver://host",
       "creating signer: failed to parse key: invalid key path: signserver://host"},
      {"signserver://127.0.0.1:1/worker", "signing message: failed to send request: "},
      {(Home() / "missing.key").string(), "signing message: initializing signer: "},
  };
  for (const auto& c : kCases) {
    // A failed push keeps the attestation, so each case pushes the same one.
    r = Exec({"attestation", "push", "--local-state-path", state_, "--key", c.key});
    EXPECT_EQ(r.code, 1) << c.key;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.key << ": " << r.err;
  }
  EXPECT_TRUE(att_->Stored().empty());
  EXPECT_TRUE(cp_->Calls(fakecp::kGenerateSigningCert).empty());
}

}  // namespace
}  // namespace qb::attestation
