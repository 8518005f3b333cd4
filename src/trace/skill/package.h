// Skill packages: the "SKILL.md" and a gzip-compressed PAX tar of a skill
// copy's files, each text file passed through a secret scan first; built
// once per copy and then served from the copy's "package" folder.
//
//   auto pkg = TRY(skill::MakePackage(copy_dir, redact));
//   if (pkg.archive) Attach(pkg.skill_md, *pkg.archive);   // none when truncated
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::trace::skill {

// Over this many compressed bytes the package carries no archive.
inline constexpr int64_t kPackageCap = 5 * 1024 * 1024;

// Gets a text file's bytes and returns them with secrets replaced.
using ScanFunc = std::function<base::Result<std::string>(std::string_view)>;

struct Package {
  std::string skill_md;                // scanned
  std::optional<std::string> archive;  // none when truncated
  bool truncated = false;
};

base::Result<Package> MakePackage(const std::filesystem::path& copy_dir, const ScanFunc& scan);

}  // namespace qb::trace::skill
