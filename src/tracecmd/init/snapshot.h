// The state of one file before `trace init` touched it, so that a failed
// set-up can put the repository back: the content and permission bits of a
// file that existed, or, for one that did not, the nearest folder that did,
// so that the folders the installation created go with the file.
//
//   init::FileSnapshot snap = TRY(init::SnapshotFile(root / ".claude" / "settings.json"));
//   if (!installed) (void)snap.Restore();
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/error.h"

namespace qb::tracecmd::init {

struct FileSnapshot {
  std::filesystem::path path;
  std::string content;
  mode_t mode = 0;  // the nine permission bits
  bool existed = false;
  std::filesystem::path existing_ancestor;

  // Writes the saved content back, or removes the file and then each
  // parent folder while it is empty, up to the existing ancestor.
  base::Status Restore() const;
};

base::Result<FileSnapshot> SnapshotFile(const std::filesystem::path& path);

// `folder` or the nearest of its parents that exists; the top of the file
// system as it is. An existing entry that is no folder fails with
// "%s is not a directory".
base::Result<std::filesystem::path> ClosestExistingDir(const std::filesystem::path& folder);

}  // namespace qb::tracecmd::init
