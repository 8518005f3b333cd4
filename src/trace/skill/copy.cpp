#include "trace/skill/copy.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/gotext.h"
#include "base/hash.h"
#include "base/scope.h"
#include "trace/skill/listing.h"
#include "trace/skill/paths.h"
#include "trace/state/fsio.h"

namespace qb::trace::skill {

namespace fs = std::filesystem;

namespace {

// A rel that stays inside the folder it is joined to: relative, no empty,
// "." or ".." element.
bool ConfinedRel(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view e = rel.substr(i, j - i);
    if (e.empty() || e == "." || e == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string EncodeInfo(const Info& info) {
  nlohmann::ordered_json j;
  j["digest"] = info.digest;
  if (info.truncated) j["truncated"] = true;
  if (info.skipped_links != 0) j["skipped_links"] = info.skipped_links;
  return j.dump();
}

base::Result<Info> Load(const fs::path& copy_dir) {
  std::string text = TRY(state::ReadNoFollow(copy_dir / "info.json"));
  Info info;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return base::Fail("parse skill copy info: not a JSON object");
    info.digest = j.at("digest").get<std::string>();
    if (auto it = j.find("truncated"); it != j.end()) info.truncated = it->get<bool>();
    if (auto it = j.find("skipped_links"); it != j.end()) info.skipped_links = it->get<int>();
  } catch (const std::exception& e) {
    return base::Fail(std::string("parse skill copy info: ") + e.what());
  }
  info.changed = state::TypeOf(copy_dir / "changed") != state::EntryType::kMissing;
  return info;
}

base::Status MarkChanged(const fs::path& copy_dir) {
  int fd =
      ::open((copy_dir / "changed").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(state::OSFailure("create", copy_dir / "changed", errno));
  ::close(fd);
  return base::Ok();
}

base::Result<Info> Copy(const fs::path& skill_dir, const fs::path& copy_dir) {
  Listing listing = TRY(ListFiles(skill_dir));
  int64_t total = 0;
  for (const File& f : listing.files) total += f.size;
  const bool truncated = total > kCopyCap;

  fs::path dest = fs::path(CleanPath(copy_dir.string()));
  fs::path parent = dest.parent_path();
  if (auto made = state::MakeDirs(parent, {}, 0700); !made)
    return base::Fail(base::Wrap("create skill copy directory", made.error()));
  std::string tmpl = (parent / ("." + dest.filename().string() + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return base::Fail(
        base::Wrap("create skill copy directory", state::OSFailure("mkdtemp", tmpl, errno)));
  fs::path tmp = tmpl;
  base::ScopeExit cleanup([&] {
    std::error_code ec;
    if (!tmp.empty()) fs::remove_all(tmp, ec);
  });
  const fs::path files = tmp / "files";
  if (::mkdir(files.c_str(), 0700) != 0)
    return base::Fail(
        base::Wrap("create skill copy directory", state::OSFailure("mkdir", files, errno)));

  constexpr size_t kBlock = 256 << 10;
  std::unique_ptr<char[]> buf(new char[kBlock]);
  base::Sha256 digest;
  for (const File& f : listing.files) {
    int out = -1;
    if (!truncated || f.rel == "SKILL.md") {
      // The listing's rel never climbs, but the copy writes where rel says:
      // keep every write below "files" whatever a listing holds.
      if (!ConfinedRel(f.rel))
        return base::Fail(
            base::Errorf("skill file {} is outside the skill folder", base::Quote(f.rel)));
      fs::path target = files / f.rel;
      if (auto made = state::MakeDirs(files, fs::path(f.rel).parent_path(), 0700); !made)
        return base::Fail(base::Wrapf(made.error(), "copy skill file {}: {}", base::Quote(f.rel)));
      out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                   f.executable ? 0700 : 0600);
      if (out < 0)
        return base::Fail(base::Wrapf(state::OSFailure("create", target, errno),
                                      "copy skill file {}: {}", base::Quote(f.rel)));
    }
    auto hex = HashFile(f, std::span<char>(buf.get(), kBlock), out);
    if (out >= 0 && ::close(out) != 0 && hex)
      return base::Fail(base::Wrapf(state::OSFailure("close", f.rel, errno),
                                    "copy skill file {}: {}", base::Quote(f.rel)));
    if (!hex) return base::Fail(hex.error());
    digest.Update(DigestEntry(f, *hex));
  }

  Info info{.digest = "sha256:" + digest.HexDigest(),
            .truncated = truncated,
            .skipped_links = listing.skipped_links};
  std::string encoded = EncodeInfo(info);
  {
    fs::path p = tmp / "info.json";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return base::Fail(base::Wrap("write skill copy info", state::OSFailure("create", p, errno)));
    ssize_t w = ::write(fd, encoded.data(), encoded.size());
    int e = errno;
    bool closed = ::close(fd) == 0;
    if (w != static_cast<ssize_t>(encoded.size()) || !closed)
      return base::Fail(base::Wrap("write skill copy info",
                                   state::OSFailure("write", p, w < 0 || !closed ? e : EIO)));
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    // Another hook process stored the same copy first: its copy is as good.
    if (auto theirs = Load(dest)) return theirs;
    return base::Fail(base::Wrap("store skill copy", state::OSFailure("rename", dest, e)));
  }
  tmp.clear();
  return info;
}

}  // namespace qb::trace::skill
