// Where git runs the hooks from: the common git directory's "hooks" folder,
// unless core.hooksPath names another one.

#include <git2.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/gotext.h"
#include "trace/git/config_files.h"
#include "trace/githooks/hooks.h"
#include "trace/githooks/search_path.h"
#include "trace/skill/paths.h"
#include "trace/state/fsio.h"

namespace qb::trace::hooks {

namespace fs = std::filesystem;

namespace {

std::string TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// `p` relative to `base` with forward slashes when it lies inside it.
std::optional<std::string> Inside(const fs::path& p, const fs::path& base) {
  fs::path rel = p.lexically_relative(base);
  if (rel.empty()) return std::nullopt;
  std::string s = rel.generic_string();
  if (s == ".") return std::string();
  if (s == ".." || s.starts_with("../")) return std::nullopt;
  return s;
}

// Links resolved as far as the path exists, the rest kept as written.
fs::path Resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// The reason quillbeam does not write into `dir` inside the work tree, or
// empty: nothing in it is tracked and a file written there is ignored, so
// the scripts never reach a commit or the user's status.
std::string WorkTreeRefusal(git_repository* repo, const std::string& rel) {
  git_index* index = nullptr;
  if (git_repository_index(&index, repo) == 0) {
    size_t pos = 0;
    bool tracked = rel.empty() || git_index_find_prefix(&pos, index, (rel + "/").c_str()) == 0;
    git_index_free(index);
    if (tracked) return "git tracks the files in it";
  }
  int ignored = 0;
  std::string probe = rel + "/" + std::string(HookTable().front().name);
  if (git_ignore_path_is_ignored(&ignored, repo, probe.c_str()) != 0 || !ignored)
    return "git does not ignore it, so the trace scripts would show up as changes to commit";
  return "";
}

}  // namespace

base::Result<fs::path> ResolveCommonDir(const fs::path& git_dir) {
  fs::path file = git_dir / "commondir";
  auto text = base::ReadFile(file);
  if (!text) {
    if (state::TypeOf(file) == state::EntryType::kMissing) return git_dir;
    return base::Fail(base::Wrap("read commondir file", text.error()));
  }
  std::string rel = TrimSpace(*text);
  if (rel.empty()) return base::Failf("commondir file is empty: {}", file.string());
  fs::path common = fs::path(rel).is_absolute() ? fs::path(rel) : git_dir / rel;
  common = skill::CleanPath(common.string());
  struct stat st;
  if (::stat(common.c_str(), &st) != 0)
    return base::Fail(base::Wrap("commondir path does not exist",
                                 base::ErrnoError("stat " + common.string(), errno)));
  return common;
}

base::Result<fs::path> ResolveHooksDir(const fs::path& git_dir) {
  fs::path common = TRY(ResolveCommonDir(git_dir));
  return common / "hooks";
}

base::Result<HooksFolder> LocateHooksFolder(const fs::path& git_dir) {
  fs::path common = TRY(ResolveCommonDir(git_dir));
  HooksFolder folder{.dir = common / "hooks"};
  // Most repositories leave core.hooksPath unset, which their settings
  // files tell without libgit2: its set-up loads the TLS libraries and
  // reads the system's certificates, most of a hook's own time.
  if (git::SettingPlainlyUnset(git_dir, common, "core", "hookspath")) return folder;
  git_libgit2_init();
  git_repository* repo = nullptr;
  if (git_repository_open(&repo, git_dir.c_str()) != 0 &&
      git_repository_open_bare(&repo, git_dir.c_str()) != 0) {
    git_libgit2_shutdown();
    return folder;
  }
  git_config* cfg = nullptr;
  git_buf value = GIT_BUF_INIT;
  bool set = git_repository_config_snapshot(&cfg, repo) == 0 &&
             git_config_get_path(&value, cfg, "core.hooksPath") == 0 && value.ptr && *value.ptr;
  if (set) {
    // git takes a relative hooks path from where it runs the hooks: the
    // top of the work tree, or the git directory of a bare repository.
    const char* workdir = git_repository_workdir(repo);
    fs::path base = workdir ? fs::path(workdir) : git_dir;
    fs::path dir = fs::path(value.ptr);
    if (dir.is_relative()) dir = base / dir;
    dir = skill::CleanPath(dir.string());
    fs::path real = Resolved(dir), real_common = Resolved(common);
    if (real != Resolved(folder.dir)) {
      folder.dir = dir;
      folder.from_hooks_path = true;
      std::optional<std::string> in_work_tree;
      if (workdir) in_work_tree = Inside(real, Resolved(fs::path(workdir)));
      if (Inside(real, real_common)) {
        // The git directory is git's own: nothing there is tracked.
      } else if (in_work_tree) {
        folder.refusal = WorkTreeRefusal(repo, *in_work_tree);
      } else {
        folder.refusal =
            "it lies outside the repository, where its hooks serve other "
            "repositories too";
      }
    }
  }
  git_buf_dispose(&value);
  if (cfg) git_config_free(cfg);
  git_repository_free(repo);
  git_libgit2_shutdown();
  return folder;
}

std::string RefusalMessage(const HooksFolder& folder) {
  std::string out =
      "git runs this repository's hooks from " + folder.dir.string() +
      " (core.hooksPath), where quillbeam does not install its hooks: " + folder.refusal +
      ". Tracing stays off until the hooks there call quillbeam: add each line "
      "below at the start of its hook in that folder, or unset core.hooksPath "
      "and run \"quillbeam trace init\" again";
  // As the installed hooks do, the lines take quillbeam from PATH's absolute
  // entries only: a relative one names a folder of the clone.
  const std::string has = FindQuillbeam() + "; if [ -n \"$qb\" ]; then ";
  for (const HookDef& h : HookTable()) {
    const bool input = h.name == "post-rewrite" || h.name == "pre-push";
    std::string line = input ? "in=$(cat); " + has + "printf '%s\\n' \"$in\" | " : has;
    line += "\"$qb\" trace hook git " + std::string(h.name);
    if (h.pass_args) line += " \"$@\"";
    if (h.blocking) line += " || exit $?";
    line += "; fi";
    out += "\n  " + std::string(h.name) + ": " + line;
  }
  out +=
      "\n(post-rewrite and pre-push read git's lines on standard input: the rest of those "
      "hooks finds them in \"$in\")";
  return out;
}

}  // namespace qb::trace::hooks
