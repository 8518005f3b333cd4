// What one push covers. git runs the pre-push hook with the remote's name
// and address as arguments and one line per pushed ref on standard input
// ("<local ref> <local sha> <remote ref> <remote sha>"); the commits to
// attest are those of the pushed refs, not those of whatever branch is
// checked out. A run by hand has no ref lines and covers the current branch.
//
//   std::vector<PushedRef> refs = ReadPushedRefs(std::cin);
//   PushScope scope = ScopeOfPushedRefs(refs);   // tips, ends, remote rule
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "trace/git/client.h"

namespace qb::tracecmd::push {

struct PushedRef {
  std::string local_ref, local_sha, remote_ref, remote_sha;
};

// The ref lines, read to the end so that git never blocks on a full pipe.
// A line that is not four fields with object names in the second and
// fourth is skipped, and so is a line past 64 KiB (no ref line is that
// long) without being kept.
std::vector<PushedRef> ReadPushedRefs(std::istream& in);

// Whether an object name is git's null name (all zeros): a ref the remote
// lacks, or one the push deletes.
bool IsNullObjectName(const std::string& sha);

struct PushScope {
  // The commits of the pushed refs; none: the current branch beyond its
  // base.
  std::optional<trace::git::CommitRange> refs;
  // A handled commit whose earlier push the remote may have refused is
  // checked against what the remote holds: gathered again when the remote's
  // copy of a ref that push sent lacks it.
  bool remote_confirms = false;
  // The remote's address as git gives it to the hook; empty for a run by
  // hand.
  std::string remote;
  // The ref lines, deleted refs left out.
  std::vector<PushedRef> pushed;
};

// Each pushed ref's local commit beyond the base branch; a deleted ref adds
// nothing.
PushScope ScopeOfPushedRefs(const std::vector<PushedRef>& refs, const std::string& remote = "");

// The scope of a pre-push run: the ref lines when git runs it (it passes
// the remote's name and address), else the current branch; standard input
// is read to its end either way. Empty input from git means git refused
// every ref itself: nothing is pushed.
PushScope ReadPushScope(std::istream& in, bool run_by_git, const std::string& remote = "");

// The scope with every object name of its ref lines and tips peeled to the
// commit it names (a pushed annotated tag's, say); a name that is no commit
// of the repository is dropped from the tips and emptied in the ref lines.
PushScope PeelPushScope(const std::string& root, PushScope scope);

// How a handled commit names a ref a push sent it with: the remote's
// address goes in as a digest, since an address may carry a password.
std::string PushTargetName(const std::string& remote, const std::string& remote_ref);

// Whether the `git push` that runs this hook only shows what it would do
// (--dry-run, -n): git runs pre-push for it too. Found in the arguments
// of the nearest ancestor process that is git's push; false when none is
// found.
bool GitPushIsDryRun();

// The same question for one argument vector of git ("git", options,
// "push", its arguments).
bool PushArgsAreDryRun(const std::vector<std::string>& argv);

}  // namespace qb::tracecmd::push
