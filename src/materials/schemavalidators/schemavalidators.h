// Validation of structured documents against the schemas compiled into the
// executable: CycloneDX, CSAF, runner context, the AI documents, OpenSSF
// Scorecard, OpenAPI and AsyncAPI. Each family is compiled on its first use,
// once per process; validation never fetches anything.
//
//   auto doc = TRY(jsonschema::Document::Parse(text));
//   TRY(schemavalidators::ValidateCycloneDX(doc->Root(), ""));   // "" = "1.6"
//
// A schema failure carries `jsonschema::ValidationError`; a tree holding a
// value that is not JSON fails with "invalid JSON payload". The families
// tried version by version (CSAF, OpenAPI, AsyncAPI) join their failures:
// "N errors occurred:\n\t* <first>\n\t* <second>\n\n".
#pragma once

#include <string_view>

#include "base/error.h"
#include "jsonschema/instance.h"

namespace qb::materials::schemavalidators {

using CycloneDXVersion = std::string_view;          // "1.5", "1.6" (default), "1.7"
using RunnerContextVersion = std::string_view;      // "0.1"
using AIAgentConfigVersion = std::string_view;      // "0.1"
using AICodingSessionVersion = std::string_view;    // "0.1"
using AISecurityContextVersion = std::string_view;  // "0.1"
using ScorecardVersion = std::string_view;          // "v2"

base::Status ValidateCycloneDX(jsonschema::Instance doc, CycloneDXVersion version);
// Compiles the CycloneDX schemas now if no thread has yet, so that a caller
// can have them ready (beside a big bill's parse, say) before it validates.
void PrepareCycloneDX();
base::Status ValidateCSAF(jsonschema::Instance doc);
base::Status ValidateQuillbeamRunnerContext(jsonschema::Instance doc, RunnerContextVersion version);
base::Status ValidateAIAgentConfig(jsonschema::Instance doc, AIAgentConfigVersion version);
base::Status ValidateAICodingSession(jsonschema::Instance doc, AICodingSessionVersion version);
base::Status ValidateSecurityContext(jsonschema::Instance doc, AISecurityContextVersion version);
base::Status ValidateOSSFScorecard(jsonschema::Instance doc, ScorecardVersion version);
base::Status ValidateOpenAPI(jsonschema::Instance doc);
base::Status ValidateAsyncAPI(jsonschema::Instance doc);

// How many times a family has been compiled in this process ("cyclonedx",
// "csaf", "runner-context", "ai-agent-config", "ai-coding-session",
// "ai-security-context", "scorecard", "openapi", "asyncapi"): 0 or 1.
int CompileCount(std::string_view family);

}  // namespace qb::materials::schemavalidators
