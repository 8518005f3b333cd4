#include "sigstore/dsse.h"

#include <gtest/gtest.h>

#include "sigstore/bundle.h"
#include "sigstore/encoding.h"
#include "sigstore/statement.h"

namespace sigstore {
namespace {

TEST(Dsse, PreAuthEncodingMatchesTheProtocolVector) {
  EXPECT_EQ(PreAuthEncoding("http://example.com/HelloWorld", "hello world"),
            "DSSEv1 29 http://example.com/HelloWorld 11 hello world");
  EXPECT_EQ(PreAuthEncoding("", ""), "DSSEv1 0  0 ");
  // Lengths count bytes, not characters.
  EXPECT_EQ(PreAuthEncoding("t", "\xc3\xa9"), "DSSEv1 1 t 2 \xc3\xa9");
}

TEST(Dsse, SignVerifyAndJsonForm) {
  auto key = PrivateKey::Generate(KeyKind::kEcdsaP256);
  ASSERT_TRUE(key);
  KeySigner signer(*key);
  auto env = SignEnvelope(signer, kInTotoPayloadType, "{\"a\":1}");
  ASSERT_TRUE(env) << env.error().Message();
  KeyVerifier verifier(key->Public());
  EXPECT_TRUE(VerifyEnvelope(*env, verifier));

  std::string json = EnvelopeToJson(*env);
  EXPECT_EQ(
      json.find("{\"payloadType\":\"application/vnd.in-toto+json\",\"payload\":\"eyJhIjoxfQ==\","
                "\"signatures\":[{\"keyid\":\"\",\"sig\":\""),
      0u)
      << json;
  auto back = EnvelopeFromJson(json);
  ASSERT_TRUE(back);
  EXPECT_TRUE(VerifyEnvelope(*back, verifier));

  struct Case {
    const char* name;
    void (*mutate)(Envelope&);
  };
  const Case kTampered[] = {
      {"payload", [](Envelope& e) { e.payload = Base64Encode("{\"a\":2}"); }},
      {"payload type", [](Envelope& e) { e.payload_type = "text/plain"; }},
      {"signature", [](Envelope& e) { e.signatures[0].sig = Base64Encode("nope"); }},
      {"no signature", [](Envelope& e) { e.signatures.clear(); }},
      {"bad base64", [](Envelope& e) { e.signatures[0].sig = "%%%"; }},
  };
  for (const auto& c : kTampered) {
    Envelope e = *env;
    c.mutate(e);
    EXPECT_FALSE(VerifyEnvelope(e, verifier)) << c.name;
  }
  // A second, valid signature is enough.
  Envelope two = *env;
  two.signatures.insert(two.signatures.begin(), {"x", Base64Encode("bad")});
  EXPECT_TRUE(VerifyEnvelope(two, verifier));
}

TEST(Dsse, EnvelopeFromJsonIgnoresUnknownAndRefusesWrongTypes) {
  auto e = EnvelopeFromJson(R"({"payloadType":"t","payload":"","signatures":[],"extra":1})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->payload_type, "t");
  for (const char* bad :
       {"", "[]", "{\"payload\":1}", "{\"signatures\":{}}", "{\"signatures\":[1]}"}) {
    EXPECT_FALSE(EnvelopeFromJson(bad)) << bad;
  }
}

Envelope SampleEnvelope(std::string sig_bytes) {
  return Envelope{std::string(kInTotoPayloadType),
                  Base64Encode("{\"_type\":\"x\"}"),
                  {{"kid", Base64Encode(sig_bytes)}, {"second", Base64Encode("other")}}};
}

TEST(BundleConversion, RoundTripsEnvelopeAndBundle) {
  // DER-like bytes that are not base64 text.
  std::string raw_sig("\x30\x45\x02\x20\xff\x01", 6);
  Envelope env = SampleEnvelope(raw_sig);
  auto bundle = BundleFromDSSEEnvelope(env);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_EQ(bundle->media_type(), kBundleMediaType03);
  ASSERT_EQ(bundle->dsse_envelope().signatures_size(), 1);
  EXPECT_EQ(bundle->dsse_envelope().signatures(0).sig(), raw_sig);
  EXPECT_EQ(bundle->dsse_envelope().payload(), "{\"_type\":\"x\"}");
  EXPECT_TRUE(bundle->has_verification_material());

  auto json = BundleToJson(*bundle);
  ASSERT_TRUE(json);
  auto parsed = ParseBundleJson(*json);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  auto back = DSSEEnvelopeFromBundle(*parsed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload_type, env.payload_type);
  EXPECT_EQ(back->payload, env.payload);
  ASSERT_EQ(back->signatures.size(), 1u);
  EXPECT_EQ(back->signatures[0].keyid, "kid");
  EXPECT_EQ(back->signatures[0].sig, env.signatures[0].sig);

  auto extracted = ExtractDSSEEnvelope(*json);
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->payload, env.payload);
  auto from_envelope = ExtractDSSEEnvelope(EnvelopeToJson(env));
  ASSERT_TRUE(from_envelope);
  EXPECT_EQ(from_envelope->signatures.size(), 2u);
}

TEST(BundleConversion, SignatureStoredAsBase64TextIsDecoded) {
  std::string real("\x30\x44\x02\x20\x10", 5);
  Envelope env = SampleEnvelope(Base64Encode(real));  // the bytes are base64 text
  auto bundle = BundleFromDSSEEnvelope(env);
  ASSERT_TRUE(bundle);
  auto out = DSSEEnvelopeFromBundle(*bundle);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->signatures[0].sig, Base64Encode(real));
  FixSignatureInBundle(*bundle);
  EXPECT_EQ(bundle->dsse_envelope().signatures(0).sig(), real);
  FixSignatureInBundle(*bundle);  // raw bytes stay
  EXPECT_EQ(bundle->dsse_envelope().signatures(0).sig(), real);
}

TEST(BundleConversion, Failures) {
  EXPECT_EQ(BundleFromDSSEEnvelope(Envelope{"t", "", {}}).error().Message(),
            "DSSE envelope has no signatures");
  EXPECT_EQ(BundleFromDSSEEnvelope(Envelope{"t", "!!", {{"", ""}}})
                .error()
                .Message()
                .rfind("decoding payload: ", 0),
            0u);
  EXPECT_EQ(BundleFromDSSEEnvelope(Envelope{"t", "", {{"", "!!"}}})
                .error()
                .Message()
                .rfind("decoding signature: ", 0),
            0u);
  Bundle empty;
  EXPECT_FALSE(DSSEEnvelopeFromBundle(empty));
  FixSignatureInBundle(empty);  // nothing to repair, no crash

  // A bundle without a media type is read as an (empty) envelope.
  auto e = ExtractDSSEEnvelope(R"({"verificationMaterial":{}})");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->payload.empty());
  auto bad = ExtractDSSEEnvelope("not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Message().rfind("failed to parse the provided file as a DSSE envelope: ", 0), 0u);
  EXPECT_FALSE(ParseBundleJson(R"({"mediaType":"x","unknown":1})"));
}

TEST(BundleJson, ReadsOtherClientsNamesAndOlderChains) {
  // Names as other clients write them, including the canonical media type
  // and a chain-carrying older bundle.
  const char* kJson = R"({
    "mediaType": "application/vnd.dev.sigstore.bundle.v0.3+json",
    "verificationMaterial": {
      "x509CertificateChain": {"certificates": [{"rawBytes": "AAEC"}]},
      "tlogEntries": [{"logIndex": "7", "logId": {"keyId": "AAE="},
        "kindVersion": {"kind": "dsse", "version": "0.0.1"}, "integratedTime": "1700000000",
        "inclusionProof": {"logIndex": "1", "rootHash": "AA==", "treeSize": "2", "hashes": [],
          "checkpoint": {"envelope": "x"}}, "canonicalizedBody": "AA=="}],
      "timestampVerificationData": {"rfc3161Timestamps": [{"signedTimestamp": "AAE="}]}
    },
    "dsseEnvelope": {"payload": "e30=", "payloadType": "application/vnd.in-toto+json",
      "signatures": [{"sig": "AAE=", "keyid": ""}]}
  })";
  auto b = ParseBundleJson(kJson);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(ValidateBundle(*b));
  EXPECT_EQ(b->verification_material().tlog_entries(0).log_index(), 7);
  EXPECT_EQ(b->verification_material().timestamp_verification_data().rfc3161_timestamps_size(), 1);
  // Not a certificate: the content reports the parse failure.
  EXPECT_FALSE(GetVerificationContent(*b));

  Bundle unknown = *b;
  unknown.set_media_type("application/vnd.dev.sigstore.bundle+json;version=9");
  EXPECT_FALSE(ValidateBundle(unknown));
}

TEST(Statement, ValidationRules) {
  auto valid = [] {
    in_toto_attestation::v1::Statement st;
    st.set_type(std::string(kStatementTypeV1));
    auto* s = st.add_subject();
    s->set_name("art");
    (*s->mutable_digest())["sha256"] = std::string(64, 'a');
    st.set_predicatetype("https://example.com/p");
    (*st.mutable_predicate()->mutable_fields())["k"].set_string_value("v");
    return st;
  };
  struct Case {
    const char* name;
    void (*mutate)(in_toto_attestation::v1::Statement&);
    const char* error;  // empty: valid
  };
  const Case kCases[] = {
      {"valid", [](auto&) {}, ""},
      {"v0.1", [](auto& s) { s.set_type(std::string(kStatementTypeV01)); }, ""},
      {"custom algorithm unchecked",
       [](auto& s) { (*s.mutable_subject(0)->mutable_digest())["x"] = "zz"; }, ""},
      {"type", [](auto& s) { s.set_type("x"); }, "wrong statement type"},
      {"no subject", [](auto& s) { s.clear_subject(); }, "at least one subject required"},
      {"not hex",
       [](auto& s) { (*s.mutable_subject(0)->mutable_digest())["sha256"] = std::string(64, 'z'); },
       "at least one subject invalid: digest is not valid hex-encoded string"},
      {"length", [](auto& s) { (*s.mutable_subject(0)->mutable_digest())["sha1"] = "abcd"; },
       "at least one subject invalid: digest has incorrect length"},
      {"no digest", [](auto& s) { s.mutable_subject(0)->clear_digest(); },
       "at least one subject invalid: at least one digest required"},
      {"nothing", [](auto& s) { s.mutable_subject(0)->Clear(); },
       "at least one subject invalid: at least one of name, URI, or digest are required"},
      {"predicate type", [](auto& s) { s.clear_predicatetype(); }, "predicate type required"},
      {"predicate", [](auto& s) { s.clear_predicate(); }, "predicate object required"},
  };
  for (const auto& c : kCases) {
    auto st = valid();
    c.mutate(st);
    auto got = ValidateStatement(st);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message().rfind(c.error, 0), 0u)
          << c.name << ": " << got.error().Message();
    }
  }
  auto json = StatementToJson(valid());
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"_type\":\"https://in-toto.io/Statement/v1\""), std::string::npos)
      << *json;
  EXPECT_NE(json->find("\"predicateType\""), std::string::npos);
  auto back = StatementFromJson(*json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->subject(0).name(), "art");
  EXPECT_FALSE(StatementFromJson(R"({"_type":"x","other":1})"));
}

}  // namespace
}  // namespace sigstore
