// Owning handles of libgit2 objects and its errors as ours, for the
// built-in client and the work-tree snapshot.
//
//   auto repo = TRY(OpenRepo(dir));  // "open repo: ..." on failure
//   git_commit* c = nullptr; if (git_commit_lookup(&c, repo.get(), &oid) < 0) ...
#pragma once

#include <git2.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace qb::trace::git {

template <class T, void (*Free)(T*)>
struct GitDeleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using RepoPtr = std::unique_ptr<git_repository, GitDeleter<git_repository, git_repository_free>>;
using CommitPtr = std::unique_ptr<git_commit, GitDeleter<git_commit, git_commit_free>>;
using TreePtr = std::unique_ptr<git_tree, GitDeleter<git_tree, git_tree_free>>;
using DiffPtr = std::unique_ptr<git_diff, GitDeleter<git_diff, git_diff_free>>;
using PatchPtr = std::unique_ptr<git_patch, GitDeleter<git_patch, git_patch_free>>;
using RefPtr = std::unique_ptr<git_reference, GitDeleter<git_reference, git_reference_free>>;
using BlobPtr = std::unique_ptr<git_blob, GitDeleter<git_blob, git_blob_free>>;
using IndexPtr = std::unique_ptr<git_index, GitDeleter<git_index, git_index_free>>;
using ObjectPtr = std::unique_ptr<git_object, GitDeleter<git_object, git_object_free>>;
using EntryPtr = std::unique_ptr<git_tree_entry, GitDeleter<git_tree_entry, git_tree_entry_free>>;

// The library's last error for a failed call.
base::Error LibError(int rc);
// Opens the repository holding `dir`, searching its parents. Repositories
// in the SHA-256 object format are refused here by the library, cleanly.
base::Result<RepoPtr> OpenRepository(const std::string& dir);
// A full hex object name of the repository's format, or none.
bool ParseOID(const std::string& hex, git_oid& out);
std::string OIDHex(const git_oid& oid);

}  // namespace qb::trace::git
