#include "trace/skill/paths.h"

#include <vector>

namespace qb::trace::skill {

namespace {

constexpr std::string_view kBaseDirPrefix = "Base directory for this skill:";

bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<std::string_view> Elements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    if (j > i) out.push_back(cleaned.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

bool ValidPercentEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

std::optional<FileURL> ParseFileURL(std::string_view url) {
  if (!url.starts_with("file://")) return std::nullopt;
  std::string_view rest = url.substr(7);
  for (char c : rest) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::nullopt;
  }
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  size_t slash = rest.find('/');
  std::string_view host = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  std::string_view raw = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!ValidPercentEscapes(host) || !ValidPercentEscapes(raw)) return std::nullopt;
  FileURL out{.host = std::string(host), .path = {}};
  out.path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      out.path += static_cast<char>(HexValue(raw[i + 1]) * 16 + HexValue(raw[i + 2]));
      i += 2;
    } else {
      out.path += raw[i];
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> ParseDir(std::string_view text) {
  text = Trim(text);
  std::string path;
  if (text.starts_with("file://")) {
    auto u = ParseFileURL(text);
    if (!u) return std::nullopt;
    path = std::move(u->path);
  } else {
    path = std::string(text);
  }
  if (path.empty() || path.front() != '/') return std::nullopt;
  return CleanPath(path);
}

std::optional<std::string> BaseDir(std::string_view text) {
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = Trim(text.substr(i, j - i));
    if (line.starts_with(kBaseDirPrefix)) return ParseDir(line.substr(kBaseDirPrefix.size()));
    i = j + 1;
  }
  return std::nullopt;
}

bool Within(std::string_view path, std::string_view root) {
  std::string p = CleanPath(path), r = CleanPath(root);
  bool p_abs = p.front() == '/', r_abs = r.front() == '/';
  // No relative path between an absolute and a relative one.
  if (p_abs != r_abs) return false;
  auto pe = Elements(p == "." ? std::string_view() : std::string_view(p));
  auto re = Elements(r == "." ? std::string_view() : std::string_view(r));
  if (re.size() > pe.size()) return false;
  for (size_t k = 0; k < re.size(); ++k) {
    if (pe[k] != re[k]) return false;
  }
  // A relative path that climbs out of the root's own start is outside it.
  return re.size() == pe.size() || pe[re.size()] != "..";
}

}  // namespace qb::trace::skill
