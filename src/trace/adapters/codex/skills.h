// Codex skill detection, for the adapter's skill tracking and its tests.
//
//   auto scan = TRY(codex::ScanCodexSkills(rollout, id, offset, /*incremental=*/true));
//   for (const agent::SkillUse& u : scan.uses) ...   // scan.offset: next start
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::codex {

struct SkillScan {
  std::vector<agent::SkillUse> uses;  // SortedSkillUses order
  int64_t offset = 0;                 // bytes of the lines read
};

// Uses from lines that end after `offset`; incremental scans leave a last
// line without its newline unread.
base::Result<SkillScan> ScanCodexSkills(const std::filesystem::path& path,
                                        const std::string& session_id, int64_t offset,
                                        bool incremental);

// The "SKILL.md" paths a command reads: `cat` operands (in the command and
// in its JSON string literals), else bare paths; resolved, sorted, unique.
std::vector<std::string> SkillReadPaths(std::string_view command, std::string_view folder);
// "~/" from the home folder, absolute paths cleaned, relative ones joined
// to an absolute folder; "" otherwise.
std::string ResolveSkillPath(std::string_view path, std::string_view folder);
std::string SkillTag(std::string_view text, std::string_view tag);
// The front matter's "name"; "" without one.
std::string SkillDefinitionName(std::string_view text);

}  // namespace qb::trace::adapters::codex
