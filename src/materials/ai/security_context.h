// The AI security context of a repository, produced by an outside AI
// security scanner: the scanned commit window, fingerprints of fixed
// vulnerabilities, top risks and shared attack surfaces. The crafter reads
// a few members; the whole payload must still decode with its types.
//
//   TRY(securitycontext::ValidateEnvelope(id, schema, data));
//   TRY(CheckShape(data, securitycontext::DataShape(), ""));
//   securitycontext::Summary s = TRY(securitycontext::Summarize(data));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsonschema/instance.h"
#include "materials/ai/typed.h"

namespace qb::materials::ai::securitycontext {

inline constexpr std::string_view kEvidenceID = "QUILLBEAM_AI_SECURITY_CONTEXT";
// "https://schemas.<product domain>/aisecuritycontext/0.1/ai-security-context.schema.json".
const std::string& SchemaID();

// The members the crafter annotates.
struct Summary {
  std::string head_sha;      // repo.head_sha
  std::string tool;          // provenance.tool
  std::string tool_version;  // provenance.tool_version
  int64_t fingerprints = 0;
  bool reconciles = false;  // scan.reconciles
  int64_t pending_survivors = 0;
  bool triage_budget_hit = false;
  // Survivors still pending, or the triage budget ran out.
  bool Incomplete() const { return pending_survivors >= 1 || triage_budget_hit; }
};

// `data` invalid means the member was missing. Failures:
// "no `data` field: a QUILLBEAM_AI_SECURITY_CONTEXT artifact must be wrapped
// in the Quillbeam evidence envelope {quillbeam.material.evidence.id,
// schema, data}", "evidence id is %q, want %q", "schema is %q, want %q".
base::Status ValidateEnvelope(std::string_view id, std::string_view schema,
                              jsonschema::Instance data);

const Shape& DataShape();

// Reads the summary of a payload that passed CheckShape.
Summary Summarize(jsonschema::Instance data);

}  // namespace qb::materials::ai::securitycontext
