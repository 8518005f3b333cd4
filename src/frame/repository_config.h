// The repository settings file (.quillbeam.yml or .quillbeam.yaml) and
// git-folder discovery. The file is looked for in the given folder and, inside
// a git work tree, in each parent up to the work tree's root, so it is found
// from any subfolder but never from outside the repository.
//
//   auto loaded = LoadQuillbeamYML(".");
//   if (!loaded && base::Is(loaded.error(), ErrQuillbeamYMLNotFound())) ...  // no settings
//   auto git = TRY(FindGitDirAndRoot());   // git.git_dir, git.root
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"

namespace qb::frame {

// Keys: projectName, projectVersion, organization, workflowName,
// traceStorage, tracePath, traceRequired, requireTrace; others are ignored.
struct QuillbeamYML {
  std::string project_name;
  std::string project_version;
  std::string organization;
  std::string workflow_name;
  std::string trace_storage;  // "CONTROL_PLANE" (the default) or "LOCAL"
  std::string trace_path;     // relative to the repository root unless absolute
  std::optional<bool> trace_required;
  // The older key for trace_required, to be read only when that is absent.
  std::optional<bool> require_trace;
};

// ".quillbeam.yml not found": no settings file, as opposed to a broken one.
const base::Error& ErrQuillbeamYMLNotFound();
// "not a git repository (or any parent up to root)".
const base::Error& ErrNotAGitRepository();

struct LoadedQuillbeamYML {
  QuillbeamYML config;
  std::filesystem::path path;  // the file used
};

// Carried by read and parse failures: the file that failed.
struct QuillbeamYMLFile {
  std::filesystem::path path;
};

// Searches `dir` (and, inside a work tree, its parents up to the root) for
// ".quillbeam.yml", then ".quillbeam.yaml" in each folder. Read and parse
// failures ("read %s: %w", "parse %s: %w") carry a QuillbeamYMLFile payload.
base::Result<LoadedQuillbeamYML> LoadQuillbeamYML(const std::filesystem::path& dir);

// The settings of one file's text; errors as "yaml: line N: ...".
base::Result<QuillbeamYML> ParseQuillbeamYML(const std::string& text);

// The project name of the settings file, or empty on any failure.
std::string LoadProjectFromYML(const std::filesystem::path& dir);

struct GitDirAndRoot {
  std::filesystem::path git_dir;  // the .git folder, or where a .git file points
  std::filesystem::path root;     // the folder holding the .git entry
};

// Walks up from `path` to the first ".git" entry (a folder, or a file
// "gitdir: <path>" as linked work trees and submodules have).
base::Result<GitDirAndRoot> FindGitDirAndRootFrom(const std::filesystem::path& path);
// The repository of the working folder as git finds it: GIT_DIR and
// GIT_WORK_TREE when set, else the walk up from the working folder.
base::Result<GitDirAndRoot> FindGitDirAndRoot();
// Whether GIT_DIR is set, so FindGitDirAndRoot does no walk.
bool GitDirFromEnvironment();

// True while a merge is under way in `git_dir`: asked of git when it is on
// PATH, else told by the MERGE_HEAD entry.
bool IsMergeInProgress(const std::filesystem::path& git_dir);

}  // namespace qb::frame
