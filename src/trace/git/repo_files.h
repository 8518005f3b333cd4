// Answers that git keeps in plain files, read without starting git: the
// staged index as `ls-files --stage` lists it, the commit HEAD names and,
// for a commit just made, what `git log` prints of it.
// A shell-call hook asks both of every checkout before and after each
// command, and a git process costs more than the rest of the hook. Only the
// plain forms are read; anything that could make git answer otherwise (an
// environment or setting that moves the repository, the index or the refs,
// a split or sparse index, another object or ref format, replacement refs,
// a ref or object not found where it should be) gives none, and the caller
// asks git as before.
//
//   if (auto snap = ReadStagedIndex(root)) return *snap; else run git ls-files
//   if (auto head = ReadHeadCommit(root)) ... (*head empty: no commit yet)
//   if (auto log = ReadHeadCommitLog(root)) ParseHeadRecord(*log); else run git log
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "trace/git/index_names.h"

namespace qb::trace::git {

// The git folder of the work tree whose top is `root`: its ".git" folder,
// or the folder a ".git" file names. None when neither is there.
std::optional<std::filesystem::path> PlainGitDir(const std::filesystem::path& root);

// The stage-0 entries of the kinds asked for of the index of the work tree
// whose top is `root`, path → blob id in lower-case hex: what `git ls-files
// --stage` run in `root` lists of them.
std::optional<std::map<std::string, std::string>> ReadStagedIndex(
    const std::string& root, StagedKinds kinds = StagedKinds::kFiles);
// The same as one sorted list (see ParseStagedIndexListing).
std::optional<StagedListing> ReadStagedIndexListing(const std::string& root,
                                                    StagedKinds kinds = StagedKinds::kFiles);

// The id of the commit HEAD names in the work tree whose top is `root`, or
// the empty text when HEAD's branch has no commit yet (where `git log -1
// HEAD` fails).
std::optional<std::string> ReadHeadCommit(const std::string& root);

// What `git log -1 --format=%H%n%P%n%B HEAD` run in `root` prints, read
// from HEAD's loose object: a commit hook runs right after git wrote one,
// and starting git for its three fields cost the post-commit hook a third
// of its time. None, and git is asked, when the object is packed or git
// could print otherwise: a signed commit or merged tag (a setting may show
// their signatures), an encoding header or setting, or an included settings
// file (the message could be re-encoded), grafts or a shallow history (the
// parents could differ), or anything ReadHeadCommit leaves to git but the
// index's variable, which git sets for every commit hook.
std::optional<std::string> ReadHeadCommitLog(const std::string& root);

// The readers of the files above, exposed for the tests and the fuzz target.
struct RefFile {
  std::string id;      // 40 lower-case hex digits, or empty for a symbolic ref
  std::string target;  // the ref a symbolic ref names
};
// A loose ref or HEAD: an id or "ref: <name>", a line end at most.
std::optional<RefFile> ParseRefFile(std::string_view text);
// The id `name` has in a packed-refs file: empty when the file does not
// hold it, none when the file is not of the plain form.
std::optional<std::string> FindPackedRef(std::string_view text, std::string_view name);
// Whether a version-2 pack index names the 20-byte object id; none when the
// bytes are not such an index.
std::optional<bool> PackIndexHolds(std::string_view bytes, std::string_view raw_id);
// Whether a repository's configuration text leaves the repository plain:
// no other object or ref format or extension, no work tree set elsewhere,
// not bare, no included files.
bool PlainConfig(std::string_view text);
// A loose object file's zlib stream inflated, at most `limit` bytes; none
// when it is not one whole stream or inflates to more.
std::optional<std::string> InflateLooseObject(std::string_view file, size_t limit);
// The log text above of commit `id` from its inflated object ("commit
// <size>", NUL, then the commit); none when git could print otherwise.
std::optional<std::string> CommitLogText(std::string_view id, std::string_view object);

}  // namespace qb::trace::git
