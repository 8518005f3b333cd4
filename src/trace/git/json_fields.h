// Reading and writing the trace core's JSON records: compact or indented
// text with HTML-sensitive characters escaped and invalid UTF-8 replaced, and
// typed member reads that follow the records' rules (a missing or null
// member leaves the zero value, a member of another type is an error).
//
//   auto j = TRY(ParseObject(text));
//   TRY(ReadMember(j, "size", rec.size));
//   std::string out = DumpJSON(j, /*indent=*/-1);
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qb::trace::git {

// -1 gives compact text, 2 two-space indentation without a final newline.
std::string DumpJSON(const base::Json& value, int indent);

// Appends a member to a JSON object whose keys arrive new and in order (from
// a sorted table): the insertion-ordered object's own insert looks every key
// up among all before it, which made a 10,000-file table quadratic.
inline void AppendMember(base::Json& object, std::string key, base::Json value) {
  object.get_ref<base::Json::object_t&>().push_back({std::move(key), std::move(value)});
}

// Appends `text` as DumpJSON writes a string: printable ASCII as it is, any
// other text through the JSON writer. Big tables (a work tree's hashes) are
// written this way without building a tree of them.
void AppendJSONString(std::string& out, std::string_view text);

// Parses text that must be one JSON value; nesting is bounded.
base::Result<nlohmann::json> ParseJSONValue(std::string_view text);

base::Status ReadMember(const nlohmann::json& obj, std::string_view key, std::string& out);
base::Status ReadMember(const nlohmann::json& obj, std::string_view key, int64_t& out);
base::Status ReadMember(const nlohmann::json& obj, std::string_view key, uint64_t& out);
base::Status ReadMember(const nlohmann::json& obj, std::string_view key, bool& out);
base::Status ReadMember(const nlohmann::json& obj, std::string_view key,
                        std::vector<std::string>& out);

// A JSON value that must be an object (null gives an empty one).
base::Status RequireObject(const nlohmann::json& v, std::string_view what);
// Reads a whole value (not a member) of the given kind.
base::Status ReadValue(const nlohmann::json& v, std::string& out);
base::Status ReadValue(const nlohmann::json& v, std::vector<std::string>& out);

}  // namespace qb::trace::git
