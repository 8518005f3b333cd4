#include "materials/evidence/envelope.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/json.h"
#include "materials/evidence/crafter.h"

namespace qb::materials {

namespace {

enum class Member { kNone, kEvidenceID, kID, kSchema, kData };
Member MemberNamed(std::string_view key) {
  if (base::EqualFoldASCII(key, kAnnotationEvidenceID)) return Member::kEvidenceID;
  if (base::EqualFoldASCII(key, "id")) return Member::kID;
  if (base::EqualFoldASCII(key, "schema")) return Member::kSchema;
  if (base::EqualFoldASCII(key, "data")) return Member::kData;
  return Member::kNone;
}

// Where a text member goes; null for data and the others.
std::string* TextOf(EvidenceEnvelope& env, Member m) {
  switch (m) {
    case Member::kEvidenceID:
      return &env.evidence_id;
    case Member::kID:
      return &env.id;
    case Member::kSchema:
      return &env.schema;
    default:
      return nullptr;
  }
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
  bool TypeError(std::string_view got) {
    type_error = "cannot decode " + std::string(got) +
                 (depth_ == 0 ? " into the evidence envelope" : " into member " + key_);
    return false;
  }
  // A value of a top-level member that is an object or an array.
  bool Container(std::string_view kind) {
    if (depth_ != 1) return true;
    Member m = MemberNamed(key_);
    if (m == Member::kData) envelope.has_data = true;
    if (TextOf(envelope, m)) return TypeError(kind);
    return true;
  }
  bool Scalar(std::string* s, std::string_view kind) {
    if (depth_ == 0) return TypeError(kind);
    if (depth_ != 1) return true;
    Member m = MemberNamed(key_);
    if (m == Member::kData) envelope.has_data = true;
    std::string* field = TextOf(envelope, m);
    if (!field || kind == "null") return true;
    if (!s) return TypeError(kind);
    *field = std::move(*s);
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::string parse_error_;
};

template <class Input>
base::Result<EvidenceEnvelope> ParseWith(Input&& in) {
  EnvelopeReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(std::forward<Input>(in), &reader);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::JsonExceptionText(e));
  }
  if (!reader.type_error.empty()) return base::Fail(reader.type_error);
  if (!ok) return base::Fail(reader.parse_error_text());
  return reader.envelope;
}

}  // namespace

base::Result<EvidenceEnvelope> ParseEvidenceEnvelope(std::istream& in) { return ParseWith(in); }

base::Result<EvidenceEnvelope> ParseEvidenceEnvelope(std::string_view text) {
  return ParseWith(text);
}

std::optional<EvidenceEnvelope> EnvelopeOfValue(const rego::Value& document) {
  if (!document.Is(rego::Kind::kObject)) return std::nullopt;
  EvidenceEnvelope env;
  std::array<bool, 5> seen{};
  for (const auto& [key, value] : document.Fields()) {
    Member m = MemberNamed(key.StringView());
    if (m == Member::kNone) continue;
    if (seen[size_t(m)]) return std::nullopt;
    seen[size_t(m)] = true;
    if (m == Member::kData) {
      env.has_data = true;
      continue;
    }
    if (value.Is(rego::Kind::kNull)) continue;
    if (!value.Is(rego::Kind::kString)) return std::nullopt;
    *TextOf(env, m) = std::string(value.StringView());
  }
  return env;
}

}  // namespace qb::materials
