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

}  // namespace
}  // namespace sigstore::internal
