#include "materials/evidence/crafter.h"
#include "base/json.h"

#include <nlohmann/json.hpp>

#include "materials/readers/file_stream.h"
#include "materials/upload.h"

namespace qb::materials {

namespace {

// The members of an evidence envelope that the crafter reads. Members match
// by exact name or regardless of case, the last one winning; a null leaves a
// member unset.
struct EvidenceEnvelope {
  std::string evidence_id;  // "quillbeam.material.evidence.id"
  std::string id;
  std::string schema;
  bool has_data = false;
};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Only the members of the top-level object matter; everything below them is
// skipped event by event, so nesting and size cost no memory.
class EnvelopeReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  EvidenceEnvelope envelope;
  std::string type_error;

  bool null() override { return Scalar(nullptr, "null"); }
  bool boolean(bool) override { return Scalar(nullptr, "bool"); }
  bool number_integer(number_integer_t) override { return Scalar(nullptr, "number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(nullptr, "number"); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(nullptr, "number"); }
  bool string(string_t& s) override { return Scalar(&s, "string"); }
  bool binary(binary_t&) override { return Scalar(nullptr, "binary"); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (!Container("object")) return false;
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return TypeError("array");
    if (!Container("array")) return false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    parse_error_ = ex.what();
    return false;
  }
  const std::string& parse_error_text() const { return parse_error_; }

 private:
  enum class Member { kNone, kEvidenceID, kID, kSchema, kData };
  Member Current() const {
    if (EqualFold(key_, kAnnotationEvidenceID)) return Member::kEvidenceID;
    if (EqualFold(key_, "id")) return Member::kID;
    if (EqualFold(key_, "schema")) return Member::kSchema;
    if (EqualFold(key_, "data")) return Member::kData;
    return Member::kNone;
  }
  std::string* Text(Member m) {
    switch (m) {
      case Member::kEvidenceID:
        return &envelope.evidence_id;
      case Member::kID:
        return &envelope.id;
      case Member::kSchema:
        return &envelope.schema;
      default:
        return nullptr;
    }
  }
  bool TypeError(std::string_view got) {
    type_error = "cannot decode " + std::string(got) +
                 (depth_ == 0 ? " into the evidence envelope" : " into member " + key_);
    return false;
  }
  // A value of a top-level member that is an object or an array.
  bool Container(std::string_view kind) {
    if (depth_ != 1) return true;
    Member m = Current();
    if (m == Member::kData) envelope.has_data = true;
    if (Text(m)) return TypeError(kind);
    return true;
  }
  bool Scalar(std::string* s, std::string_view kind) {
    if (depth_ == 0) return TypeError(kind);
    if (depth_ != 1) return true;
    Member m = Current();
    if (m == Member::kData) envelope.has_data = true;
    std::string* field = Text(m);
    if (!field || kind == "null") return true;
    if (!s) return TypeError(kind);
    *field = std::move(*s);
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::string parse_error_;
};

// Fails on bad JSON, a top level that is not an object, or a text member of
// another JSON type. A read error of the stream escapes as the stream's
// exception.
base::Result<EvidenceEnvelope> ParseEvidenceEnvelope(std::istream& in) {
  EnvelopeReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(in, &reader);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::JsonExceptionText(e));
  }
  if (!reader.type_error.empty()) return base::Fail(reader.type_error);
  if (!ok) return base::Fail(reader.parse_error_text());
  return reader.envelope;
}

}  // namespace

base::Result<std::unique_ptr<EvidenceCrafter>> NewEvidenceCrafter(const ContractMaterial& material,
                                                                  const api::CASBackend& backend,
                                                                  const base::Logger& logger) {
  if (material.type() != workflowcontract::v1::CraftingSchema::Material::EVIDENCE) {
    return base::Fail("material type is not evidence");
  }
  return std::make_unique<EvidenceCrafter>(CrafterCommon{logger, material}, backend);
}

base::Result<CraftResult> EvidenceCrafter::Craft(const Context& ctx, std::string_view path) {
  CraftResult res;
  res.material =
      TRY(UploadAndCraft(ctx, common_.input, backend_, std::string(path), common_.logger));
  LiftAnnotations(std::string(path), res.material);
  return res;
}

void EvidenceCrafter::LiftAnnotations(const std::string& path, CraftedMaterial& material) const {
  const auto& log = common_.logger;
  auto file = FileStream::Open(path);
  if (!file) {
    log.Debug("failed to read evidence file for annotation extraction", {{"error", file.error()}});
    return;
  }
  base::Result<EvidenceEnvelope> env;
  try {
    env = ParseEvidenceEnvelope(**file);
  } catch (const std::ios_base::failure&) {
    log.Debug("failed to read evidence file for annotation extraction",
              {{"error", (*file)->ReadError()}});
    return;
  }
  if (!env) {
    log.Debug("evidence is not valid JSON, skipping annotation extraction",
              {{"error", env.error()}});
    return;
  }
  const std::string& id = env->evidence_id.empty() ? env->id : env->evidence_id;
  if (id.empty() || !env->has_data) {
    log.Debug(
        "evidence JSON does not have required id and data fields, skipping annotation extraction");
    return;
  }
  auto& ann = *material.mutable_annotations();
  ann[std::string(kAnnotationEvidenceID)] = id;
  if (!env->schema.empty()) ann[std::string(kAnnotationEvidenceSchema)] = env->schema;
  log.Debug("extracted evidence annotations", {{"id", id}, {"schema", env->schema}});
}

}  // namespace qb::materials
