// Pi's session file: a v3 header line, then entries that form a tree by
// their parent identifiers. Parsing checks the structure strictly (every
// failure names its line), rejects cycles without recursion, and keeps the
// last branch: from the last entry up to its root.
//
//   pi::ParsedSession s = TRY(pi::ParseJSONL(bytes, id));
//   for (const pi::Entry* e : s.selected) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gotext.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::pi {

struct Header {
  std::string id, timestamp, cwd;
};

struct Entry {
  std::string type, id, parent_id, timestamp, custom_type;
  bool has_parent = false;
  std::string_view raw;  // the trimmed line, inside the parsed data
  int64_t line = 0;
};

struct ParsedSession {
  Header header;
  base::TimePoint started_at;
  std::vector<Entry> entries;          // file order
  std::vector<const Entry*> selected;  // the last branch, root first
  int64_t truncated_line = 0;          // an unfinished last line skipped
};

// `data` must outlive the result. An empty `expected` accepts any id.
base::Result<ParsedSession> ParseJSONL(std::string_view data, std::string_view expected);

// The skill uses on the selected branch, of entries after line `after`.
std::vector<agent::SkillUse> SelectedSkills(const ParsedSession& s, int64_t after);

// A session identifier that is one path element.
bool ValidSessionID(std::string_view id);

// Whether the text's first non-blank line is a v3 header of `session_id`.
bool HeaderOf(std::string_view first_line, std::string_view session_id);

}  // namespace qb::trace::adapters::pi
