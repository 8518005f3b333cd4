// The scripts a loaded policy runs for one material kind: embedded text, a
// path confined to the policy file's folder, or an https URL; Rego or a
// (possibly Base64-encoded) WebAssembly module.
//
//   auto scripts = TRY(LoadPolicyScriptsFromSpec(policy, kind, PolicyLocation(ref), &client));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "policies/engine/engine.h"
#include "policies/verifier/loaders.h"
#include "workflowcontract/v1/crafting_schema.pb.h"

namespace qb::policies {

using MaterialKind = workflowcontract::v1::CraftingSchema_Material_MaterialType;

// `document` is the policy document's text when known: an embedded script's
// errors then also name the document's rows.
base::Result<std::vector<engine::Policy>> LoadPolicyScriptsFromSpec(
    const workflowcontract::v1::Policy& policy, MaterialKind kind, const std::string& location,
    const HttpClient* client, std::string_view document = {});

// The row of `document` that holds the first line of `text`, an embedded
// script written there as a block of lines (as YAML's `|` writes it); 0
// when the document holds no such block.
int DocumentRowOf(std::string_view document, std::string_view text);

// The reference without digest for "file" and "https" references; empty
// for every other one.
std::string PolicyLocation(const std::string& ref);

// The resolved location of a script reference relative to the policy's.
base::Result<std::string> ResolveScriptLocation(const std::string& ref,
                                                const std::string& location);

// `rel` inside `dir`, symbolic links resolved; refused when it leaves `dir`.
base::Result<std::string> ConfineToDir(const std::string& dir, const std::string& rel);

std::string DecodeIfBase64Wasm(std::string script);

}  // namespace qb::policies
