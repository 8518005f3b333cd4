// Splitting a YAML file of platform resource documents: the stream decoded
// one document at a time and each encoded again on its own, with the
// document's "kind" and "metadata.name". Aliases are kept as aliases, but
// what they would expand to is counted against a budget tied to the file's
// size (the materials' document reader's), so an alias bomb is refused;
// nesting is capped too.
//
//   auto docs = TRY(SplitYAMLDocuments(bytes));   // empty documents dropped
//   for (const auto& d : docs) send(d.raw_data);
#pragma once

#include <string_view>
#include <vector>

#include "admin/apply.h"
#include "base/error.h"

namespace qb::platform {

// Failures: "decoding YAML document: %w", "marshalling YAML node: %w",
// "extracting document kind: %w".
base::Result<std::vector<admin::YAMLDoc>> SplitYAMLDocuments(std::string_view data);

}  // namespace qb::platform
