#include "trace/adapters/regular_file.h"

#include <cerrno>

#include "base/files.h"

namespace qb::trace::adapters {

const base::Error& ErrNotRegularFile() {
  static const base::Error kErr = base::Error::New("not a regular file");
  return kErr;
}

namespace {

base::Error FailureError(const std::filesystem::path& path, const base::FileFailure& f) {
  switch (f.kind) {
    case base::FileFailure::kNotRegular:
      return ErrNotRegularFile();
    case base::FileFailure::kStat:
      return base::ErrnoError("stat " + path.string(), f.err);
    case base::FileFailure::kRead:
    case base::FileFailure::kTooLarge:
      return base::ErrnoError("read " + path.string(), f.err ? f.err : EFBIG);
    case base::FileFailure::kOpen:
      break;
  }
  return base::ErrnoError("open " + path.string(), f.err);
}

}  // namespace

base::Result<std::optional<base::RegularFile>> OpenRegularFile(const std::filesystem::path& path) {
  auto f = base::RegularFile::Open(path);
  if (f) return std::optional<base::RegularFile>(std::move(*f));
  if (f.error().kind == base::FileFailure::kOpen &&
      (f.error().err == ENOENT || f.error().err == ENOTDIR))
    return std::optional<base::RegularFile>();
  return base::Fail(FailureError(path, f.error()));
}

base::Result<std::optional<std::string>> ReadRegularFile(const std::filesystem::path& path) {
  auto f = TRY(OpenRegularFile(path));
  if (!f) return std::optional<std::string>();
  auto bytes = f->ReadAll();
  if (!bytes) return base::Fail(FailureError(path, bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace qb::trace::adapters
