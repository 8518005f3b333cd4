// The git commit hooks that tie commits to the sessions that wrote their
// lines: commit-msg appends the trailer naming the sessions that own the
// staged changes, post-commit writes the commit's record and settles the
// lines it took up, post-rewrite carries sessions over to rewritten commits.
// None ever stops git: failures are logged and success returned.
//
//   (void)HandleCommitMsgHook(ctx, ".git/COMMIT_EDITMSG", log);
//   (void)HandlePostCommitHook(ctx, log);
//   (void)HandlePostRewriteHook(log);   // reads git's list from std::cin
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/log.h"
#include "trace/git/client.h"
#include "trace/state/ledger.h"
#include "trace/state/store.h"

namespace qb::tracecmd::hooks {

base::Status HandleCommitMsgHook(const base::Context& ctx,
                                 const std::filesystem::path& message_file,
                                 const base::Logger& log);
base::Status HandlePostCommitHook(const base::Context& ctx, const base::Logger& log);
base::Status HandlePostRewriteHook(const base::Logger& log, std::istream& in = std::cin);

// git's scissors line: with `commit -v` everything from it on is cut.
inline constexpr std::string_view kScissorsLine =
    "# ------------------------ >8 ------------------------";
// Where the committing git's arguments say nothing, a commit dated within
// this of now is taken as new (see IsAmendOfHead).
inline constexpr std::chrono::seconds kAmendAge{2};

// Whether the commit being made amends HEAD, from GIT_AUTHOR_DATE and the
// arguments of the git that runs the hook.
bool IsAmendOfHead(trace::git::Client& client, const std::filesystem::path& root,
                   base::TimePoint now);

// Whether git's argument vector asks `commit` to amend ("--amend" or a
// prefix of it that git takes for it, before any "--").
bool ArgsAmend(const std::vector<std::string>& argv);
// What the git that runs the hook was asked to do: amend, make a new
// commit (`git commit` without --amend and outside a rebase), or neither
// that can be told (another command, an alias, no /proc).
enum class GitCommit { kUnknown, kAmend, kNew };
// From the git process's arguments and GIT_REFLOG_ACTION as exported to
// the hook.
GitCommit ClassifyGitArgs(const std::vector<std::string>& argv, std::string_view reflog_action);
// The first git among this process's ancestors, read from /proc.
GitCommit CommittingGit();

// What a commit holds of a session's pending file: none of its open lines,
// nothing to tell by (it has no open lines there), or some of them.
enum class Holding { kNone, kUntold, kLines };
using HoldsLines =
    std::function<Holding(const trace::state::AILineAttribution& ledger, const std::string& path)>;

// The sessions of a commit of `files`, sorted and distinct: every session
// some of whose open lines the commit holds in a file (holds(ledger, path)
// gives kLines), and for a file that holds none, its owner among the
// sessions with nothing to tell (the latest pending edit; on a tie the
// smaller session ID). Without `holds` every pending file tells nothing.
std::vector<std::string> MatchSessionsToFiles(
    const std::vector<trace::state::AILineAttribution>& ledgers,
    const std::vector<std::string>& files, const HoldsLines& holds = {});

// What a change that adds `added` and removes `removed` (line fingerprints)
// holds of the session's open lines of the file; blank lines alone tell
// nothing.
Holding HoldsOpenLines(const trace::state::OpenLines* open, const std::vector<std::string>& added,
                       const std::vector<std::string>& removed);

// Whether the message already names the trailer key, other than on a line
// indented before it (git quotes the squashed commits' messages so).
bool NamesTrailerKey(std::string_view message);

// The message with the trailer, or none when it is to stay as it is (it
// already names sessions, or no ID can be written).
std::optional<std::string> WithTrailer(std::string_view message,
                                       const std::vector<std::string>& ids,
                                       const base::Logger& log = base::Logger());
base::Status AppendTrailer(const std::filesystem::path& message_file,
                           const std::vector<std::string>& ids,
                           const base::Logger& log = base::Logger());

std::vector<std::string> MergeSessionIDs(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b);

// old SHA → new SHA pairs of git's rewrite list (lines of up to 64 KiB).
struct Rewrite {
  std::string old_sha, new_sha;
};
base::Result<std::vector<Rewrite>> ReadRewriteList(std::istream& in);

base::Status SettleCommittedLines(trace::git::Client& client, const trace::state::Store& store,
                                  const std::filesystem::path& root, const std::string& sha,
                                  const std::vector<std::string>& session_ids);

}  // namespace qb::tracecmd::hooks
