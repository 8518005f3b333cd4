// How the trace core runs the git executable: in the repository folder, with
// the caller's environment, with our own settings over the user's where they
// would change what we parse, and with a time limit.
//
//   std::string branch = GitOutput(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
//   std::string raw = TRY(GitRawOutput(dir, {"diff-tree", "-r", "-z", sha}));
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qb::trace::git {

// A git child running longer than this is killed and counts as failed: a
// hook must never hang the user's command.
inline constexpr std::chrono::seconds kGitTimeout{120};

struct GitRunOptions {
  std::optional<std::string> stdin_text;
  bool keep_stderr = false;  // put git's standard error into the failure text
};

// The failure of a git child killed at the time limit (found by base::Is
// through any wrapping): a caller that would run git again on a failure
// does not after this one, so the limit bounds the operation.
const base::Error& ErrGitTimedOut();

// Standard output as bytes, or the failure (the exit status, the time
// limit, or why git did not start).
base::Result<std::string> GitRawOutput(const std::string& dir, const std::vector<std::string>& args,
                                       const GitRunOptions& opts = {});
// Standard output trimmed; empty on any failure.
std::string GitOutput(const std::string& dir, const std::vector<std::string>& args);

// The argument vector that goes before an operation's own: settings of the
// user's that would change git's output are overridden.
const std::vector<std::string>& GitSettingOverrides();
// The environment for git run in `dir` (see run.cpp for what changes).
std::vector<std::string> GitEnvironment(const std::string& dir);

// A revision that may reach git's argument vector: a hex object name or
// "HEAD", optionally followed by "^". Anything else (an option, a range, a
// reflog expression) is refused before git sees it.
bool ValidRevision(std::string_view rev);
base::Status CheckRevision(std::string_view rev);

std::string TrimSpace(std::string_view s);
std::string_view TrimSpaceView(std::string_view s);
std::vector<std::string> SplitFields(std::string_view s);  // at runs of white space
std::vector<std::string> SplitLines(std::string_view s);   // at "\n", like strings.Split

}  // namespace qb::trace::git
