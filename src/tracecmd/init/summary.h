// What `trace init` prints on standard output once a repository is set up:
// the summary of either mode, the notice of a switch back from local mode,
// and the next steps with the files to commit.
//
//   init::WriteTraceInitSummary(std::cout, "acme", "app", "ai-coding-session", {"claude-code"});
//   init::WriteTraceNextSteps(std::cout, {".quillbeam.yml", ".claude/settings.json"},
//   {"claude-code"});
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qb::tracecmd::init {

inline constexpr const char* kAISessionsDocsURL = "https://docs.quillbeam.dev/ai-sessions";

// The organisation line is left out when `organization` is empty.
void WriteTraceInitSummary(std::ostream& out, const std::string& organization,
                           const std::string& project, const std::string& workflow,
                           const std::vector<std::string>& harnesses);
void WriteTraceInitLocalSummary(std::ostream& out, const std::string& sessions_dir,
                                const std::vector<std::string>& harnesses);
void WriteTraceSwitchNotice(std::ostream& out, const std::string& settings_file);
void WriteTraceNextSteps(std::ostream& out, const std::vector<std::string>& files,
                         const std::vector<std::string>& harnesses);
void WriteTraceLocalNextSteps(std::ostream& out, const std::vector<std::string>& files,
                              const std::vector<std::string>& harnesses);

// "", "a", "a or b", "a, b or c".
std::string JoinWithOr(const std::vector<std::string>& items);

}  // namespace qb::tracecmd::init
