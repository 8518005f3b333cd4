#include "frame/repository_config.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/gotext.h"
#include "base/process.h"
#include "frame/plain_settings.h"

namespace qb::frame {

namespace fs = std::filesystem;

const base::Error& ErrQuillbeamYMLNotFound() {
  static const base::Error* e = new base::Error(base::Error::New(".quillbeam.yml not found"));
  return *e;
}

const base::Error& ErrNotAGitRepository() {
  static const base::Error* e =
      new base::Error(base::Error::New("not a git repository (or any parent up to root)"));
  return *e;
}

namespace {

constexpr const char* kFileNames[] = {".quillbeam.yml", ".quillbeam.yaml"};

// Absolute, then with symbolic links resolved; each step falls back to
// what it was given when it fails. `resolved` tells whether links were.
fs::path ResolveFolder(const fs::path& p, bool* resolved = nullptr) {
  if (resolved) *resolved = false;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  fs::path real = fs::canonical(abs, ec);
  if (ec) return abs;
  if (resolved) *resolved = true;
  return real;
}

// The lexical cleaning of a path: no "." or "..", no doubled or trailing
// separators.
fs::path Clean(const fs::path& p) {
  fs::path n = p.lexically_normal();
  std::string s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) return ".";
  return s;
}

base::Status ReadString(const YAML::Node& root, std::string_view key, std::string& out) {
  YAML::Node n = root[std::string(key)];
  if (!n.IsDefined() || n.IsNull()) return base::Ok();
  if (!n.IsScalar())
    return base::Failf("yaml: line {}: cannot unmarshal {} into string (key {})", n.Mark().line + 1,
                       n.IsSequence() ? "!!seq" : "!!map", key);
  out = n.Scalar();
  return base::Ok();
}

base::Status ReadBool(const YAML::Node& root, std::string_view key, std::optional<bool>& out) {
  YAML::Node n = root[std::string(key)];
  if (!n.IsDefined() || n.IsNull()) return base::Ok();
  bool v = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v))
    return base::Failf("yaml: line {}: cannot unmarshal {} into bool (key {})", n.Mark().line + 1,
                       n.IsScalar() ? base::QuoteCut(n.Scalar()) : "a collection", key);
  out = v;
  return base::Ok();
}

base::Error FileError(const fs::path& path, base::Error err) {
  return base::Error::WithPayload(QuillbeamYMLFile{path}, err.Message(), err);
}

}  // namespace

base::Result<QuillbeamYML> detail::ParseQuillbeamYMLAsYAML(const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  QuillbeamYML c;
  if (!root.IsDefined() || root.IsNull()) return c;  // empty, or comments only
  if (!root.IsMap())
    return base::Failf("yaml: line {}: cannot unmarshal {} into the repository settings",
                       root.Mark().line + 1, root.IsSequence() ? "!!seq" : "a scalar");
  try {
    for (const auto& k : detail::kTextKeys) TRY(ReadString(root, k.name, c.*k.field));
    for (const auto& k : detail::kFlagKeys) TRY(ReadBool(root, k.name, c.*k.field));
  } catch (const YAML::Exception& e) {
    return base::Failf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  return c;
}

base::Result<QuillbeamYML> ParseQuillbeamYML(const std::string& text) {
  if (auto plain = ParsePlainQuillbeamYML(text)) return *plain;
  return detail::ParseQuillbeamYMLAsYAML(text);
}

namespace {

// A hook reads the settings file more than once (the state store for its
// tracePath, then the trace keys), and in a fresh process yaml-cpp takes
// longer over these few lines than the reads do. The parse depends on the
// text alone, so the last text parsed and its result are kept and the same
// bytes are parsed once.
base::Result<QuillbeamYML> ParseRepositorySettings(const std::string& text) {
  static std::mutex* mu = new std::mutex;
  static std::string* last_text = new std::string;
  static std::optional<QuillbeamYML>* last = new std::optional<QuillbeamYML>;
  std::lock_guard<std::mutex> lock(*mu);
  if (*last && *last_text == text) return **last;
  auto parsed = ParseQuillbeamYML(text);
  if (parsed) {
    *last_text = text;
    *last = *parsed;
  }
  return parsed;
}

}  // namespace

base::Result<LoadedQuillbeamYML> LoadQuillbeamYML(const fs::path& dir) {
  bool resolved = false;
  fs::path start = ResolveFolder(dir, &resolved);
  fs::path stop = start;
  if (auto git = FindGitDirAndRootFrom(start)) {
    // The root is a folder above a resolved start, so resolved already.
    stop = resolved ? git->root : ResolveFolder(git->root);
  } else if (!base::Is(git.error(), ErrNotAGitRepository())) {
    return base::Fail(git.error());
  }

  for (fs::path current = start;;) {
    for (const char* name : kFileNames) {
      fs::path file = current / name;
      auto text = base::ReadFileIfExists(file);
      if (!text) return base::Fail(FileError(file, base::Wrapf(text.error(), "read {}: {}", name)));
      if (!*text) continue;
      auto parsed = ParseRepositorySettings(**text);
      if (!parsed)
        return base::Fail(FileError(file, base::Wrapf(parsed.error(), "parse {}: {}", name)));
      return LoadedQuillbeamYML{std::move(*parsed), file};
    }
    if (current == stop) return base::Fail(ErrQuillbeamYMLNotFound());
    fs::path parent = current.parent_path();
    if (parent == current) return base::Fail(ErrQuillbeamYMLNotFound());
    current = parent;
  }
}

std::string LoadProjectFromYML(const fs::path& dir) {
  auto loaded = LoadQuillbeamYML(dir);
  return loaded ? loaded->config.project_name : "";
}

namespace {

base::Result<fs::path> GitDirFromFile(const fs::path& dot_git) {
  auto text = base::ReadFile(dot_git);
  if (!text) return base::Fail(base::Wrap("read .git file", text.error()));
  std::string content = *text;
  const char* ws = " \t\n\r\v\f";
  content.erase(0, content.find_first_not_of(ws));
  content.erase(content.find_last_not_of(ws) + 1);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!content.starts_with(kPrefix))
    return base::Failf("unexpected .git file content: {}", content);
  fs::path target = content.substr(kPrefix.size());
  if (!target.is_absolute()) target = dot_git.parent_path() / target;
  target = Clean(target);
  struct stat st;
  if (::stat(target.c_str(), &st) != 0)
    return base::Fail(base::Wrap("gitdir path does not exist",
                                 base::ErrnoError("stat " + target.string(), errno)));
  return target;
}

}  // namespace

base::Result<GitDirAndRoot> FindGitDirAndRootFrom(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec)
    return base::Fail(
        base::Wrapf(base::Error::New(ec.message()), "resolve {}: {}", base::Quote(path.string())));
  fs::path dir = Clean(abs);
  struct stat st;
  for (;;) {
    if (::lstat((dir / ".git").c_str(), &st) == 0) break;
    fs::path parent = dir.parent_path();
    if (parent == dir) return base::Fail(ErrNotAGitRepository());
    dir = parent;
  }
  if (S_ISDIR(st.st_mode)) return GitDirAndRoot{dir / ".git", dir};
  auto git_dir = GitDirFromFile(dir / ".git");
  if (!git_dir) return base::Fail(base::Wrap("resolve .git file", git_dir.error()));
  return GitDirAndRoot{*git_dir, dir};
}

namespace {

std::string Environment(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

base::Result<GitDirAndRoot> FindGitDirAndRoot() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return base::Fail(base::Wrap("get working directory", base::Error::New(ec.message())));
  // As git does: GIT_DIR names the git directory (or a ".git" file) without
  // any search, and the work tree is GIT_WORK_TREE or else the working
  // folder; GIT_WORK_TREE alone moves the work tree of the repository found.
  const std::string env_dir = Environment("GIT_DIR"), env_tree = Environment("GIT_WORK_TREE");
  std::optional<fs::path> tree;
  if (!env_tree.empty()) tree = Clean(fs::absolute(env_tree, ec));
  if (env_dir.empty()) {
    auto found = FindGitDirAndRootFrom(cwd);
    if (found && tree) found->root = *tree;
    return found;
  }
  fs::path dir = Clean(fs::absolute(env_dir, ec));
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    return base::Fail(base::Wrapf(ErrNotAGitRepository(), "GIT_DIR {}: {}", base::Quote(env_dir)));
  if (S_ISREG(st.st_mode)) {
    auto target = GitDirFromFile(dir);
    if (!target) return base::Fail(base::Wrap("resolve GIT_DIR file", target.error()));
    dir = *target;
  }
  return GitDirAndRoot{dir, tree ? *tree : Clean(cwd)};
}

bool GitDirFromEnvironment() { return !Environment("GIT_DIR").empty(); }

bool IsMergeInProgress(const fs::path& git_dir) {
  // git keeps MERGE_HEAD as a file of this git folder, whatever the ref
  // storage, so without the entry there is no merge and no git to ask (the
  // commit-msg hook asks on every commit).
  struct stat st;
  if (::lstat((git_dir / "MERGE_HEAD").c_str(), &st) != 0 && errno == ENOENT) return false;
  // git knows MERGE_HEAD is a pseudo-ref of this git folder alone; its exit
  // code 1 means "no such ref". Anything else (no git, a git folder it
  // refuses) falls back to looking at the entry ourselves.
  if (!base::LookPath("git").empty()) {
    auto r = base::RunProcess({.argv = {"git", "--git-dir", git_dir.string(), "rev-parse", "-q",
                                        "--verify", "MERGE_HEAD"},
                               .timeout = std::chrono::seconds(10)});
    if (r && !r->timed_out && (r->exit_code == 0 || r->exit_code == 1)) return r->exit_code == 0;
  }
  return ::lstat((git_dir / "MERGE_HEAD").c_str(), &st) == 0;
}

}  // namespace qb::frame
