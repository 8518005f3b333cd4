// The files of a skill folder as the copies, packages and change checks see
// them, and the content digest that tells whether a folder changed.
//
//   auto listing = TRY(skill::ListFiles(dir));     // sorted by rel, links counted
//   std::string d = TRY(skill::ContentDigest(dir));   // "sha256:…"
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qb::trace::skill {

struct File {
  std::string rel;             // "/"-separated, relative to the skill folder
  std::filesystem::path path;  // what to read: the entry, or a link's target
  bool executable = false;     // any execute bit
  int64_t size = 0;
};

struct Listing {
  std::vector<File> files;  // ordered by rel, bytewise
  int skipped_links = 0;    // links leading out, dangling or looping, and linked folders
};

// The folder (links in its own path resolved) must hold a regular
// "SKILL.md". Version-control folders are not entered, linked folders never
// (so a link loop ends), and a link counts only when its target resolves
// inside the folder.
base::Result<Listing> ListFiles(const std::filesystem::path& dir);

// SHA-256 over one "%d:%s:%t:%x\n" line per file (length of rel, rel,
// executable, hex SHA-256 of the content), as "sha256:<hex>".
base::Result<std::string> ContentDigest(const std::filesystem::path& dir);
base::Result<std::string> DigestFiles(const std::vector<File>& files);

// The hex SHA-256 of the file's content, read in blocks through `buf` and,
// when `dst_fd` >= 0, written there too. Failures name the file by `rel`:
// "read skill file %q: %w", "copy skill file %q: %w".
base::Result<std::string> HashFile(const File& f, std::span<char> buf, int dst_fd = -1);

// The digest line of one file.
std::string DigestEntry(const File& f, std::string_view content_hex);

}  // namespace qb::trace::skill
