// Skill copies: a skill folder as a session first loaded it, kept in the
// trace store, with the marker that says the live folder changed since.
//
//   auto info = skill::Load(copy_dir);
//   if (!info) info = skill::Copy(skill_dir, copy_dir);   // made once, never rewritten
//   if (!info->changed && TRY(skill::ContentDigest(skill_dir)) != info->digest)
//     TRY(skill::MarkChanged(copy_dir));
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace qb::trace::skill {

// Over this many bytes of listed files only "SKILL.md" is copied.
inline constexpr int64_t kCopyCap = 50 * 1024 * 1024;

// "info.json" of a copy: {"digest":…,"truncated":true,"skipped_links":n},
// the last two left out when false or 0.
struct Info {
  std::string digest;
  bool truncated = false;
  int skipped_links = 0;
  bool changed = false;  // never stored: the "changed" marker's presence

  bool operator==(const Info&) const = default;
};

// Copies the folder into `copy_dir` whole (a temporary folder beside it and
// one rename). When another process stored the copy first, its Info is
// returned.
base::Result<Info> Copy(const std::filesystem::path& skill_dir,
                        const std::filesystem::path& copy_dir);

base::Result<Info> Load(const std::filesystem::path& copy_dir);

base::Status MarkChanged(const std::filesystem::path& copy_dir);

// The compact JSON of "info.json".
std::string EncodeInfo(const Info& info);

}  // namespace qb::trace::skill
