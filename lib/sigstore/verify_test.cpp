/*
 * Drives bundle verification end to end against certificate and timestamp authorities generated
 * for the run. Most tests start from one valid bundle, copy it, damage a single aspect of the copy
 * and check which failure comes back, so a changed result points at the check responsible.
 * Failures are matched in two ways: by sentinel, which survives wrapping, and by message prefix,
 * which also pins the stage that refused. The fixture owns the authorities and hands out a
 * matching TrustedRoot; a test that needs a different root or bundle builds its own.
 */
#include "sigstore/verify.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "sigstore/pki_fixture.h"

namespace sigstore {
namespace {

using testutil::MakeBundle;
using testutil::SigningPki;
using testutil::TestTsa;

// The authorities are built once and shared by the tests of the suite, so tests alter only copies
// of bundles and local TrustedRoot values. A null dir_ is the sign that nothing was built.
class VerifyBundleTest : public ::testing::Test {
 protected:
  // Returning early leaves all four pointers null; SetUp turns that into a skip. The scratch
  // directory comes first because both timestamp authorities are constructed on it.
  static void SetUpTestSuite() {
    if (!testutil::OnPath("openssl")) return;
    dir_ = new testutil::ScratchDir();
    tsa_ = new TestTsa(*dir_, "Test TSA", 7);
    other_tsa_ = new TestTsa(*dir_, "Other TSA", 8);
    pki_ = new SigningPki();
  }
  // Also runs after a skipped setup, where deleting null pointers does nothing. dir_ goes last,
  // after the authorities that were built with it.
  static void TearDownTestSuite() {
    delete other_tsa_;
    delete tsa_;
    delete pki_;
    delete dir_;
  }
  // A skip or a fatal assertion here keeps the test body from running, which matters because the
  // bodies dereference the shared pointers unconditionally. The authorities report a failed
  // construction through their error text, so it is checked before each test.
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "openssl not found";
    ASSERT_EQ(tsa_->error, "");
    ASSERT_EQ(other_tsa_->error, "");
  }

  // The CA is a chain of one: it is the root and there are no intermediates. With with_tsa false
  // the authority map stays empty, which makes a stamped bundle fail with kErrNoTSARoots and an
  // unstamped one verify without a warning. The name "test-tsa" reappears in the expected text of
  // the "unlisted TSA" case.
  TrustedRoot Root(bool with_tsa = true) const {
    TrustedRoot root;
    root.keys[pki_->KeyId()] = {pki_->ca};
    if (with_tsa) root.timestamp_authorities["test-tsa"] = tsa_->Chain();
    return root;
  }
  // Protobuf JSON writes byte fields as base64, so even a bundle whose certificate is the nonsense
  // "xx" serialises, and the failure under test arises in the verifier.
  static std::string Json(const Bundle& b) { return *BundleToJson(b); }

  static testutil::ScratchDir* dir_;
  static TestTsa* tsa_;
  static TestTsa* other_tsa_;
  static SigningPki* pki_;
};
testutil::ScratchDir* VerifyBundleTest::dir_ = nullptr;
TestTsa* VerifyBundleTest::tsa_ = nullptr;
TestTsa* VerifyBundleTest::other_tsa_ = nullptr;
SigningPki* VerifyBundleTest::pki_ = nullptr;

// One table covers the order and wording of the failures. Each bundle below differs from good or
// no_ts in one respect, so that an earlier check cannot hide the one meant.
TEST_F(VerifyBundleTest, Outcomes) {
  auto leaf = pki_->IssueLeaf({.organizations = {"acme"}});
  Bundle good = MakeBundle(leaf, tsa_);
  Bundle no_ts = MakeBundle(leaf, nullptr);

  // The signature field receives base64 text instead of raw bytes, and JSON encodes that text once
  // more. The verifier has to accept both forms.
  Bundle b64_sig = good;
  b64_sig.mutable_dsse_envelope()->mutable_signatures(0)->set_sig(
      Base64Encode(good.dsse_envelope().signatures(0).sig()));
  // One added space is still a harmless payload to parse, so only the signature check can notice
  // it.
  Bundle tampered = good;
  tampered.mutable_dsse_envelope()->set_payload(std::string(testutil::kStatement) + " ");
  // With the certificate cleared no key material is left at all, which must give
  // kErrMissingMaterial and not the unsupported-material error of the next bundle.
  Bundle keyref = no_ts;
  keyref.mutable_verification_material()->clear_certificate();
  // Certificate, chain and public key share a oneof, so setting the hint also removes the
  // certificate.
  Bundle pubkey = no_ts;
  pubkey.mutable_verification_material()->mutable_public_key()->set_hint("k");
  Bundle chain = no_ts;  // older bundles carry a chain, leaf first
  chain.set_media_type(std::string(kBundleMediaType02));
  chain.mutable_verification_material()
      ->mutable_x509_certificate_chain()
      ->add_certificates()
      ->set_raw_bytes(leaf.cert.Der());
  Bundle canonical = good;
  canonical.set_media_type(std::string(kBundleMediaType03Canonical));
  // The stamp is sound but its signer is absent from the root. The expected message therefore
  // describes the listed candidate, serial 7, and not the actual signer, which was made with
  // serial 8.
  Bundle unlisted = MakeBundle(leaf, other_tsa_);
  Bundle bad_cert = no_ts;
  bad_cert.mutable_verification_material()->mutable_certificate()->set_raw_bytes("xx");

  // Valid from three hours to two hours ago. A stamp made during the test falls after that window
  // and gives kErrSigningCertNotValidAtTime, while the unstamped bundle gives
  // kErrSigningTimeUnknown.
  auto expired = pki_->IssueLeaf(
      {.not_before_offset = std::chrono::hours(-3), .not_after_offset = std::chrono::hours(-2)});
  Bundle stale = MakeBundle(expired, tsa_);
  Bundle expired_unstamped = MakeBundle(expired, nullptr);
  // Its validity starts in two hours. Without a stamp this is an ordinary chain failure, since
  // kErrSigningTimeUnknown is kept for certificates that have expired.
  auto early = pki_->IssueLeaf(
      {.not_before_offset = std::chrono::hours(2), .not_after_offset = std::chrono::hours(3)});
  // Without an authority key identifier there is nothing to look up in TrustedRoot::keys, so
  // verification stops before any chain is built.
  auto no_aki = pki_->IssueLeaf({.authority_key_id = false});
  // Issued by the trusted CA and within its dates, so what refuses it is the extended key usage
  // check in VerifyCertificateChain.
  auto no_eku = pki_->IssueLeaf({.eku = {"emailProtection"}});
  auto other_ca = SigningPki().IssueLeaf();
  // Same issuer name, different key: found under its own identifier only.
  Bundle wrong_ca = MakeBundle(other_ca, nullptr);

  TrustedRoot root = Root();
  TrustedRoot no_tsa = Root(false);
  struct Case {
    const char* name;
    std::string json;
    const TrustedRoot* root;
    VerifyOptions options;
    const base::Error* sentinel;  // expected identity, if any
    std::string text;             // expected prefix of the message; empty: success
  };
  // Computed the way TrustedRoot::keys is indexed, so the expected message names the exact
  // identifier that was looked up without a match.
  std::string other_id = Sha256Hex(*other_ca.cert.AuthorityKeyId());
  const Case kCases[] = {
      {"valid with timestamp", Json(good), &root, {}, nullptr, ""},
      {"valid without timestamp", Json(no_ts), &root, {}, nullptr, ""},
      {"signature as base64 text", Json(b64_sig), &root, {}, nullptr, ""},
      {"older bundle with chain", Json(chain), &root, {}, nullptr, ""},
      {"canonical media type", Json(canonical), &root, {}, nullptr, ""},
      {"organisation matches", Json(good), &root, {.organization = "acme"}, nullptr, ""},
      {"no bundle", "", &root, {}, &kErrMissingMaterial, "missing material"},
      {"not a bundle", "{\"x\":1}", &root, {}, &kErrInvalidBundle, ""},
      {"unknown media type",
       "{\"mediaType\":\"x\"}",
       &root,
       {},
       &kErrInvalidBundle,
       "unsupported bundle media type \"x\": invalid bundle"},
      {"key reference", Json(keyref), &root, {}, &kErrMissingMaterial, "missing material"},
      {"public key",
       Json(pubkey),
       &root,
       {},
       &kErrUnsupportedVerificationMaterial,
       "unsupported verification material: public key verification material"},
      {"bad certificate",
       Json(bad_cert),
       &root,
       {},
       nullptr,
       "could not get verification material: "},
      {"unknown CA",
       Json(wrong_ca),
       &root,
       {},
       nullptr,
       "trusted root not found for signing key with AKI " + other_id},
      {"no authority key id",
       Json(MakeBundle(no_aki, nullptr)),
       &root,
       {},
       nullptr,
       "signing certificate has no authority key identifier"},
      {"not for code signing",
       Json(MakeBundle(no_eku, nullptr)),
       &root,
       {},
       nullptr,
       "validating the certificate: "},
      {"tampered payload", Json(tampered), &root, {}, nullptr, "validating the DSSE envelope: "},
      {"root without TSA",
       Json(good),
       &no_tsa,
       {},
       &kErrNoTSARoots,
       "could not verify timestamps: no TSA trust roots configured"},
      {"unlisted TSA",
       Json(unlisted),
       &root,
       {},
       &kErrTSASignerNotConfigured,
       "could not verify timestamps: TSA response signer is not a configured timestamp authority: "
       "tried \"test-tsa\" (expected leaf \"Test TSA\", serial 7)"},
      {"cert expired at stamp time",
       Json(stale),
       &root,
       {},
       &kErrSigningCertNotValidAtTime,
       "could not verify timestamps: signing certificate not valid at timestamp time: timestamp="},
      // Nothing proves the signature was made while the certificate was
      // valid: whoever holds an expired certificate's key could sign today.
      {"expired without timestamp",
       Json(expired_unstamped),
       &root,
       {},
       &kErrSigningTimeUnknown,
       "the bundle has no signed timestamp and its certificate expired at " +
           FormatTime(expired.cert.NotAfter()) + ": the signing time cannot be established"},
      {"expired without timestamp, root without TSA",
       Json(expired_unstamped),
       &no_tsa,
       {},
       &kErrSigningTimeUnknown,
       "the bundle has no signed timestamp and its certificate expired at "},
      {"not yet valid without timestamp",
       Json(MakeBundle(early, nullptr)),
       &root,
       {},
       nullptr,
       "validating the certificate: "},
      {"organisation differs",
       Json(good),
       &root,
       {.organization = "other"},
       &kErrOrganizationMismatch,
       "signing certificate organization mismatch: certificate issued to \"acme\""},
  };
  for (const auto& c : kCases) {
    auto got = VerifyBundle(c.json, *c.root, c.options);
    // A row expects success only when both fields are empty. "not a bundle" has no text but does
    // have a sentinel, so it goes on to the failure checks.
    if (!c.sentinel && c.text.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(got.error(), *c.sentinel)) << c.name << ": " << got.error().Message();
    }
    // rfind with position 0 can match only at the start, so this is a prefix test. An empty text
    // matches any message, and tails that vary, such as the stamp time, need not be spelled out.
    EXPECT_EQ(got.error().Message().rfind(c.text, 0), 0u)
        << c.name << ": " << got.error().Message();
  }

  // No organisation in the subject is reported by count, unlike the single but different name in
  // the table, which is quoted in the message.
  auto plain = pki_->IssueLeaf({});
  auto none = VerifyBundle(Json(MakeBundle(plain, nullptr)), root, {.organization = "acme"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "signing certificate organization mismatch: expected a single organization, found 0");
  // The parse failure stays reachable beside the sentinel.
  auto parse = VerifyBundle("nope", root);
  ASSERT_FALSE(parse);
  EXPECT_TRUE(base::Is(parse.error(), kErrInvalidBundle));
  // The leading colon shows that the parser's own cause stands in front of the sentinel's text.
  EXPECT_NE(parse.error().Message().find(": invalid bundle"), std::string::npos);
}

// Checks the contents of a successful result, and that a missing stamp causes a warning only when
// the root gave reason to expect one.
TEST_F(VerifyBundleTest, WhatAVerifiedBundleSays) {
  auto leaf = pki_->IssueLeaf(
      {.organizations = {"acme"}, .alt_names = {"URI:https://ci.example/acme", "DNS:x.example"}});
  TrustedRoot root = Root();
  TrustedRoot no_tsa = Root(false);
  struct Case {
    const char* name;
    Bundle bundle;
    const TrustedRoot* root;
    bool timestamped;
    bool warns;  // a stamp was expected: the root lists timestamp authorities
  };
  // The last two rows use identical bundles and differ only in the root, so the warning has to
  // come from the listed authorities and not from the missing stamp alone.
  const Case kCases[] = {
      {"stamped", MakeBundle(leaf, tsa_), &root, true, false},
      {"unstamped, root lists authorities", MakeBundle(leaf, nullptr), &root, false, true},
      {"unstamped, root lists none", MakeBundle(leaf, nullptr), &no_tsa, false, false},
  };
  for (const auto& c : kCases) {
    auto got = VerifyBundle(Json(c.bundle), *c.root);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->timestamped, c.timestamped) << c.name;
    EXPECT_EQ(got->warnings.size(), c.warns ? 1u : 0u) << c.name;
    if (c.warns) {
      EXPECT_EQ(got->warnings[0].rfind("the bundle has no signed timestamp", 0), 0u)
          << got->warnings[0];
    }
    EXPECT_EQ(got->organizations, std::vector<std::string>{"acme"}) << c.name;
    // Names that identify a signer, not a host.
    EXPECT_EQ(got->identities, std::vector<std::string>{"https://ci.example/acme"}) << c.name;
    EXPECT_EQ(got->payload_type, kInTotoPayloadType) << c.name;
    // The payload comes back as raw bytes, equal to the signed statement, and not in the base64
    // form it has in the JSON.
    EXPECT_EQ(got->payload, testutil::kStatement) << c.name;
  }
}

TEST_F(VerifyBundleTest, OwnSignatureAlone) {
  // A certificate of a CA no root lists: self-consistency says nothing of trust.
  auto stranger = SigningPki().IssueLeaf();
  Bundle good = MakeBundle(stranger, nullptr);
  // The borrowed signature is well formed and covers the same statement, so it fails purely
  // because another leaf's key made it.
  Bundle other_key = good;
  other_key.mutable_dsse_envelope()->mutable_signatures(0)->set_sig(
      MakeBundle(pki_->IssueLeaf(), nullptr).dsse_envelope().signatures(0).sig());
  Bundle junk_cert = good;  // a 5-byte DER integer
  // The explicit length is needed because the literal contains a zero byte; built without it, the
  // string would end after three bytes.
  junk_cert.mutable_verification_material()->mutable_certificate()->set_raw_bytes(
      std::string("\x02\x03\x01\x00\x01", 5));
  Bundle no_sig = good;
  no_sig.mutable_dsse_envelope()->mutable_signatures(0)->set_sig("not a signature");
  Bundle keyref = good;
  keyref.mutable_verification_material()->clear_certificate();
  struct Case {
    const char* name;
    // Refers to the locals above, which outlive the table.
    const Bundle& bundle;
    const base::Error* sentinel;
    std::string text;  // expected prefix; empty: self-consistent
  };
  const Case kCases[] = {
      {"signed by its own certificate", good, nullptr, ""},
      {"signature of another key", other_key, nullptr, "validating the DSSE envelope: "},
      {"text for a signature", no_sig, nullptr, "validating the DSSE envelope: "},
      {"certificate does not parse", junk_cert, nullptr, "could not get verification material: "},
      {"no certificate", keyref, &kErrMissingMaterial, "missing material"},
  };
  for (const auto& c : kCases) {
    auto got = VerifyOwnSignature(c.bundle);
    // Here an empty text alone means success: each failing row carries a prefix, with or without a
    // sentinel.
    if (c.text.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(got.error(), *c.sentinel)) << c.name;
    }
    EXPECT_EQ(got.error().Message().rfind(c.text, 0), 0u)
        << c.name << ": " << got.error().Message();
  }
}

TEST_F(VerifyBundleTest, TimestampChecksAlone) {
  auto leaf = pki_->IssueLeaf({});
  Bundle good = MakeBundle(leaf, tsa_);
  TrustedRoot root = Root();
  EXPECT_TRUE(VerifyTimestamps(good, root));
  EXPECT_TRUE(
      VerifyTimestamps(MakeBundle(leaf, nullptr), root).error().SameAs(kErrMissingMaterial));

  // A stamp over other bytes does not verify against this signature.
  Bundle mismatch = good;
  // The replacement is a genuine token from the same authority, so signer lookup succeeds and only
  // the stamped bytes disagree.
  mismatch.mutable_verification_material()
      ->mutable_timestamp_verification_data()
      ->mutable_rfc3161_timestamps(0)
      ->set_signed_timestamp(tsa_->Stamp("other bytes"));
  auto got = VerifyTimestamps(mismatch, root);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrTSAVerificationFailed)) << got.error().Message();
  EXPECT_EQ(got.error().Message().rfind("TSA response verification failed: ", 0), 0u);

  // A response that does not parse makes every authority a candidate.
  Bundle junk = good;
  junk.mutable_verification_material()
      ->mutable_timestamp_verification_data()
      ->mutable_rfc3161_timestamps(0)
      ->set_signed_timestamp("junk");
  got = VerifyTimestamps(junk, root);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrTSAVerificationFailed));

  // Both authorities listed: the walk finds the one that signed.
  root.timestamp_authorities["a-other"] = other_tsa_->Chain();
  EXPECT_TRUE(VerifyTimestamps(good, root));
  // A listed authority whose chain does not hold is a verification failure.
  TrustedRoot broken;
  // The leaf is the real signer, so it is found among the configured authorities, but it was not
  // issued by the root paired with it. That has to be kErrTSAVerificationFailed and not
  // kErrTSASignerNotConfigured.
  broken.timestamp_authorities["t"] = {*tsa_->leaf, *other_tsa_->root};
  got = VerifyTimestamps(good, broken);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kErrTSAVerificationFailed));
}

// Takes the message through its JSON form, so ParseTrustedRootJson and TrustedRootFromProto are
// tested together, and then verifies a stamped bundle with the result.
TEST_F(VerifyBundleTest, TrustedRootFromPublishedForm) {
  dev::sigstore::trustroot::v1::TrustedRoot proto;
  auto* ca = proto.add_certificate_authorities();
  ca->mutable_cert_chain()->add_certificates()->set_raw_bytes(pki_->ca.Der());
  auto* tsa = proto.add_timestamp_authorities();
  tsa->mutable_subject()->set_common_name("tsa one");
  for (const auto& c : tsa_->Chain())
    tsa->mutable_cert_chain()->add_certificates()->set_raw_bytes(c.Der());
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(proto, &json).ok());
  auto parsed = ParseTrustedRootJson(json);
  ASSERT_TRUE(parsed);
  auto root = TrustedRootFromProto(*parsed);
  ASSERT_TRUE(root) << root.error().Message();
  // The loader derives this key from the CA's subject key identifier. It has to equal the hash of
  // the authority key identifier in issued leaves, or the lookup during verification would miss.
  EXPECT_EQ(root->keys.count(pki_->KeyId()), 1u);
  EXPECT_EQ(root->timestamp_authorities.count("tsa one"), 1u);
  EXPECT_TRUE(VerifyBundle(*BundleToJson(MakeBundle(pki_->IssueLeaf({}), tsa_)), *root));

  // ca still points into proto, so this damages the message in place. One unreadable certificate
  // fails the whole load; the authority is not quietly dropped.
  ca->mutable_cert_chain()->mutable_certificates(0)->set_raw_bytes("bad");
  EXPECT_FALSE(TrustedRootFromProto(proto));
}

TEST_F(VerifyBundleTest, TrustedRootFromPemChains) {
  // Only the first certificate of each text counts; empty texts are skipped.
  PemChains keys = {{pki_->KeyId(), {pki_->ca.Pem() + tsa_->root->Pem(), ""}}};
  // A chain is spread over several texts, leaf first, one certificate from each. White space alone
  // counts as empty, and a name whose texts are all empty gets no entry, so it does not count as a
  // listed authority.
  PemChains tsas = {{"t", {tsa_->leaf->Pem(), tsa_->root->Pem()}}, {"empty", {" \n"}}};
  auto root = TrustedRootFromPemChains(keys, tsas);
  ASSERT_TRUE(root) << root.error().Message();
  EXPECT_EQ(root->keys[pki_->KeyId()].size(), 1u);
  EXPECT_EQ(root->timestamp_authorities["t"].size(), 2u);
  EXPECT_EQ(root->timestamp_authorities.count("empty"), 0u);
  EXPECT_TRUE(VerifyBundle(*BundleToJson(MakeBundle(pki_->IssueLeaf({}), tsa_)), *root));
  auto bad = TrustedRootFromPemChains({{"k", {"not pem"}}}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("loading certificate from PEM: ", 0), 0u);
}

TEST_F(VerifyBundleTest, DamagedBundlesNeverVerify) {
  std::string json = Json(MakeBundle(pki_->IssueLeaf({}), tsa_));
  TrustedRoot root = Root();
  // Without this baseline the loops below would also pass for a bundle that never verified.
  ASSERT_TRUE(VerifyBundle(json, root));
  // n stays below the full length, so each prefix lacks at least the closing brace; n = 0 covers
  // the empty input.
  for (size_t n = 0; n < json.size(); n += 13) {
    EXPECT_FALSE(VerifyBundle(json.substr(0, n), root)) << n;
  }
  // Bit flips inside the base64 members: the envelope, certificate or
  // timestamp changes and verification fails (a flip that only changes
  // letter case of a member name is a parse error, also a failure).
  int verified = 0;
  for (size_t i = 0; i < json.size(); i += 5) {
    // Each round starts from the intact text, so exactly one bit differs from a bundle that
    // verifies.
    std::string flipped = json;
    flipped[i] ^= 0x01;
    if (VerifyBundle(flipped, root)) ++verified;
  }
  // Only flips that base64 decoding ignores (in padding bits) can survive.
  EXPECT_LT(verified, 8);
}

}  // namespace
}  // namespace sigstore
