#include "trace/git/repo_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "trace/git/index_names.h"

extern char** environ;

namespace qb::trace::git {

namespace fs = std::filesystem;

namespace {

constexpr size_t kIdHex = 40;

bool IsHexId(std::string_view s) {
  return s.size() == kIdHex && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

uint32_t Be32At(std::string_view b, size_t at) {
  auto u = [&](size_t i) { return uint32_t(static_cast<unsigned char>(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// A small file whole; none with `err` set when it cannot be read.
// `st`, when given, gets the stat data of the file that was read.
std::optional<std::string> ReadWhole(const fs::path& p, int& err, struct stat* st = nullptr) {
  err = 0;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  if (st && ::fstat(fd, st) != 0) {
    err = errno;
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

bool IsDir(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Settings that move the repository, its index, objects or refs, or that
// bring in other settings, reach git from the environment too; with any of
// them git is asked. A read of HEAD alone may ignore the index's: git sets
// it for every commit hook.
bool PlainEnvironment(bool reads_index) {
  static constexpr std::string_view kMoving[] = {
      "GIT_DIR=",        "GIT_WORK_TREE=",        "GIT_INDEX_FILE=",
      "GIT_COMMON_DIR=", "GIT_OBJECT_DIRECTORY=", "GIT_ALTERNATE_OBJECT_DIRECTORIES=",
      "GIT_NAMESPACE=",  "GIT_REPLACE_REF_BASE=", "GIT_NO_REPLACE_OBJECTS=",
  };
  static constexpr std::string_view kRiskyKeys[] = {"core.worktree", "core.bare", "extensions.",
                                                    "include"};
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("GIT_")) continue;
    for (std::string_view k : kMoving)
      if (v.starts_with(k) && (reads_index || k != "GIT_INDEX_FILE=")) return false;
    if (v.starts_with("GIT_CONFIG_PARAMETERS=") || v.starts_with("GIT_CONFIG_KEY_")) {
      std::string lower(v);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return char(std::tolower(c)); });
      for (std::string_view k : kRiskyKeys)
        if (lower.find(k) != std::string::npos) return false;
    }
  }
  return true;
}

bool OwnedByUs(const fs::path& p) {
  // git refuses a repository another user owns unless told it is safe: it
  // is left to git to decide.
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

struct PlainRepo {
  fs::path git_dir;
  fs::path common_dir;
  RefFile head;
};

std::optional<PlainRepo> FindPlainRepo(const std::string& root, bool reads_index = true) {
  if (!PlainEnvironment(reads_index)) return std::nullopt;
  auto git_dir = PlainGitDir(root);
  if (!git_dir || !OwnedByUs(root) || !OwnedByUs(*git_dir)) return std::nullopt;
  PlainRepo repo{*git_dir, *git_dir, {}};
  int err = 0;
  auto head = ReadWhole(*git_dir / "HEAD", err);
  if (!head) return std::nullopt;
  auto parsed = ParseRefFile(*head);
  if (!parsed) return std::nullopt;
  repo.head = std::move(*parsed);
  if (auto common = ReadWhole(*git_dir / "commondir", err)) {
    std::string rel(*common);
    while (!rel.empty() && std::isspace(static_cast<unsigned char>(rel.back()))) rel.pop_back();
    if (rel.empty()) return std::nullopt;
    repo.common_dir = fs::path(rel).is_absolute() ? fs::path(rel) : *git_dir / rel;
  } else if (err != ENOENT) {
    return std::nullopt;
  }
  // What makes git take the folder for a repository at all; without it git
  // would look further up.
  if (!IsDir(repo.common_dir / "objects") || !IsDir(repo.common_dir / "refs")) return std::nullopt;
  for (const fs::path& dir : {repo.common_dir, repo.git_dir}) {
    auto config = ReadWhole(dir / "config", err);
    if (config ? !PlainConfig(*config) : err != ENOENT) return std::nullopt;
    if (dir == repo.common_dir && !config) return std::nullopt;
    if (repo.git_dir == repo.common_dir) break;
  }
  if (Present(repo.git_dir / "config.worktree") || IsDir(repo.common_dir / "reftable"))
    return std::nullopt;
  return repo;
}

// A branch name that names a file under the refs folder and nothing else.
bool PlainBranchRef(std::string_view name) {
  if (!name.starts_with("refs/heads/") || name.size() > 1024) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part.front() == '.' || part.ends_with(".lock")) return false;
    start = end + 1;
  }
  for (unsigned char c : name)
    if (c < 0x21 || c == 0x7f || c == '\\' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '~' || c == '^')
      return false;
  return name.find("..") == std::string_view::npos && name.find("@{") == std::string_view::npos;
}

// Whether the object database holds the object itself (loose or in a
// pack): a ref naming an object that is not there is git's to report.
bool HoldsObject(const fs::path& objects, const std::string& id) {
  if (Present(objects / id.substr(0, 2) / id.substr(2))) return true;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::string raw(20, '\0');
  for (size_t i = 0; i < 20; ++i) raw[i] = char(nibble(id[2 * i]) << 4 | nibble(id[2 * i + 1]));
  fs::path packs = objects / "pack";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(packs.c_str()), &::closedir);
  if (!d) return false;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".idx")) continue;
    int fd = ::openat(::dirfd(d.get()), e->d_name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    bool found = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        auto holds = PackIndexHolds({static_cast<const char*>(p), size_t(st.st_size)}, raw);
        found = holds && *holds;
        ::munmap(p, size_t(st.st_size));
      }
    }
    ::close(fd);
    if (found) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> PlainGitDir(const fs::path& root) {
  fs::path dot = root / ".git";
  struct stat st;
  if (::stat(dot.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  int err = 0;
  auto text = ReadWhole(dot, err);
  if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
  std::string_view rel = std::string_view(*text).substr(8);
  while (!rel.empty() && (rel.back() == '\n' || rel.back() == '\r' || rel.back() == ' '))
    rel.remove_suffix(1);
  if (rel.empty()) return std::nullopt;
  fs::path dir(rel);
  return dir.is_absolute() ? dir : root / dir;
}

bool PlainConfig(std::string_view text) {
  std::string section;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
      line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // A value continued on the next line could hide anything below.
    if (line.back() == '\\') return false;
    auto lower = [](std::string_view s) {
      std::string out(s);
      for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
      return out;
    };
    if (line.front() == '[') {
      size_t end = line.find_first_of(" \t.\"]", 1);
      section = lower(line.substr(1, end == std::string_view::npos ? line.npos : end - 1));
      if (section == "extensions" || section == "include" || section == "includeif") return false;
      size_t close = line.find(']');
      if (close == std::string_view::npos) return false;
      line.remove_prefix(close + 1);
      while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
        line.remove_prefix(1);
      if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    }
    size_t eq = line.find('=');
    std::string key = lower(line.substr(0, eq));
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    if (section != "core") continue;
    if (key == "worktree") return false;
    if (key == "bare") {
      if (eq == std::string_view::npos) return false;  // a bare key is true
      std::string value = lower(line.substr(eq + 1));
      value.erase(0, value.find_first_not_of(" \t"));
      value = value.substr(0, value.find_first_of(" \t#;"));
      if (value != "false" && value != "no" && value != "off" && value != "0") return false;
    }
  }
  return true;
}

std::optional<RefFile> ParseRefFile(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  if (text.starts_with("ref: ")) {
    std::string_view target = text.substr(5);
    if (target.empty()) return std::nullopt;
    return RefFile{"", std::string(target)};
  }
  if (!IsHexId(text)) return std::nullopt;
  return RefFile{std::string(text), ""};
}

std::optional<std::string> FindPackedRef(std::string_view text, std::string_view name) {
  std::string found;
  bool first = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;  // git ends every line
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (first && line.starts_with("# pack-refs with:")) {
      first = false;
      continue;
    }
    first = false;
    if (line.starts_with('^')) {
      if (!IsHexId(line.substr(1))) return std::nullopt;
      continue;
    }
    if (line.size() < kIdHex + 2 || line[kIdHex] != ' ' || !IsHexId(line.substr(0, kIdHex)))
      return std::nullopt;
    std::string_view ref = line.substr(kIdHex + 1);
    for (unsigned char c : ref)
      if (c <= ' ' || c == 0x7f) return std::nullopt;
    if (ref == name) {
      if (!found.empty()) return std::nullopt;
      found = std::string(line.substr(0, kIdHex));
    }
  }
  return found;
}

std::optional<bool> PackIndexHolds(std::string_view b, std::string_view raw_id) {
  constexpr size_t kFanout = 8, kNames = kFanout + 256 * 4;
  if (raw_id.size() != 20 || b.size() < kNames + 40 || b.substr(0, 4) != "\377tOc" ||
      Be32At(b, 4) != 2)
    return std::nullopt;
  const uint64_t n = Be32At(b, kFanout + 255 * 4);
  // Names, their CRCs and their offsets, then the two trailing ids.
  if (n > (b.size() - kNames - 40) / 28) return std::nullopt;
  auto first = static_cast<unsigned char>(raw_id[0]);
  uint64_t lo = first == 0 ? 0 : Be32At(b, kFanout + (first - 1) * 4);
  uint64_t hi = Be32At(b, kFanout + first * 4);
  if (lo > hi || hi > n) return std::nullopt;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    int c = std::memcmp(b.data() + kNames + mid * 20, raw_id.data(), 20);
    if (c == 0) return true;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return false;
}

std::optional<std::map<std::string, std::string>> ReadStagedIndex(const std::string& root,
                                                                  StagedKinds kinds) {
  auto repo = FindPlainRepo(root);
  if (!repo) return std::nullopt;
  int err = 0;
  auto bytes = ReadWhole(repo->git_dir / "index", err);
  if (!bytes) {
    // No index yet: git lists nothing.
    if (err == ENOENT) return std::map<std::string, std::string>{};
    return std::nullopt;
  }
  return ParseStagedIndexFile(*bytes, kinds);
}

std::optional<StagedListing> ReadStagedIndexListing(const std::string& root, StagedKinds kinds) {
  auto repo = FindPlainRepo(root);
  if (!repo) return std::nullopt;
  int err = 0;
  struct stat st;
  auto bytes = ReadWhole(repo->git_dir / "index", err, &st);
  if (!bytes) {
    if (err == ENOENT) return StagedListing{};
    return std::nullopt;
  }
  auto listing = ParseStagedIndexListing(*bytes, kinds);
  if (listing) listing->written_sec = st.st_mtim.tv_sec;
  return listing;
}

namespace {

struct PlainHead {
  PlainRepo repo;
  std::string id;  // empty while HEAD's branch has no commit
};

std::optional<PlainHead> ResolvePlainHead(const std::string& root, bool reads_index) {
  auto repo = FindPlainRepo(root, reads_index);
  if (!repo) return std::nullopt;
  const fs::path& common = repo->common_dir;
  int err = 0;
  auto packed = ReadWhole(common / "packed-refs", err);
  if (!packed && err != ENOENT) return std::nullopt;
  // A replacement ref could make git show another commit for HEAD's.
  if (packed && packed->find(" refs/replace/") != std::string::npos) return std::nullopt;
  if (IsDir(common / "refs" / "replace")) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir((common / "refs" / "replace").c_str()),
                                          &::closedir);
    if (!d) return std::nullopt;
    while (dirent* e = ::readdir(d.get()))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        return std::nullopt;
  }
  std::string id = repo->head.id;
  if (id.empty()) {
    const std::string& target = repo->head.target;
    if (!PlainBranchRef(target)) return std::nullopt;
    if (auto loose = ReadWhole(common / target, err)) {
      auto ref = ParseRefFile(*loose);
      if (!ref || ref->id.empty()) return std::nullopt;
      id = ref->id;
    } else if (err != ENOENT && err != ENOTDIR) {
      return std::nullopt;
    } else if (packed) {
      auto p = FindPackedRef(*packed, target);
      if (!p) return std::nullopt;
      id = *p;
    }
  }
  return PlainHead{std::move(*repo), std::move(id)};
}

}  // namespace

std::optional<std::string> ReadHeadCommit(const std::string& root) {
  auto head = ResolvePlainHead(root, true);
  if (!head) return std::nullopt;
  if (head->id.empty()) return std::string();  // the branch is yet to be born
  if (!HoldsObject(head->repo.common_dir / "objects", head->id)) return std::nullopt;
  return head->id;
}

namespace {

// A loose object bigger than this is left to git: a commit is a few hundred
// bytes, and HEAD naming anything else is git's to report.
constexpr size_t kMaxLooseCommit = 1 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether a setting could re-encode the message git prints or bring in a
// file that does: an encoding setting, or an included file, in a settings
// text or in the settings git passes its hooks through the environment.
bool MentionsEncoding(std::string_view text) {
  std::string lower = Lower(text);
  return lower.find("encoding") != std::string::npos || lower.find("include") != std::string::npos;
}

// The settings files git reads besides the repository's, as it chooses
// them; none when the choice itself is not plain.
std::optional<std::vector<fs::path>> UserConfigFiles() {
  std::vector<fs::path> files;
  const char* nosystem = std::getenv("GIT_CONFIG_NOSYSTEM");
  std::string_view no = nosystem ? nosystem : "";
  if (no.empty()) {
    const char* system = std::getenv("GIT_CONFIG_SYSTEM");
    files.emplace_back(system ? system : "/etc/gitconfig");
  } else if (no != "1" && no != "true") {
    return std::nullopt;
  }
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL")) {
    files.emplace_back(global);
    return files;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  files.push_back(xdg && *xdg ? fs::path(xdg) / "git" / "config"
                              : fs::path(home) / ".config" / "git" / "config");
  files.push_back(fs::path(home) / ".gitconfig");
  return files;
}

// Whether `git log` prints HEAD's message as its object holds it: no
// setting anywhere that re-encodes it, no grafts or shallow history that
// change its parents.
bool PlainLog(const PlainRepo& repo) {
  static constexpr std::string_view kMoving[] = {
      "GIT_SHALLOW_FILE=", "GIT_GRAFT_FILE=", "GIT_CONFIG="};
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("GIT_")) continue;
    for (std::string_view k : kMoving)
      if (v.starts_with(k)) return false;
    if (v.starts_with("GIT_CONFIG_") && MentionsEncoding(v)) return false;
  }
  if (Present(repo.common_dir / "shallow") || Present(repo.common_dir / "info" / "grafts"))
    return false;
  auto user = UserConfigFiles();
  if (!user) return false;
  std::vector<fs::path> files = std::move(*user);
  files.push_back(repo.common_dir / "config");
  if (repo.git_dir != repo.common_dir) files.push_back(repo.git_dir / "config");
  for (const fs::path& f : files) {
    int err = 0;
    auto text = ReadWhole(f, err);
    if (text ? MentionsEncoding(*text) : err != ENOENT) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> InflateLooseObject(std::string_view file, size_t limit) {
  z_stream z{};
  if (file.size() > (std::numeric_limits<uInt>::max)() || inflateInit(&z) != Z_OK)
    return std::nullopt;
  // One byte past the limit tells a stream that ends there from a longer one.
  const size_t cap = limit + 1;
  std::string out(std::min(cap, std::max<size_t>(4096, file.size() * 4)), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data()));
  z.avail_in = uInt(file.size());
  int rc = Z_OK;
  size_t used = 0;
  while (rc == Z_OK && used <= limit) {
    if (used == out.size()) out.resize(std::min(cap, out.size() * 2));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = uInt(out.size() - used);
    rc = inflate(&z, Z_NO_FLUSH);
    used = out.size() - z.avail_out;
  }
  // Bytes after the stream are damage git would report.
  bool whole = rc == Z_STREAM_END && z.avail_in == 0 && used <= limit;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  out.resize(used);
  return out;
}

std::optional<std::string> CommitLogText(std::string_view id, std::string_view object) {
  if (!IsHexId(id) || !object.starts_with("commit ")) return std::nullopt;
  size_t nul = object.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  std::string_view size_text = object.substr(7, nul - 7);
  size_t size = 0;
  auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
  if (ec != std::errc() || end != size_text.data() + size_text.size() || size_text.empty() ||
      size_text[0] == '0' || size != object.size() - nul - 1)
    return std::nullopt;
  std::string_view body = object.substr(nul + 1);
  // git prints the message up to a NUL; such a message is git's to print.
  if (body.find('\0') != std::string_view::npos) return std::nullopt;
  auto id_line = [](std::string_view rest, std::string_view key) {
    return rest.size() > key.size() + kIdHex && rest.starts_with(key) &&
           IsHexId(rest.substr(key.size(), kIdHex)) && rest[key.size() + kIdHex] == '\n';
  };
  if (!id_line(body, "tree ")) return std::nullopt;
  size_t at = 5 + kIdHex + 1;
  std::vector<std::string_view> parents;
  while (id_line(body.substr(at), "parent ")) {
    std::string_view parent = body.substr(at + 7, kIdHex);
    if (std::find(parents.begin(), parents.end(), parent) != parents.end()) return std::nullopt;
    parents.push_back(parent);
    at += 7 + kIdHex + 1;
  }
  // The message starts after the first empty line; headers git would show
  // (signatures, merged tags), re-encode by (encoding) or not read as
  // parents (a parent line further down) are left to it.
  size_t blank = body.find("\n\n", at - 1);
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view headers = body.substr(at, blank + 1 - at);
  while (!headers.empty()) {
    size_t nl = headers.find('\n');
    std::string_view line = headers.substr(0, nl);
    headers.remove_prefix(nl + 1);
    for (std::string_view key : {"parent ", "encoding ", "gpgsig", "mergetag "})
      if (line.starts_with(key)) return std::nullopt;
  }
  std::string out(id);
  out += '\n';
  for (size_t i = 0; i < parents.size(); ++i) {
    if (i) out += ' ';
    out += parents[i];
  }
  out += '\n';
  out += body.substr(blank + 2);
  out += '\n';
  return out;
}

std::optional<std::string> ReadHeadCommitLog(const std::string& root) {
  auto head = ResolvePlainHead(root, false);
  if (!head || head->id.empty() || !PlainLog(head->repo)) return std::nullopt;
  fs::path file = head->repo.common_dir / "objects" / head->id.substr(0, 2) / head->id.substr(2);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;  // packed, or not there: git knows
  std::unique_ptr<int, void (*)(int*)> close_fd(&fd, [](int* f) { ::close(*f); });
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxLooseCommit)
    return std::nullopt;
  std::string bytes(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += size_t(n);
  }
  auto object = InflateLooseObject(bytes, kMaxLooseCommit);
  if (!object) return std::nullopt;
  return CommitLogText(head->id, *object);
}

}  // namespace qb::trace::git
