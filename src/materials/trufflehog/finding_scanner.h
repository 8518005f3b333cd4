// Reading TruffleHog findings straight from the report's text, one pass and
// no JSON tree per finding: the common case of trufflehog::Parse, which
// falls back to the tree reader wherever this one is unsure. Both read the
// same findings.
//
//   if (auto findings = ScanFindings(bytes)) return std::move(*findings);
//   return ParseWithTrees(bytes);
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "materials/trufflehog/trufflehog.h"

namespace qb::materials::trufflehog {

// Nothing when the report needs the tree reader: any fault (which the tree
// reader then reports), or a form this reader leaves to it — a member of
// Finding given twice in any case, a number with an exponent, a float or
// "-0" under SourceMetadata.Data, an object there with a repeated key.
std::optional<std::vector<Finding>> ScanFindings(std::string_view bytes);

// The findings read through one JSON tree per finding (or one for the
// array): the reader of reports the scanner leaves, and the one that
// reports their faults.
base::Result<std::vector<Finding>> ParseWithTrees(std::string_view bytes);

}  // namespace qb::materials::trufflehog
