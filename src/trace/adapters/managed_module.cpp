#include "trace/adapters/managed_module.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "trace/adapters/regular_file.h"

namespace qb::trace::adapters {

namespace {

// The lstat of `path`: 0 when it exists, ENOENT when not, or another errno.
int Inspect(const std::filesystem::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) == 0) return 0;
  return errno == ENOTDIR ? ENOENT : errno;
}

}  // namespace

bool ManagedModule::Managed(std::string_view content) const {
  return content.size() > marker.size() - 1 && content.starts_with(marker);
}

base::Status ManagedModule::Write(const std::filesystem::path& path, std::string_view text,
                                  bool force) const {
  const std::string op = fmt::format("install {}", noun);
  struct stat st;
  int err = Inspect(path, st);
  if (err != 0 && err != ENOENT)
    return base::Fail(base::Wrap(op + ": inspect existing path",
                                 base::ErrnoError("lstat " + path.string(), err)));
  if (err == 0) {
    if (!S_ISREG(st.st_mode)) return base::Failf("{}: existing path is not a regular file", op);
    auto existing = ReadRegularFile(path);
    if (!existing || !*existing) {
      base::Error cause =
          existing ? base::ErrnoError("open " + path.string(), ENOENT) : existing.error();
      return base::Fail(base::Wrap(op + ": read existing file", cause));
    }
    if (**existing == text) return {};
    if (!force && !Managed(**existing))
      return base::Failf("{}: existing file is not managed by Quillbeam", op);
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::Failf("{}: create directory: {}", op, ec.message());
  if (auto s = base::WriteFileAtomic(path, text, 0600); !s)
    return base::Fail(base::Wrap(op + ": write file", s.error()));
  return {};
}

base::Status ManagedModule::Remove(const std::filesystem::path& path) const {
  const std::string op = fmt::format("uninstall {}", noun);
  struct stat st;
  int err = Inspect(path, st);
  if (err == ENOENT) return {};
  if (err != 0)
    return base::Fail(
        base::Wrap(op + ": inspect file", base::ErrnoError("lstat " + path.string(), err)));
  if (!S_ISREG(st.st_mode)) return {};
  auto content = ReadRegularFile(path);
  if (!content) return base::Fail(base::Wrap(op + ": read file", content.error()));
  if (!*content || !Managed(**content)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(
        base::Wrap(op + ": remove file", base::ErrnoError("remove " + path.string(), errno)));
  return {};
}

base::Result<bool> ManagedModule::Installed(const std::filesystem::path& path) const {
  struct stat st;
  int err = Inspect(path, st);
  if (err == ENOENT) return false;
  if (err != 0) return base::Fail(base::ErrnoError("lstat " + path.string(), err));
  if (!S_ISREG(st.st_mode)) return false;
  auto content = TRY(ReadRegularFile(path));
  return content && Managed(*content);
}

void ReplaceOnce(std::string& text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

std::string_view HookRunnerText() {
  std::string_view text = EmbeddedHookRunner();
  size_t body = text.find("\n\n");
  return body == std::string_view::npos ? text : text.substr(body + 2);
}

}  // namespace qb::trace::adapters
