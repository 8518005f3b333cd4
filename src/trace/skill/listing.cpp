#include "trace/skill/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/core.h>

#include "base/gotext.h"
#include "base/hash.h"
#include "trace/skill/paths.h"
#include "trace/state/fsio.h"

namespace qb::trace::skill {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHashBlock = 256 << 10;

bool IsVCSName(std::string_view n) {
  return n == ".git" || n == ".hg" || n == ".svn" || n == ".bzr" || n == ".jj";
}

std::optional<std::string> Resolve(const std::string& p) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(p.c_str(), nullptr), &::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

struct DirClose {
  void operator()(DIR* d) const { ::closedir(d); }
};

struct Pending {
  std::string abs;
  std::string rel;  // "" for the root
};

base::Error WalkError(const std::string& op, const std::string& path, int err) {
  return base::Wrap("read skill folder", state::OSFailure(op, path, err));
}

}  // namespace

base::Result<Listing> ListFiles(const fs::path& dir) {
  auto root = Resolve(dir.string());
  if (!root) {
    auto cause = state::OSFailure("realpath", dir, errno);
    return base::Fail(base::Wrap("resolve skill folder", cause));
  }
  struct stat st;
  if (::lstat((*root + "/SKILL.md").c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::Fail("the folder holds no SKILL.md");

  Listing out;
  std::vector<Pending> todo{{*root, ""}};
  while (!todo.empty()) {
    Pending cur = std::move(todo.back());
    todo.pop_back();
    std::unique_ptr<DIR, DirClose> d(::opendir(cur.abs.c_str()));
    if (!d) return base::Fail(WalkError("opendir", cur.abs, errno));
    int dfd = ::dirfd(d.get());
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d.get());
      if (!e) {
        if (errno != 0) return base::Fail(WalkError("readdir", cur.abs, errno));
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string abs = cur.abs + "/" + std::string(name);
      std::string rel = cur.rel.empty() ? std::string(name) : cur.rel + "/" + std::string(name);
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return base::Fail(WalkError("lstat", abs, errno));
      if (S_ISDIR(st.st_mode)) {
        if (!IsVCSName(name)) todo.push_back({std::move(abs), std::move(rel)});
        continue;
      }
      if (IsVCSName(name)) continue;
      std::string path = abs;
      if (S_ISLNK(st.st_mode)) {
        // Only a link whose whole chain ends inside the folder is read: one
        // leading out (or dangling, or looping) would copy or package a file
        // the skill does not own.
        auto target = Resolve(abs);
        if (!target || !Within(*target, *root)) {
          out.skipped_links++;
          continue;
        }
        if (::stat(target->c_str(), &st) != 0) return base::Fail(WalkError("stat", *target, errno));
        if (S_ISDIR(st.st_mode)) {
          out.skipped_links++;
          continue;
        }
        path = std::move(*target);
      }
      if (!S_ISREG(st.st_mode)) continue;
      out.files.push_back(File{.rel = std::move(rel),
                               .path = std::move(path),
                               .executable = (st.st_mode & 0111) != 0,
                               .size = static_cast<int64_t>(st.st_size)});
    }
  }
  std::sort(out.files.begin(), out.files.end(),
            [](const File& a, const File& b) { return a.rel < b.rel; });
  return out;
}

std::string DigestEntry(const File& f, std::string_view content_hex) {
  return fmt::format("{}:{}:{}:{}\n", f.rel.size(), f.rel, f.executable ? "true" : "false",
                     content_hex);
}

base::Result<std::string> HashFile(const File& f, std::span<char> buf, int dst_fd) {
  auto read_error = [&](std::string_view op, int err) {
    return base::Wrapf(state::OSFailure(op, f.path, err), "read skill file {}: {}",
                       base::Quote(f.rel));
  };
  // Non-blocking: a FIFO swapped in for a listed file must not stall a hook.
  int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(read_error("open", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  base::Sha256 h;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(read_error("read", errno));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    for (ssize_t off = 0; dst_fd >= 0 && off < n;) {
      ssize_t w = ::write(dst_fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        return base::Fail(base::Wrapf(state::OSFailure("write", f.rel, errno),
                                      "copy skill file {}: {}", base::Quote(f.rel)));
      off += w;
    }
  }
  return h.HexDigest();
}

base::Result<std::string> DigestFiles(const std::vector<File>& files) {
  // One buffer for every file: most skill files are small, and a fresh
  // block per file would cost more than hashing it.
  std::unique_ptr<char[]> buf(new char[kHashBlock]);
  base::Sha256 all;
  for (const File& f : files) {
    std::string hex = TRY(HashFile(f, std::span<char>(buf.get(), kHashBlock)));
    all.Update(DigestEntry(f, hex));
  }
  return "sha256:" + all.HexDigest();
}

base::Result<std::string> ContentDigest(const fs::path& dir) {
  auto listing = TRY(ListFiles(dir));
  return DigestFiles(listing.files);
}

}  // namespace qb::trace::skill
