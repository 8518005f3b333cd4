#include "trace/git/index_names.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "base/files.h"

namespace qb::trace::git {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeader = 12;
constexpr size_t kTrailer = 20;          // the SHA-1 of the file
constexpr size_t kFixed = 40 + 20 + 2;   // stat data, object name, flags
constexpr uint16_t kExtended = 0x4000;   // a second flags word follows
constexpr uint16_t kNameMask = 0x0fff;   // the name's length, or 0xfff
constexpr uint32_t kModeType = 0170000;  // S_IFMT as git stores it
constexpr uint32_t kModeDir = 0040000;   // a sparse index's folder entry

uint32_t Be32(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return uint32_t(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

uint16_t Be16(std::string_view b, size_t at) {
  return uint16_t(uint32_t(static_cast<unsigned char>(b[at])) << 8 |
                  static_cast<unsigned char>(b[at + 1]));
}

// git's offset varint of version 4's name compression.
bool Varint(std::string_view b, size_t end, size_t& pos, size_t& out) {
  if (pos >= end) return false;
  auto c = static_cast<unsigned char>(b[pos++]);
  uint64_t v = c & 127;
  while (c & 128) {
    if (pos >= end || v > (uint64_t(1) << 48)) return false;
    c = static_cast<unsigned char>(b[pos++]);
    v = ((v + 1) << 7) | (c & 127);
  }
  out = size_t(v);
  return true;
}

bool Exists(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

bool NamesObjectFormat(const fs::path& config) {
  auto text = base::ReadFile(config);
  if (!text) return Exists(config);  // unreadable: let the library decide
  std::string lower(*text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return lower.find("objectformat") != std::string::npos;
}

std::optional<fs::path> PlainGitDir(const fs::path& root) {
  fs::path dot = root / ".git";
  struct stat st;
  if (::stat(dot.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto text = base::ReadFile(dot);
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  std::string_view rel = std::string_view(*text).substr(8);
  while (!rel.empty() && (rel.back() == '\n' || rel.back() == '\r' || rel.back() == ' '))
    rel.remove_suffix(1);
  if (rel.empty()) return std::nullopt;
  fs::path dir(rel);
  return dir.is_absolute() ? dir : root / dir;
}

}  // namespace

std::optional<std::vector<std::string>> ParseIndexNames(std::string_view b) {
  if (b.size() < kHeader + kTrailer || b.substr(0, 4) != "DIRC") return std::nullopt;
  uint32_t version = Be32(b, 4);
  if (version < 2 || version > 4) return std::nullopt;
  uint32_t count = Be32(b, 8);
  const size_t end = b.size() - kTrailer;
  // Each entry takes at least kFixed bytes and a name byte: a count past
  // what the file can hold is refused before anything is reserved.
  if (count > (end - kHeader) / (kFixed + 1)) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(count);
  size_t pos = kHeader;
  std::string previous;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t start = pos;
    if (end - pos < kFixed) return std::nullopt;
    uint32_t mode = Be32(b, pos + 24);
    uint16_t flags = Be16(b, pos + 60);
    pos += kFixed;
    if (flags & kExtended) {
      if (version < 3 || end - pos < 2) return std::nullopt;
      pos += 2;
    }
    if ((mode & kModeType) == kModeDir) return std::nullopt;
    size_t strip = 0;
    if (version == 4 && (!Varint(b, end, pos, strip) || strip > previous.size()))
      return std::nullopt;
    size_t nul = b.find('\0', pos);
    if (nul == std::string_view::npos || nul >= end) return std::nullopt;
    std::string_view tail = b.substr(pos, nul - pos);
    std::string name;
    if (version == 4) {
      name.assign(previous, 0, previous.size() - strip);
      name.append(tail);
      pos = nul + 1;
    } else {
      name.assign(tail);
      // The entry is padded with one to eight NULs to a multiple of eight.
      pos = start + ((nul - start + 8) & ~size_t(7));
      if (pos > end) return std::nullopt;
    }
    size_t length = flags & kNameMask;
    if (name.empty() || (length < kNameMask && name.size() != length)) return std::nullopt;
    if (version == 4) previous = name;
    names.push_back(std::move(name));
  }
  // Extensions: an upper-case first letter marks one a reader may skip;
  // any other (a split index's link, a sparse index's mark) is needed to
  // read the entries right.
  while (pos < end) {
    if (end - pos < 8) return std::nullopt;
    char first = b[pos];
    if (first < 'A' || first > 'Z') return std::nullopt;
    uint32_t size = Be32(b, pos + 4);
    if (size > end - pos - 8) return std::nullopt;
    pos += 8 + size;
  }
  return names;
}

std::optional<std::vector<std::string>> ReadIndexNames(const std::string& root) {
  auto git_dir = PlainGitDir(root);
  if (!git_dir || !Exists(*git_dir / "HEAD")) return std::nullopt;
  // Another object format changes every entry's layout.
  if (NamesObjectFormat(*git_dir / "config")) return std::nullopt;
  if (Exists(*git_dir / "commondir")) {
    auto common = base::ReadFile(*git_dir / "commondir");
    if (!common) return std::nullopt;
    std::string rel(*common);
    while (!rel.empty() && std::isspace(static_cast<unsigned char>(rel.back()))) rel.pop_back();
    fs::path dir = fs::path(rel).is_absolute() ? fs::path(rel) : *git_dir / rel;
    if (rel.empty() || NamesObjectFormat(dir / "config")) return std::nullopt;
  }
  fs::path index = *git_dir / "index";
  auto bytes = base::ReadFile(index);
  if (!bytes) {
    struct stat st;
    if (::stat(index.c_str(), &st) != 0 && errno == ENOENT) return std::vector<std::string>{};
    return std::nullopt;
  }
  return ParseIndexNames(*bytes);
}

}  // namespace qb::trace::git
