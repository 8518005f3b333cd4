#include "trace/git/lfs.h"

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/hash.h"
#include "trace/git/run.h"

namespace qb::trace::git {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPointerVersion = "version https://git-lfs.github.com/spec/v1\n";
// git-lfs takes content this short that starts as a pointer for one.
constexpr size_t kMaxPointerSize = 1024;
constexpr std::string_view kFilter = "filter=lfs";

bool NamesFilter(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  auto text = base::ReadFile(file);
  return text && text->find(kFilter) != std::string::npos;
}

fs::path UserAttributes() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    return fs::path(xdg) / "git/attributes";
  if (const char* home = std::getenv("HOME"); home && *home)
    return fs::path(home) / ".config/git/attributes";
  return {};
}

}  // namespace

std::string LfsPointer(std::string_view content) {
  if (content.empty()) return "";
  if (content.size() < kMaxPointerSize && content.starts_with(kPointerVersion))
    return std::string(content);
  base::Sha256 h;
  h.Update(content);
  std::string out(kPointerVersion);
  out += "oid sha256:" + h.HexDigest() + "\n";
  out += "size " + std::to_string(content.size()) + "\n";
  return out;
}

bool LfsFiles::Configured() {
  if (!configured_) {
    // Without git-lfs's filter set up, git commits the content as it is.
    auto out = GitRawOutput(root_, {"config", "--get-regexp", "^filter\\.lfs\\.(clean|process)$"});
    configured_ = out && !out->empty();
  }
  return *configured_;
}

bool LfsFiles::Tracked(const std::string& path) {
  if (path.empty()) return false;
  if (auto it = known_.find(path); it != known_.end()) return it->second;
  // The attributes files that may give the path its filter: each folder's
  // on the way to it, the repository's own and the user's (where git looks
  // for it unless core.attributesFile says otherwise).
  const fs::path root(root_);
  bool named = NamesFilter(root / ".git/info/attributes") || !fs::is_directory(root / ".git") ||
               NamesFilter(UserAttributes());
  fs::path dir;
  for (const fs::path& part : fs::path(path).parent_path()) {
    if (named) break;
    named = NamesFilter(root / dir / ".gitattributes");
    dir /= part;
  }
  if (!named) named = NamesFilter(root / dir / ".gitattributes");
  bool tracked = false;
  if (named && Configured()) {
    // "<path> NUL filter NUL <value> NUL"
    auto out = GitRawOutput(root_, {"check-attr", "-z", "filter", "--", path});
    tracked = out && out->ends_with(std::string_view("\0lfs\0", 5));
  }
  known_.emplace(path, tracked);
  return tracked;
}

std::string LfsFiles::AsCommitted(const std::string& path, std::string content) {
  if (!Tracked(path)) return content;
  return LfsPointer(content);
}

}  // namespace qb::trace::git
