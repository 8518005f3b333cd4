// Claude Code's transcripts: where a session's transcript and subagent
// files lie under ~/.claude/projects, and their reading into the session
// evidence (usage by model, estimated cost, tools, messages, subagents, the
// raw lines as streams).
//
//   auto dir = TRY(claudecode::TranscriptSourceDir(projects, path, id));
//   auto ev = TRY(claudecode::ParseTranscripts({.session_dir = raw, .session_id = id}));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "materials/ai/session.h"
#include "trace/agent/provider.h"

namespace qb::trace::adapters::claudecode {

inline constexpr size_t kMaxTranscriptLine = 10485760;  // 10 MiB
inline constexpr size_t kMaxWarnings = 50;

// HOME, else the password database's; empty when neither is known.
std::string HomeDir();
// <home>/.claude/projects; empty when the home folder is unknown.
std::string ClaudeProjectsDir();
// Path separators and "." become "-".
std::string EncodeCWDForClaudePath(std::string_view cwd);

// The session folder that holds <id>.jsonl, from a transcript path of the
// main transcript or of one of its subagents, checked to lie directly in
// the projects folder.
base::Result<std::filesystem::path> TranscriptSourceDir(const std::string& projects,
                                                        const std::string& transcript_path,
                                                        const std::string& session_id);
// With an ID the raw copy's path; without, the newest .jsonl in the folder.
base::Result<std::filesystem::path> FindJSONLPath(const std::filesystem::path& dir,
                                                  const std::string& session_id);

base::Result<materials::ai::session::Evidence> ParseTranscripts(const agent::ParseOpts& opts);

// Appends while fewer than 50 are held; the 51st becomes the suppression
// note and later ones are dropped.
void AddWarning(std::vector<std::string>& warnings, std::string w);

}  // namespace qb::trace::adapters::claudecode
