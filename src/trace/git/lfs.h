// Files that git-lfs keeps: git commits such a file as a pointer to its
// content (three lines naming its digest and size), so the pointer's lines
// are what the history holds of it. An assistant's edit of such a file is
// recorded as an edit of its pointer.
//
//   git::LfsFiles lfs(root);
//   std::string committed = lfs.AsCommitted("assets/model.bin", content);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qb::trace::git {

// The pointer git-lfs commits for `content`: the content itself when it
// is a pointer already, and nothing for no content.
std::string LfsPointer(std::string_view content);

class LfsFiles {
 public:
  explicit LfsFiles(std::string root) : root_(std::move(root)) {}

  // Whether git gives the path (relative to the root, "/" separated) the
  // "lfs" filter and the repository has that filter configured. git runs
  // only where an attributes file on the path's way names the filter.
  bool Tracked(const std::string& path);
  // The content as git commits it: the pointer for a tracked path.
  std::string AsCommitted(const std::string& path, std::string content);

 private:
  bool Configured();
  std::string root_;
  std::optional<bool> configured_;
  std::map<std::string, bool> known_;
};

}  // namespace qb::trace::git
