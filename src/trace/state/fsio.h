// The file operations of the trace store. Hooks of several processes share
// the trace directory without locks, and its folder may be named by a
// settings file that comes with a clone, so every operation here refuses to
// follow a link at the last component, whole-file writes go through a
// temporary name and a rename, and ledger lines are appended with one
// write each.
//
//   std::string text = TRY(ReadNoFollow(path));   // IsNotExist(err) for a missing file
//   TRY(WriteAtomic(path, text));                  // readers see old or new, never half
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace qb::trace::state {

// The errno of a failed file operation, carried by its error.
struct OSError {
  int err = 0;
};
base::Error OSFailure(std::string_view op, const std::filesystem::path& path, int err);
// True when the error, however wrapped, is a missing file or folder.
bool IsNotExist(const base::Error& e);

base::Result<std::string> ReadNoFollow(const std::filesystem::path& path);
// The same bytes mapped instead of copied, for the big tables a hook reads
// whole (a copy of a few megabytes costs a fresh page per 4 KiB); the same
// errors as ReadNoFollow.
base::Result<base::MappedFile> MapNoFollow(const std::filesystem::path& path);

// Creates `base` / `sub` and the missing parents with `mode`; fails when
// an existing component of `sub` is a link or not a folder, so that a link
// planted in the trace directory cannot send writes elsewhere.
base::Status MakeDirs(const std::filesystem::path& base, const std::filesystem::path& sub,
                      mode_t mode);

// Writes `data` to ".<name>-<random>" beside `path` (created exclusively,
// 0600) and renames it over `path`; the temporary is removed on every way
// out. The target's folder must exist.
base::Status WriteAtomic(const std::filesystem::path& path, std::string_view data);
// The same with the bytes read from the descriptor `from` to its end, a
// block at a time, so a file of any size costs one buffer; `source` names
// it in a read error.
base::Status WriteAtomicFrom(const std::filesystem::path& path, int from,
                             const std::filesystem::path& source);

// The same for a file that is rebuilt when lost (the hash cache, a shell
// call's checkpoints): an existing file is replaced by exchanging the two
// names and removing the old content. A rename over a file makes ext4 start
// writing the new file's data out (its guard against empty files after a
// crash): 0.9 ms for an 840 KB checkpoint and 1.9 ms for a 1.7 MB cache on
// this machine, against 0.06 and 0.1 ms for the exchange and the unlink.
base::Status WriteAtomicUnflushed(const std::filesystem::path& path, std::string_view data);

// Whether `path` is already a file of ours, 0600 as WriteAtomic leaves it,
// that holds exactly `data`: a rewrite would change nothing a reader sees,
// and renaming over an existing file costs this file system a flush of the
// new one (a hook run again on the same commit, say).
bool HoldsExactly(const std::filesystem::path& path, std::string_view data);

// True for a name the atomic writer gives its temporaries of `target`
// (".<target>-<six or more characters>"); with an empty target, for any.
bool IsAtomicTemporary(std::string_view name, std::string_view target = {});

// Appends `line` in one write() to a file opened with O_APPEND (created
// 0600), so that concurrent writers never interleave inside a line.
base::Status AppendWhole(const std::filesystem::path& path, std::string_view line);

// Removes one file or link; a missing one is no error.
base::Status RemoveIfExists(const std::filesystem::path& path);

// Refuses `path`, below the work tree `root`, when a folder on its way
// there is a link that, resolved, leads out of `root`: a cloned repository
// can commit ".claude" or ".quillbeam/specs" as such a link, and what the
// trace writes or removes in the work tree must stay in it. Links that stay
// inside are followed; the last element is not looked at (a linked file is
// replaced, never written through). Fails with "%s is a link that leads out
// of the work tree %s" (the link, the root).
base::Status CheckFoldersInWorkTree(const std::filesystem::path& root,
                                    const std::filesystem::path& path);

// lstat: the entry's type without following a final link.
enum class EntryType { kMissing, kFile, kDir, kLink, kOther };
EntryType TypeOf(const std::filesystem::path& path);

}  // namespace qb::trace::state
