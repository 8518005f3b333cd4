// The JSON document a policy sees for one material: its content (redacted
// copy, inline bytes or the local file), attestations unwrapped, arrays
// wrapped as "elements", plus the material's descriptor under
// "quillbeam_metadata". Numbers keep their exact text.
//
//   std::string input = TRY(GetEvaluableContent(material, "./sbom.json", ""));
#pragma once

#include <string>
#include <string_view>

#include "api/crafting_state.h"
#include "base/error.h"
#include "policies/engine/engine.h"
#include "rego/value.h"

namespace qb::policies {

inline constexpr std::string_view kMetadataKey = "quillbeam_metadata";
inline constexpr std::string_view kRedactedAnnotation = "quillbeam.material.redacted";

base::Result<std::string> GetEvaluableContent(const api::CraftedMaterial& material,
                                              const std::string& path, std::string_view sanitized);

// The same document read straight into a Rego value (no text in between),
// for the Rego engine; fails as GetEvaluableContent does. `document` is the
// content as its crafter already parsed it (materials::CraftResult), taken
// instead of reading and parsing the content when there is no `sanitized`.
// An inline artifact's bytes are base64-encoded from the material when a
// policy first reads them, so the material must outlive the value.
base::Result<rego::Value> GetEvaluableValue(const api::CraftedMaterial& material,
                                            const std::string& path, std::string_view sanitized,
                                            const rego::Value& document = {});

// The input every policy of the material runs on: the value, and the text
// made from the material again only if a WebAssembly policy asks for it.
// The arguments must outlive the input.
base::Result<engine::Input> MaterialInput(const api::CraftedMaterial& material,
                                          const std::string& path, std::string_view sanitized,
                                          const rego::Value& document = {});

// The content for the material's kind as JSON: tool reports that are not
// JSON (or not in the form policies read) go through their readers, JUnit
// from the local path; every other kind passes through unchanged.
base::Result<std::string> IngestMaterialToJSON(const api::CraftedMaterial& material,
                                               std::string content, const std::string& path);

}  // namespace qb::policies
