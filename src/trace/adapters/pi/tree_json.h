// Reading Pi's JSON with every number kept as written: usage counts are
// checked as exact numbers (12, 12.0 and 1.2e1 are twelve; 12.5, -1 and
// 1e19 are no count), never through floating point.
//
//   const base::JsonTree* v = pi::Get(obj, "usage");   // keys fold ASCII case
//   std::optional<int64_t> n = pi::WholeNumber(v);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_tree.h"

namespace qb::trace::adapters::pi {

// The member for `key`: the exact key, else one equal under ASCII case
// folding; nullptr without one.
const base::JsonTree* Get(const base::JsonObject& obj, std::string_view key);
const base::JsonTree* Get(const base::JsonTree* obj, std::string_view key);

// The text of a string value; "" for anything else (null included).
std::string TextOf(const base::JsonTree* v);

bool IsNull(const base::JsonTree* v);

// A number whose exact value is a whole number in [0, 2^63-1]; nullopt for
// anything else (a negative zero is zero).
std::optional<int64_t> WholeNumber(const base::JsonTree* v);
std::optional<int64_t> WholeNumberText(std::string_view text);

// A number that converts to a finite double without range error.
std::optional<double> FiniteNumber(const base::JsonTree* v);

// An entry line as base::ParseJsonTree reads it (nullopt where that fails),
// with only what the evidence reads of it: of its "message" the role, model,
// provider, usage and each content item's type and name. A value that is
// not the object or list those are read from is kept as null; the message
// texts, most of a line, are read past.
std::optional<base::JsonTree> ParseMessageTree(std::string_view line);

}  // namespace qb::trace::adapters::pi
