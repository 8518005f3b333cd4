#include "trace/git/reflog.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/files.h"
#include "frame/repository_config.h"
#include "trace/git/parse.h"
#include "trace/git/run.h"

namespace qb::trace::git {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxReflogLine = 1 << 20;

struct ReflogSource {
  bool reftable = false;
  fs::path file;  // the HEAD reflog of this work tree's own git folder
};

base::Result<ReflogSource> HeadReflog(const std::string& dir) {
  auto found = TRY(frame::FindGitDirAndRootFrom(fs::path(dir)));
  fs::path common = found.git_dir;
  std::ifstream in(found.git_dir / "commondir");
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::path c = TrimSpace(text);
    common = c.is_absolute() ? c : found.git_dir / c;
  }
  std::error_code ec;
  if (fs::is_directory(common / "reftable", ec)) return ReflogSource{true, {}};
  // A linked work tree keeps its own HEAD reflog in its own git folder.
  return ReflogSource{false, found.git_dir / "logs" / "HEAD"};
}

// Newest first.
base::Result<std::vector<GitReflogLine>> GitReflogLines(const std::string& dir, int n) {
  auto out = GitRawOutput(dir,
                          {"reflog", "show", "-n", std::to_string(n), "--date=unix",
                           "--format=%H%x09%gd%x09%gs", "HEAD", "--"},
                          {.keep_stderr = true});
  if (!out) {
    // With no commit yet HEAD has no reflog: nothing moved, nothing failed.
    if (!GitRawOutput(dir, {"rev-parse", "--verify", "-q", "HEAD"}))
      return std::vector<GitReflogLine>{};
    return base::Fail(base::Wrap("git reflog HEAD", out.error()));
  }
  std::vector<GitReflogLine> lines;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    lines.push_back(TRY(ParseGitReflogLine(line)));
  }
  return lines;
}

base::Result<std::vector<ReflogEntry>> GitHeadReflogSince(const std::string& dir,
                                                          const std::string& top) {
  for (int window = 16;; window *= 2) {
    auto lines = TRY(GitReflogLines(dir, window));
    size_t fresh = lines.size();
    bool found = false;
    if (!top.empty()) {
      for (size_t k = 0; k < lines.size(); ++k) {
        if (lines[k].text == top) {
          fresh = k;
          found = true;
          break;
        }
      }
    }
    if (!found) {
      if (static_cast<int>(lines.size()) == window && window < (1 << 30) / 2) continue;
      if (!top.empty()) return base::Fail(ErrReflogRewritten());
    }
    std::vector<ReflogEntry> entries;
    for (size_t i = fresh; i-- > 0;) {
      ReflogEntry e;
      e.new_sha = lines[i].sha;
      e.message = lines[i].subject;
      e.old_sha = i + 1 < lines.size() ? lines[i + 1].sha : std::string(lines[i].sha.size(), '0');
      entries.push_back(std::move(e));
    }
    return entries;
  }
}

}  // namespace

const base::Error& ErrReflogRewritten() {
  static const base::Error kErr = base::Error::New("HEAD reflog was rewritten");
  return kErr;
}

bool IsZeroOID(std::string_view id) {
  return !id.empty() && id.find_first_not_of('0') == std::string_view::npos;
}

base::Result<ReflogPos> HeadReflogPos(const std::string& dir) {
  auto src = TRY(HeadReflog(dir));
  if (src.reftable) {
    auto lines = TRY(GitReflogLines(dir, 1));
    if (lines.empty()) return ReflogPos{};
    return ReflogPos{.offset = 0, .top = lines[0].text};
  }
  struct stat st;
  if (::stat(src.file.c_str(), &st) != 0) {
    if (errno == ENOENT) return ReflogPos{};
    return base::Fail(base::Wrap("stat HEAD reflog", base::ErrnoError("stat", errno)));
  }
  return ReflogPos{.offset = static_cast<int64_t>(st.st_size), .top = ""};
}

base::Result<std::vector<ReflogEntry>> ParseReflogFile(std::string_view data) {
  std::vector<ReflogEntry> entries;
  while (!data.empty()) {
    size_t nl = data.find('\n');
    size_t len = nl == std::string_view::npos ? data.size() : nl + 1;
    if (len > kMaxReflogLine)
      return base::Fail(base::Wrap("read HEAD reflog", base::Error::New("token too long")));
    std::string_view line = data.substr(0, nl);
    data.remove_prefix(len);
    if (line.ends_with('\r')) line.remove_suffix(1);
    entries.push_back(TRY(ParseReflogLine(line)));
  }
  return entries;
}

base::Result<std::vector<ReflogEntry>> HeadReflogSince(const std::string& dir,
                                                       const ReflogPos& pos) {
  auto src = TRY(HeadReflog(dir));
  if (src.reftable) return GitHeadReflogSince(dir, pos.top);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(src.file.c_str(), "rb"), &std::fclose);
  if (!f) {
    if (errno == ENOENT) {
      if (pos.offset <= 0) return std::vector<ReflogEntry>{};
      return base::Fail(ErrReflogRewritten());
    }
    return base::Fail(base::Wrap("open HEAD reflog", base::ErrnoError("open", errno)));
  }
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0)
    return base::Fail(base::Wrap("stat HEAD reflog", base::ErrnoError("stat", errno)));
  if (st.st_size < pos.offset) return base::Fail(ErrReflogRewritten());
  if (pos.offset > 0 && fseeko(f.get(), pos.offset, SEEK_SET) != 0)
    return base::Fail(base::Wrap("seek HEAD reflog", base::ErrnoError("seek", errno)));
  std::string data;
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.append(buf, n);
  if (std::ferror(f.get()))
    return base::Fail(base::Wrap("read HEAD reflog", base::ErrnoError("read", errno)));
  return ParseReflogFile(data);
}

base::Result<std::set<std::string>> CommitPaths(const std::string& dir, const std::string& parent,
                                                const std::string& commit) {
  std::vector<std::string> args = {"diff-tree",      "-r",          "--no-renames",
                                   "--no-commit-id", "--name-only", "-z"};
  bool root = IsZeroOID(parent);
  if (auto c = CheckRevision(commit); !c)
    return base::Fail(base::Wrapf(c.error(), "git diff-tree {} {}: {}", parent, commit));
  if (!root) {
    if (auto c = CheckRevision(parent); !c)
      return base::Fail(base::Wrapf(c.error(), "git diff-tree {} {}: {}", parent, commit));
  }
  args.push_back(root ? "--root" : parent);
  args.push_back(commit);
  auto out = GitRawOutput(dir, args);
  if (!out) return base::Fail(base::Wrapf(out.error(), "git diff-tree {} {}: {}", parent, commit));
  auto paths = SplitNul(*out);
  return std::set<std::string>(paths.begin(), paths.end());
}

}  // namespace qb::trace::git
