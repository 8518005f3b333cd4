#include "sigstore/json_proto.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <optional>

#include "dev/sigstore/bundle/v1/sigstore_bundle.pb.h"
#include "dev/sigstore/trustroot/v1/sigstore_trustroot.pb.h"
#include "in_toto_attestation/v1/statement.pb.h"

namespace sigstore::internal {
namespace {

// Our reader must agree with the protobuf runtime's strict parser: the same
// message when both accept, a failure when the runtime refuses.
// `runtime_ok` differs where the runtime is laxer than JSON itself (a
// trailing comma, a raw tab in a string, an object for a list); we refuse
// those as other clients' strict readers do.
template <class M>
void ExpectSameAsRuntime(const std::string& json, bool ok, std::optional<bool> runtime_ok = {}) {
  M ours, theirs;
  auto got = ParseJsonStrict(json, ours);
  google::protobuf::util::JsonParseOptions opts;
  auto st = google::protobuf::util::JsonStringToMessage(json, &theirs, opts);
  EXPECT_EQ(st.ok(), runtime_ok.value_or(ok)) << json << ": " << st.message();
  EXPECT_EQ(got.has_value(), ok) << json << ": " << (got ? "" : got.error().Message());
  if (got && st.ok()) {
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ours, theirs))
        << json << "\nours: " << ours.DebugString() << "\ntheirs: " << theirs.DebugString();
  }
}

TEST(JsonProto, AgreesWithTheRuntimeOnBundles) {
  struct Case {
    std::string json;
    bool ok;
    std::optional<bool> runtime_ok;
  };
  const Case kCases[] = {
      {R"({})", true},
      {R"( {"mediaType" : "a\"b\\c\/\u00e9\ud83d\ude00\n"} )", true},
      {R"({"media_type":"x"})", true},  // proto names too
      {R"({"mediaType":null})", true},
      {R"({"dsseEnvelope":{"payload":"eyJ9","payloadType":"t","signatures":[{"sig":"AQID","keyid":"k"},{"sig":""}]}})",
       true},
      {R"({"dsseEnvelope":{"payload":"-_8"}})", true},  // URL-safe, unpadded
      {R"({"dsseEnvelope":{"payload":"a"}})", false},
      {R"({"dsseEnvelope":{"payload":"@@@@"}})", false},
      {R"({"verificationMaterial":{"tlogEntries":[{"logIndex":"12","integratedTime":1700000000,"kindVersion":{"kind":"k"}}]}})",
       true},
      {R"({"verificationMaterial":{"tlogEntries":[{"logIndex":"1x"}]}})", false},
      {R"({"verificationMaterial":{"tlogEntries":[{"logIndex":1e2}]}})", true},
      {R"({"verificationMaterial":{"tlogEntries":[{"logIndex":1.5}]}})", false},
      {R"({"verificationMaterial":{"tlogEntries":[{"logIndex":"99999999999999999999"}]}})", false},
      {R"({"verificationMaterial":{"publicKey":{"hint":"h"},"certificate":{"rawBytes":"AA=="}}})",
       false},
      {R"({"verificationMaterial":{"certificate":{"rawBytes":"AA=="}}})", true},
      {R"({"messageSignature":{"messageDigest":{"algorithm":"SHA2_256","digest":"AA=="},"signature":"AA=="}})",
       true},
      {R"({"messageSignature":{"messageDigest":{"algorithm":2}}})", true},
      {R"({"messageSignature":{"messageDigest":{"algorithm":"MD5"}}})", false},
      {R"({"unknown":1})", false},
      {R"({"mediaType":1})", false},
      {R"({"mediaType":"x",})", false, true},
      {R"({"mediaType":"x"} x)", false},
      {R"({"mediaType":"tab	inside"})", false, true},
      {R"({"mediaType":"\ud800"})", false},
      {"{\"mediaType\":\"\xff\"}", false},
      {"{\"mediaType\":\"\xc0\xaf\"}", false},
      {"{\"mediaType\":\"\xe2\x82\xac\"}", true},
      {R"([])", false},
      {R"()", false},
      {R"({"dsseEnvelope":{"signatures":{}}})", false, true},
  };
  for (const auto& c : kCases)
    ExpectSameAsRuntime<dev::sigstore::bundle::v1::Bundle>(c.json, c.ok, c.runtime_ok);
}

TEST(JsonProto, WellKnownTypesAndMaps) {
  ExpectSameAsRuntime<dev::sigstore::trustroot::v1::TrustedRoot>(
      R"({"mediaType":"m","timestampAuthorities":[{"subject":{"commonName":"c"},"validFor":{"start":"2024-01-02T03:04:05.5Z"}}]})",
      true);
  ExpectSameAsRuntime<dev::sigstore::trustroot::v1::TrustedRoot>(
      R"({"timestampAuthorities":[{"validFor":{"start":"yesterday"}}]})", false);
  ExpectSameAsRuntime<in_toto_attestation::v1::Statement>(
      R"({"_type":"t","subject":[{"name":"n","digest":{"sha256":"ab","x":""}}],"predicateType":"p","predicate":{"a":[1,"b",null,{"c":true}]}})",
      true);
  ExpectSameAsRuntime<in_toto_attestation::v1::Statement>(R"({"subject":[{"digest":{"a":1}}]})",
                                                          false);
  // Deep nesting is refused, not recursed into without end.
  std::string deep = R"({"predicate":)" + std::string(200, '[') + std::string(200, ']') + "}";
  in_toto_attestation::v1::Statement st;
  EXPECT_FALSE(ParseJsonStrict(deep, st));
}

// The writer produces what the runtime's printer produces, byte for byte,
// on the messages we write.
template <class M>
void ExpectSameOutput(const M& m) {
  std::string theirs;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(m, &theirs).ok());
  auto ours = WriteJson(m);
  ASSERT_TRUE(ours) << ours.error().Message();
  EXPECT_EQ(*ours, theirs);
  M back;
  ASSERT_TRUE(ParseJsonStrict(*ours, back));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(m, back));
}

TEST(JsonProto, WriterMatchesTheRuntime) {
  dev::sigstore::bundle::v1::Bundle b;
  ExpectSameOutput(b);
  b.set_media_type("a\"b\\c\n\x01\xc3\xa9");
  b.mutable_verification_material()->mutable_certificate()->set_raw_bytes(
      std::string("\0\xff\x10", 3));
  auto* ts = b.mutable_verification_material()->mutable_timestamp_verification_data();
  ts->add_rfc3161_timestamps()->set_signed_timestamp("x");
  ts->add_rfc3161_timestamps();
  auto* tlog = b.mutable_verification_material()->add_tlog_entries();
  tlog->set_log_index(-5);
  tlog->set_integrated_time(1700000000);
  tlog->mutable_inclusion_proof()->add_hashes("ab");
  auto* dsse = b.mutable_dsse_envelope();
  dsse->set_payload(std::string(1000, 'p'));
  dsse->set_payloadtype("application/vnd.in-toto+json");
  dsse->add_signatures()->set_sig("s");
  ExpectSameOutput(b);

  dev::sigstore::bundle::v1::Bundle sig;
  sig.mutable_message_signature()->mutable_message_digest()->set_algorithm(
      dev::sigstore::common::v1::SHA2_256);
  sig.mutable_verification_material()->mutable_public_key();  // set, but empty
  ExpectSameOutput(sig);

  dev::sigstore::trustroot::v1::TrustedRoot root;
  auto* ca = root.add_timestamp_authorities();
  ca->mutable_valid_for()->mutable_start()->set_seconds(1700000000);
  ca->mutable_valid_for()->mutable_start()->set_nanos(500000000);
  ca->mutable_subject()->set_common_name("c");
  auto* pk = root.add_tlogs()->mutable_public_key();
  pk->set_raw_bytes("");  // optional: present though empty
  pk->set_key_details(dev::sigstore::common::v1::PKIX_ED25519);
  ExpectSameOutput(root);

  in_toto_attestation::v1::Statement st;
  st.set_type("https://in-toto.io/Statement/v1");
  auto* subject = st.add_subject();
  subject->set_name("n");
  (*subject->mutable_digest())["sha256"] = "ab";
  (*st.mutable_predicate()->mutable_fields())["k"].set_number_value(1.5);
  ExpectSameOutput(st);
}

}  // namespace
}  // namespace sigstore::internal
