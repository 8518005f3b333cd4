// The members of an evidence envelope that the crafter lifts into
// annotations, read from the file's text or from its value when the file
// was already read as JSON for the policies. Members match by exact name
// or regardless of letter case, the last one winning; a null leaves a
// member unset; a text member of another type fails the whole envelope.
//
//   auto env = EnvelopeOfValue(value);           // none: the value cannot tell
//   if (!env) env = ParseEvidenceEnvelope(text);  // the text always can
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rego/value.h"

namespace qb::materials {

struct EvidenceEnvelope {
  std::string evidence_id;  // "quillbeam.material.evidence.id"
  std::string id;
  std::string schema;
  bool has_data = false;
};

// Fails on bad JSON, a top level that is not an object, or a text member
// of another JSON type; everything below the top-level members is skipped
// event by event, so nesting and size cost no memory. A read error of the
// stream escapes as the stream's exception.
base::Result<EvidenceEnvelope> ParseEvidenceEnvelope(std::istream& in);
base::Result<EvidenceEnvelope> ParseEvidenceEnvelope(std::string_view text);

// The envelope of a document already read into a value, as the parse of
// its text gives it. None where only the text can tell: a top level that
// is not an object, two member names that match one member (their order
// decides), a text member of another type (the text's failure names it).
std::optional<EvidenceEnvelope> EnvelopeOfValue(const rego::Value& document);

}  // namespace qb::materials
