/*
 * Renders an attestation record as an in-toto statement and reads a statement back out of an
 * envelope. Statement builds the subjects, then the predicate, and moves both into the protobuf
 * message; annotations and predicate pass through JSON text on their way into a protobuf Struct.
 * StatementPayload and AttestationDigest share one serialiser that sorts object keys, so neither
 * the payload nor the hash depends on map order. Failures travel up as results, and the outer
 * steps put their own name in front of the cause.
 */
#include "crafter/statement.h"

#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>

#include "api/enum_text.h"
#include "base/gotext.h"
#include "crafter/runners/commit_verification.h"
#include "sigstore/encoding.h"
#include "sigstore/statement.h"

namespace qb::crafter {
namespace {

namespace av = ::attestation::v1;
using nlohmann::ordered_json;

// nlohmann refuses to write invalid UTF-8, which is what a JSON object
// cannot carry; that refusal is the failure the callers report.
base::Result<std::string> Dump(const ordered_json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// Runs with the default options, under which a key unknown to the message type is an error. A
// Struct accepts any key, so for it only malformed JSON fails.
template <class M>
base::Status ParseInto(std::string_view json, M& message) {
  google::protobuf::util::JsonParseOptions opts;
  auto st = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(json.data(), json.size()), &message, opts);
  if (!st.ok()) return base::Fail(std::string(st.message()));
  return base::Ok();
}

base::Result<google::protobuf::Struct> ToStruct(const ordered_json& j) {
  std::string text = TRY(Dump(j));
  google::protobuf::Struct out;
  TRY(ParseInto(text, out));
  return out;
}

base::Result<ordered_json> CommitAnnotations(const av::Commit& head) {
  ordered_json a = ordered_json::object();
  base::TimePoint date{};
  // Only whole seconds are taken: 1699999999 s plus 900000000 ns gives 2023-11-14T22:13:19Z.
  // Without a date the zero time is written, 1970-01-01T00:00:00Z, so the key is there in both
  // cases.
  if (head.has_date()) date = base::TimePoint(std::chrono::seconds(head.date().seconds()));
  a["date"] = base::FormatRFC3339(date);
  a["author.email"] = head.author_email();
  a["author.name"] = head.author_name();
  a["message"] = head.message();
  if (!head.signature().empty()) a["signature"] = head.signature();
  std::string algorithm;
  if (head.has_platform_verification()) {
    a["author.verification_status"] = api::EnumText(head.platform_verification().status());
    algorithm = head.platform_verification().signature_algorithm();
  }
  // The algorithm named by the platform wins; the signature text is examined only when the
  // platform gave none.
  if (algorithm.empty()) algorithm = runners::DetectSignatureType(head.signature());
  if (!algorithm.empty()) a["signature.algorithm"] = algorithm;
  if (!head.remotes().empty()) {
    ordered_json remotes = ordered_json::array();
    // Each braced list of key and value pairs becomes a JSON object, so an entry reads {"name":
    // ..., "url": ...}.
    for (const auto& r : head.remotes()) remotes.push_back({{"name", r.name()}, {"url", r.url()}});
    a["remotes"] = std::move(remotes);
  }
  // The text is thrown away; the call is here for its failure, so that invalid UTF-8 is reported
  // before the annotations are handed out.
  TRY(Dump(a));
  return a;
}

// The order is fixed: the record itself, the git head if there is one, then the outputs. The first
// subject's digest covers the whole record, so a change to any field that is set shows up there.
base::Result<std::vector<in_toto_attestation::v1::ResourceDescriptor>> Subjects(
    const av::Attestation& att) {
  std::vector<in_toto_attestation::v1::ResourceDescriptor> out;
  in_toto_attestation::v1::ResourceDescriptor self;
  self.set_name(std::string(kAttestationSubjectPrefix) + att.workflow().name());
  (*self.mutable_digest())["sha256"] = TRY(AttestationDigest(att));
  out.push_back(std::move(self));

  if (att.has_head()) {
    auto ann = CommitAnnotations(att.head());
    if (!ann) return base::Fail(base::Wrap("error creating annotations", ann.error()));
    in_toto_attestation::v1::ResourceDescriptor head;
    head.set_name(std::string(kGitHeadSubjectName));
    (*head.mutable_digest())["sha1"] = att.head().hash();
    auto st = ToStruct(*ann);
    if (!st) return base::Fail(base::Wrap("error creating annotations", st.error()));
    *head.mutable_annotations() = std::move(*st);
    out.push_back(std::move(head));
  }

  auto outputs = MaterialDescriptors(att, /*outputs_only=*/true);
  if (!outputs) return base::Fail(base::Wrap("error normalizing materials", outputs.error()));
  // Only name, digests and annotations are carried over; a descriptor's other fields, such as
  // inline content, do not belong in a subject.
  for (const auto& rd : *outputs) {
    in_toto_attestation::v1::ResourceDescriptor subject;
    subject.set_name(rd.name);
    for (const auto& [alg, hex] : rd.digest) (*subject.mutable_digest())[alg] = hex;
    if (!rd.annotations.empty()) {
      auto st = ToStruct(rd.annotations);
      if (!st) return base::Fail(base::Wrap("error creating annotations", st.error()));
      *subject.mutable_annotations() = std::move(*st);
    }
    out.push_back(std::move(subject));
  }
  return out;
}

base::Result<google::protobuf::Struct> Predicate(const av::Attestation& att,
                                                 const BuilderInfo& builder,
                                                 const std::optional<PolicyEvaluationsRef>& ref) {
  auto pred = TRY(PredicateFromAttestation(att, builder, ref));
  auto text = Dump(ToJson(pred));
  if (!text) return base::Fail(base::Wrap("error marshaling predicate", text.error()));
  // A Struct stores each number as a double, so integers in the predicate are exact only up to
  // 2^53.
  google::protobuf::Struct out;
  if (auto st = ParseInto(*text, out); !st) {
    return base::Fail(base::Wrap("error unmarshaling predicate", st.error()));
  }
  return out;
}

// Sorted keys through nlohmann's std::map objects.
base::Result<std::string> SortedJson(const google::protobuf::Message& m, bool proto_names) {
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = proto_names;
  std::string text;
  auto st = google::protobuf::util::MessageToJsonString(m, &text, opts);
  if (!st.ok()) return base::Fail(std::string(st.message()));
  try {
    // Map fields come out of the protobuf printer in no fixed order. Parsing and writing again
    // sorts the keys at every depth and leaves arrays in their order.
    return nlohmann::json::parse(text).dump();
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

base::Result<std::string> DecodePayload(std::string_view payload) {
  if (auto std_b64 = sigstore::Base64Decode(payload)) return *std_b64;
  // The URL-safe form is turned into the standard one and its padding restored: "-_8" becomes
  // "+/8" and then "+/8=".
  std::string s(payload);
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return sigstore::Base64Decode(s);
}

}  // namespace

RendererV02::RendererV02(const av::Attestation* att, BuilderInfo builder, base::Logger logger)
    : common_{.predicate_type = PredicateTypeV02(), .att = att, .builder = std::move(builder)},
      logger_(std::move(logger)) {}

base::Result<in_toto_attestation::v1::Statement> RendererV02::Statement() const {
  // A null record is rendered as an empty one. The object is static because `att` may refer to it
  // for the rest of the call.
  static const av::Attestation kEmpty;
  const av::Attestation& att = common_.att ? *common_.att : kEmpty;
  auto subjects = Subjects(att);
  if (!subjects) return base::Fail(base::Wrap("error creating subject", subjects.error()));
  auto predicate = Predicate(att, common_.builder, ref_);
  if (!predicate) return base::Fail(base::Wrap("error creating predicate", predicate.error()));
  in_toto_attestation::v1::Statement st;
  st.set_type(std::string(sigstore::kStatementTypeV1));
  for (auto& s : *subjects) *st.add_subject() = std::move(s);
  // Copied, not moved, since the renderer can be asked for further statements.
  st.set_predicatetype(common_.predicate_type);
  *st.mutable_predicate() = std::move(*predicate);
  return st;
}

base::Result<std::string> StatementPayload(const in_toto_attestation::v1::Statement& statement) {
  return SortedJson(statement, /*proto_names=*/false);
}

base::Result<std::string> AttestationDigest(const av::Attestation& att) {
  // The flag is part of the digest's definition: with schema names a key reads "workflow_run_id",
  // in the payload's mapping "workflowRunId". Changing it would change the digest of every record
  // with such a field.
  std::string text = TRY(SortedJson(att, /*proto_names=*/true));
  return sigstore::Sha256Hex(text);
}

base::Result<in_toto_attestation::v1::Statement> ExtractStatement(
    const sigstore::Envelope& envelope) {
  auto raw = DecodePayload(envelope.payload);
  // The decoder's own error is replaced by this fixed text; a parse failure below keeps its cause.
  if (!raw) return base::Fail("unable to base64 decode payload (is payload in the right format?)");
  auto st = sigstore::StatementFromJson(*raw);
  if (!st) return base::Fail(base::Wrap("un-marshaling predicate", st.error()));
  return std::move(*st);
}

}  // namespace qb::crafter
