// The reader of contract, policy and policy-group documents: JSON or YAML
// text into the schema messages, with the declarative rules applied on
// request, format guessing, and YAML-to-JSON conversion by file extension.
// The retired CUE format is refused with one shared failure.
//
//   workflowcontract::v1::CraftingSchemaV2 contract;
//   if (auto st = qb::api::FromRaw(body, qb::api::kRawFormatYAML, &contract, true); !st) ...
//   auto fmt = qb::api::IdentifyFormat(body);            // "json" or "yaml"
//   auto json = qb::api::LoadJSONBytes(bytes, ".yml");   // for callers decoding JSON themselves
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace qb::api {

inline constexpr std::string_view kRawFormatJSON = "json";
inline constexpr std::string_view kRawFormatYAML = "yaml";
inline constexpr std::string_view kRawFormatCUE = "cue";

// "json", "yaml", "cue".
std::vector<std::string> RawFormatValues();

// "CUE contract format is no longer supported; use JSON or YAML", returned
// unwrapped (compare with base::Is).
const base::Error& ErrCUENotSupported();

// Documents larger than this are refused before parsing.
inline constexpr size_t kMaxDocumentBytes = 16 << 20;

// Decodes `raw` in `format` into `out`; with `validate` the rules are
// applied too. Failures: "error unmarshalling raw message: <cause>",
// "error validating raw message: <cause>", "unsupported format: <format>".
base::Status FromRaw(std::string_view raw, std::string_view format, google::protobuf::Message* out,
                     bool validate);

// "json" when `raw` is one JSON value, else "yaml" when it parses as YAML,
// else the failure "format not found".
base::Result<std::string> IdentifyFormat(std::string_view raw);

// JSON bytes by file extension: ".json" unchanged, ".yaml"/".yml" converted
// (YAML 1.1 scalar typing), ".cue" refused, anything else "unsupported file format".
base::Result<std::string> LoadJSONBytes(std::string_view raw, std::string_view extension);

}  // namespace qb::api
