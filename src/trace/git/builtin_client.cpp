// BuiltinClient: the same operations as ExecClient from the repository's own
// files, for machines without git. What callers can see differ:
// - summaries detect no renames (a rename is a deletion and a creation) and
//   a range whose first commit is a root compares with the empty tree;
// - the branch walks go depth first in pre-order and stop at the merge bases
//   with the base branch, and report failures where git's side is quiet;
// - StagedFiles lists both paths of a staged rename;
// - the generated-file test reads only the folder's own .gitattributes and
//   takes "true" in any case;
// - Context takes the first URL of origin; times carry the commit's zone;
// - commits are full hex names only.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "base/gotext.h"
#include "trace/git/client.h"
#include "trace/git/ignore.h"
#include "trace/git/libgit.h"
#include "trace/git/run.h"

namespace qb::trace::git {

namespace {

struct OidHash {
  size_t operator()(const git_oid& o) const {
    size_t h;
    std::memcpy(&h, o.id, sizeof h);
    return h;
  }
};
struct OidEq {
  bool operator()(const git_oid& a, const git_oid& b) const { return git_oid_equal(&a, &b); }
};
using OidSet = std::unordered_set<git_oid, OidHash, OidEq>;

base::Result<RepoPtr> Open(const std::string& dir) {
  auto r = OpenRepository(dir);
  if (!r) return base::Fail(base::Wrap("open repo", r.error()));
  return std::move(*r);
}

base::Result<CommitPtr> LookupCommit(git_repository* repo, const git_oid& oid) {
  git_commit* c = nullptr;
  if (int rc = git_commit_lookup(&c, repo, &oid); rc < 0) return base::Fail(LibError(rc));
  return CommitPtr(c);
}

base::Result<CommitPtr> CommitByHex(git_repository* repo, const std::string& sha) {
  git_oid oid;
  if (!ParseOID(sha, oid)) return base::Fail("object not found");
  return LookupCommit(repo, oid);
}

base::Result<TreePtr> CommitTree(git_commit* c) {
  git_tree* t = nullptr;
  if (int rc = git_commit_tree(&t, c); rc < 0) return base::Fail(LibError(rc));
  return TreePtr(t);
}

base::Result<CommitPtr> Resolve(git_repository* repo, const std::string& rev) {
  git_object* obj = nullptr;
  if (int rc = git_revparse_single(&obj, repo, rev.c_str()); rc < 0)
    return base::Fail(LibError(rc));
  ObjectPtr o(obj);
  git_object* peeled = nullptr;
  if (int rc = git_object_peel(&peeled, o.get(), GIT_OBJECT_COMMIT); rc < 0)
    return base::Fail(LibError(rc));
  return CommitPtr(reinterpret_cast<git_commit*>(peeled));
}

std::optional<git_oid> DetectBaseBranchBuiltin(git_repository* repo) {
  for (const char* name :
       {"refs/remotes/origin/HEAD", "refs/remotes/origin/main", "refs/remotes/origin/master"}) {
    git_oid oid;
    if (git_reference_name_to_id(&oid, repo, name) == 0) return oid;
  }
  return std::nullopt;
}

// BaseRefs's answer as commits.
std::vector<git_oid> BaseOids(git_repository* repo, const std::vector<std::string>& branches) {
  if (auto base_oid = DetectBaseBranchBuiltin(repo)) return {*base_oid};
  std::vector<git_oid> out;
  git_reference_iterator* it = nullptr;
  if (git_reference_iterator_glob_new(&it, repo, "refs/remotes/*") < 0) return out;
  git_reference* ref = nullptr;
  while (git_reference_next(&ref, it) == 0) {
    RefPtr r(ref);
    if (!IsBaseRemoteRef(git_reference_name(r.get()), branches)) continue;
    git_object* obj = nullptr;
    if (git_reference_peel(&obj, r.get(), GIT_OBJECT_COMMIT) < 0) continue;
    ObjectPtr o(obj);
    out.push_back(*git_object_id(o.get()));
  }
  git_reference_iterator_free(it);
  return out;
}

session::CodeChanges DiffTrees(git_repository* repo, const git_oid* older, const git_oid& newer) {
  session::CodeChanges c;
  auto nc = LookupCommit(repo, newer);
  if (!nc) return c;
  auto nt = CommitTree(nc->get());
  if (!nt) return c;
  TreePtr ot;
  if (older && !git_oid_is_zero(older)) {
    auto oc = LookupCommit(repo, *older);
    if (!oc) return c;
    auto t = CommitTree(oc->get());
    if (!t) return c;
    ot = std::move(*t);
  }
  git_diff* d = nullptr;
  if (git_diff_tree_to_tree(&d, repo, ot.get(), nt->get(), nullptr) < 0) return c;
  DiffPtr diff(d);
  size_t n = git_diff_num_deltas(diff.get());
  std::vector<int> index_of(n, -1);
  for (size_t i = 0; i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    session::FileChange fc;
    switch (delta->status) {
      case GIT_DELTA_ADDED:
        fc = {.path = delta->new_file.path, .status = "created"};
        ++c.files_created;
        break;
      case GIT_DELTA_DELETED:
        fc = {.path = delta->old_file.path, .status = "deleted"};
        ++c.files_deleted;
        break;
      case GIT_DELTA_MODIFIED:
      case GIT_DELTA_RENAMED:
      case GIT_DELTA_COPIED:
      case GIT_DELTA_TYPECHANGE:
        fc = {.path = delta->new_file.path, .status = "modified"};
        ++c.files_modified;
        break;
      default:
        continue;
    }
    index_of[i] = static_cast<int>(c.files.size());
    c.files.push_back(std::move(fc));
  }
  for (size_t i = 0; i < n; ++i) {
    if (index_of[i] < 0) continue;
    git_patch* p = nullptr;
    if (git_patch_from_diff(&p, diff.get(), i) < 0) return c;
    PatchPtr patch(p);
    if (!patch) continue;
    int64_t added = 0, removed = 0;
    size_t hunks = git_patch_num_hunks(patch.get());
    for (size_t h = 0; h < hunks; ++h) {
      int lines = git_patch_num_lines_in_hunk(patch.get(), h);
      for (int l = 0; l < lines; ++l) {
        const git_diff_line* line = nullptr;
        if (git_patch_get_line_in_hunk(&line, patch.get(), h, static_cast<size_t>(l)) < 0) continue;
        if (line->origin == GIT_DIFF_LINE_ADDITION) ++added;
        if (line->origin == GIT_DIFF_LINE_DELETION) ++removed;
      }
    }
    c.lines_added += added;
    c.lines_removed += removed;
    c.files[static_cast<size_t>(index_of[i])].lines_added = added;
    c.files[static_cast<size_t>(index_of[i])].lines_removed = removed;
  }
  return c;
}

std::optional<git_oid> FirstParent(git_commit* c) {
  if (git_commit_parentcount(c) == 0) return std::nullopt;
  const git_oid* p = git_commit_parent_id(c, 0);
  if (!p) return std::nullopt;
  return *p;
}

// Pre-order, depth first, first parents first; commits in `stop` are neither
// visited nor walked through. libgit2's revwalk sorts otherwise, so by hand.
template <class Visit>
base::Status WalkFrom(git_repository* repo, const git_oid& start, OidSet& seen, const OidSet& stop,
                      Visit&& visit) {
  std::vector<git_oid> stack = {start};
  while (!stack.empty()) {
    git_oid oid = stack.back();
    stack.pop_back();
    if (stop.count(oid) || seen.count(oid)) continue;
    auto c = LookupCommit(repo, oid);
    if (!c) return base::Fail(c.error());
    seen.insert(oid);
    visit(c->get());
    unsigned np = git_commit_parentcount(c->get());
    for (unsigned k = np; k-- > 0;) stack.push_back(*git_commit_parent_id(c->get(), k));
  }
  return base::Ok();
}

template <class Visit>
base::Status WalkBranch(const std::string& dir, Visit&& visit) {
  auto repo = TRY(Open(dir));
  git_oid head;
  if (int rc = git_reference_name_to_id(&head, repo.get(), "HEAD"); rc < 0)
    return base::Fail(base::Wrap("get HEAD", LibError(rc)));
  auto hc = LookupCommit(repo.get(), head);
  if (!hc) return base::Fail(base::Wrap("resolve HEAD commit", hc.error()));
  OidSet stop;
  if (auto base_oid = DetectBaseBranchBuiltin(repo.get())) {
    git_oidarray bases{};
    if (git_merge_bases(&bases, repo.get(), &head, &*base_oid) == 0) {
      for (size_t i = 0; i < bases.count; ++i) stop.insert(bases.ids[i]);
      git_oidarray_dispose(&bases);
    }
  }
  OidSet seen;
  if (auto w = WalkFrom(repo.get(), head, seen, stop, visit); !w)
    return base::Fail(base::Wrap("walk commits", w.error()));
  return base::Ok();
}

// The root .gitattributes as (pattern, value of linguist-generated) lines;
// none when the file is unusable.
struct AttrLine {
  IgnorePattern pattern;
  enum Kind { kSet, kUnset, kUnspecified, kValue } kind;
  std::string value;
};

bool ValidAttrName(std::string_view n) {
  if (n.empty() || n[0] == '-') return false;
  return std::all_of(n.begin(), n.end(), [](char ch) {
    return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '.';
  });
}

std::optional<std::vector<AttrLine>> ParseGeneratedAttrs(std::string_view text) {
  std::vector<AttrLine> out;
  for (const auto& raw : SplitLines(text)) {
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = SplitFields(line);
    if (fields.empty() || fields[0][0] == '#') continue;
    // Macro definitions are not allowed in this file: it then fails whole.
    if (fields[0].starts_with("[attr]")) return std::nullopt;
    std::optional<AttrLine> rec;
    for (size_t i = 1; i < fields.size(); ++i) {
      std::string_view a = fields[i];
      AttrLine::Kind kind = AttrLine::kSet;
      std::string value;
      if (a[0] == '-') {
        kind = AttrLine::kUnset;
        a.remove_prefix(1);
      } else if (a[0] == '!') {
        kind = AttrLine::kUnspecified;
        a.remove_prefix(1);
      }
      size_t eq = a.find('=');
      if (eq != std::string_view::npos && kind == AttrLine::kSet) {
        kind = AttrLine::kValue;
        value = std::string(a.substr(eq + 1));
        a = a.substr(0, eq);
      }
      if (!ValidAttrName(a)) return std::nullopt;
      if (a == "linguist-generated") rec = AttrLine{{}, kind, value};
    }
    if (!rec) continue;
    auto pats = ParseIgnorePatterns(fields[0], "");
    if (pats.empty() || pats[0].negate) continue;
    rec->pattern = pats[0];
    rec->pattern.dir_only = false;
    out.push_back(std::move(*rec));
  }
  return out;
}

base::Result<std::optional<std::string>> BuiltinFileAt(git_repository* repo, const std::string& rev,
                                                       const std::string& path) {
  auto c = Resolve(repo, rev);
  if (!c) return base::Fail(base::Wrapf(c.error(), "resolve {}: {}", rev));
  auto tree = CommitTree(c->get());
  if (!tree) return base::Fail(base::Wrapf(tree.error(), "get commit {}: {}", rev));
  git_tree_entry* e = nullptr;
  int rc = git_tree_entry_bypath(&e, tree->get(), path.c_str());
  if (rc == GIT_ENOTFOUND) return std::optional<std::string>{};
  if (rc < 0) return base::Fail(base::Wrapf(LibError(rc), "get {} at {}: {}", path, rev));
  EntryPtr entry(e);
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB)
    return base::Fail(base::Errorf("read {} at {}: not a file", path, rev));
  git_blob* b = nullptr;
  if (int brc = git_blob_lookup(&b, repo, git_tree_entry_id(entry.get())); brc < 0)
    return base::Fail(base::Wrapf(LibError(brc), "read {} at {}: {}", path, rev));
  BlobPtr blob(b);
  return std::optional<std::string>(
      std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                  static_cast<size_t>(git_blob_rawsize(blob.get()))));
}

struct Head {
  RepoPtr repo;
  CommitPtr commit;
};

base::Result<Head> HeadCommit(const std::string& dir) {
  auto repo = TRY(Open(dir));
  git_oid head;
  if (int rc = git_reference_name_to_id(&head, repo.get(), "HEAD"); rc < 0)
    return base::Fail(base::Wrap("get HEAD", LibError(rc)));
  auto c = LookupCommit(repo.get(), head);
  if (!c) return base::Fail(base::Wrap("get commit", c.error()));
  return Head{std::move(repo), std::move(*c)};
}

bool KeptIndexMode(uint32_t mode, StagedKinds kinds = StagedKinds::kFiles) {
  return mode == 0100644 || mode == 0100664 || mode == 0100755 ||
         (kinds == StagedKinds::kFilesAndLinks && mode == 0120000);
}

}  // namespace

session::GitContext BuiltinClient::Context(const std::string& dir) {
  session::GitContext c;
  c.work_dir = dir;
  auto repo = OpenRepository(dir);
  if (!repo) return c;
  git_remote* remote = nullptr;
  if (git_remote_lookup(&remote, repo->get(), "origin") == 0) {
    if (const char* url = git_remote_url(remote)) c.repository = url;
    git_remote_free(remote);
  }
  git_reference* head = nullptr;
  if (git_repository_head(&head, repo->get()) == 0) {
    RefPtr h(head);
    c.branch = git_reference_is_branch(h.get()) ? git_reference_shorthand(h.get()) : "HEAD";
  }
  return c;
}

session::CodeChanges BuiltinClient::CodeChanges(const std::string& dir) {
  auto repo = OpenRepository(dir);
  if (!repo) return {};
  git_oid head;
  if (git_reference_name_to_id(&head, repo->get(), "HEAD") < 0) return {};
  auto base_oid = DetectBaseBranchBuiltin(repo->get());
  if (!base_oid) return {};
  if (!LookupCommit(repo->get(), head) || !LookupCommit(repo->get(), *base_oid)) return {};
  git_oidarray bases{};
  if (git_merge_bases(&bases, repo->get(), &head, &*base_oid) < 0) return {};
  if (bases.count == 0) {
    git_oidarray_dispose(&bases);
    return {};
  }
  git_oid mb = bases.ids[0];
  git_oidarray_dispose(&bases);
  return DiffTrees(repo->get(), &mb, head);
}

session::CodeChanges BuiltinClient::CodeChangesForRange(const std::string& dir,
                                                        const std::string& first,
                                                        const std::string& last) {
  auto repo = OpenRepository(dir);
  if (!repo) return {};
  auto fc = CommitByHex(repo->get(), first);
  if (!fc) return {};
  git_oid last_oid;
  if (!ParseOID(last, last_oid)) return {};
  std::optional<git_oid> older;
  if (auto p = FirstParent(fc->get()); p && LookupCommit(repo->get(), *p)) older = *p;
  return DiffTrees(repo->get(), older ? &*older : nullptr, last_oid);
}

session::CodeChanges BuiltinClient::CodeChangesForCommits(const std::string& dir,
                                                          const std::vector<std::string>& shas) {
  session::CodeChanges total;
  if (shas.empty()) return total;
  auto repo = OpenRepository(dir);
  if (!repo) return total;
  std::map<std::string, FileAgg> agg;
  for (const auto& sha : shas) {
    auto c = CommitByHex(repo->get(), sha);
    if (!c) continue;
    std::optional<git_oid> parent;
    if (auto p = FirstParent(c->get()); p && LookupCommit(repo->get(), *p)) parent = *p;
    AddCommitStats(total, agg,
                   DiffTrees(repo->get(), parent ? &*parent : nullptr, *git_commit_id(c->get())));
  }
  FinalizeAggregatedFiles(total, agg);
  return total;
}

base::Result<HeadInfo> BuiltinClient::CommitHeadInfo(const std::string& dir) {
  auto head = TRY(HeadCommit(dir));
  const char* msg = git_commit_message(head.commit.get());
  HeadInfo info{OIDHex(*git_commit_id(head.commit.get())), TrimSpace(msg ? msg : "")};
  for (unsigned i = 0; i < git_commit_parentcount(head.commit.get()); ++i)
    info.parents.push_back(OIDHex(*git_commit_parent_id(head.commit.get(), i)));
  return info;
}

base::Result<GitTime> BuiltinClient::HeadAuthorTime(const std::string& dir) {
  auto head = TRY(HeadCommit(dir));
  const git_signature* a = git_commit_author(head.commit.get());
  return GitTime{static_cast<int64_t>(a->when.time), a->when.offset * 60};
}

PathTest BuiltinClient::GeneratedMatcher(const std::string& dir) {
  std::ifstream in(std::filesystem::path(dir) / ".gitattributes", std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  auto lines = ParseGeneratedAttrs(text);
  if (!lines || lines->empty()) return [](const std::string&) { return false; };
  return [rules = std::move(*lines)](const std::string& path) {
    if (path.empty()) return false;
    for (size_t i = rules.size(); i-- > 0;) {
      if (!MatchIgnore({rules[i].pattern}, path, false)) continue;
      const AttrLine& r = rules[i];
      if (r.kind == AttrLine::kSet) return true;
      if (r.kind == AttrLine::kValue) {
        std::string v = base::AsciiLower(r.value);
        return v == "true";
      }
      return false;
    }
    return false;
  };
}

base::Result<std::vector<std::string>> BuiltinClient::StagedFiles(const std::string& dir) {
  auto repo = TRY(Open(dir));
  if (git_repository_is_bare(repo.get()))
    return base::Fail(base::Wrap("get worktree", base::Error::New("repository is bare")));
  git_status_options opts = GIT_STATUS_OPTIONS_INIT;
  opts.show = GIT_STATUS_SHOW_INDEX_ONLY;
  git_status_list* list = nullptr;
  if (int rc = git_status_list_new(&list, repo.get(), &opts); rc < 0)
    return base::Fail(base::Wrap("get status", LibError(rc)));
  std::vector<std::string> out;
  size_t n = git_status_list_entrycount(list);
  for (size_t i = 0; i < n; ++i) {
    const git_status_entry* e = git_status_byindex(list, i);
    if (!e->head_to_index) continue;
    const auto* d = e->head_to_index;
    out.emplace_back(d->new_file.path ? d->new_file.path : d->old_file.path);
  }
  git_status_list_free(list);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<bool> BuiltinClient::IsMergeCommit(const std::string& dir, const std::string& sha) {
  auto repo = TRY(Open(dir));
  auto c = CommitByHex(repo.get(), sha);
  if (!c) return base::Fail(base::Wrapf(c.error(), "resolve commit {}: {}", sha));
  return git_commit_parentcount(c->get()) > 1;
}

base::Result<std::vector<std::string>> BuiltinClient::BranchCommitSHAs(const std::string& dir) {
  std::vector<std::string> out;
  TRY(WalkBranch(dir, [&](git_commit* c) { out.push_back(OIDHex(*git_commit_id(c))); }));
  return out;
}

base::Result<std::vector<BranchCommit>> BuiltinClient::BranchCommits(const std::string& dir,
                                                                     const std::string& filter) {
  std::vector<BranchCommit> out;
  TRY(WalkBranch(dir, [&](git_commit* c) {
    const char* msg = git_commit_message(c);
    std::string_view m = msg ? msg : "";
    if (!filter.empty() && m.find(filter) == std::string_view::npos) return;
    const git_signature* committer = git_commit_committer(c);
    out.push_back({.sha = OIDHex(*git_commit_id(c)),
                   .message = TrimSpace(m),
                   .committed_at = static_cast<int64_t>(committer->when.time),
                   .utc_offset = committer->when.offset * 60,
                   .parents = git_commit_parentcount(c)});
  }));
  return out;
}

namespace {

using WalkPtr = std::unique_ptr<git_revwalk, GitDeleter<git_revwalk, git_revwalk_free>>;

base::Result<WalkPtr> NewWalk(git_repository* repo) {
  git_revwalk* w = nullptr;
  if (int rc = git_revwalk_new(&w, repo); rc < 0) return base::Fail(LibError(rc));
  WalkPtr walk(w);
  git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME);
  return walk;
}

// Pushes (or hides) every name that is a commit of the repository; the
// others are left out as git's side leaves them out. The count pushed.
size_t AddCommits(git_repository* repo, git_revwalk* walk, const std::vector<std::string>& names,
                  bool hide) {
  size_t n = 0;
  for (const auto& name : names) {
    git_oid oid;
    if (!ParseOID(name, oid) || !LookupCommit(repo, oid)) continue;
    if ((hide ? git_revwalk_hide(walk, &oid) : git_revwalk_push(walk, &oid)) == 0) ++n;
  }
  return n;
}

}  // namespace

base::Result<std::map<std::string, std::string>> BuiltinClient::StagedAdditions(
    const std::string& dir) {
  auto repo = TRY(Open(dir));
  TreePtr head_tree;
  git_oid head;
  // An unborn branch compares the index with no tree.
  if (git_reference_name_to_id(&head, repo.get(), "HEAD") == 0) {
    auto c = LookupCommit(repo.get(), head);
    if (!c) return base::Fail(base::Wrap("get commit", c.error()));
    auto t = CommitTree(c->get());
    if (!t) return base::Fail(base::Wrap("get tree", t.error()));
    head_tree = std::move(*t);
  }
  git_index* ix = nullptr;
  if (int rc = git_repository_index(&ix, repo.get()); rc < 0)
    return base::Fail(base::Wrap("read index", LibError(rc)));
  IndexPtr index(ix);
  git_diff* d = nullptr;
  if (int rc = git_diff_tree_to_index(&d, repo.get(), head_tree.get(), index.get(), nullptr);
      rc < 0)
    return base::Fail(base::Wrap("diff --cached", LibError(rc)));
  DiffPtr diff(d);
  git_diff_find_options fopts = GIT_DIFF_FIND_OPTIONS_INIT;
  fopts.flags = GIT_DIFF_FIND_RENAMES | GIT_DIFF_FIND_COPIES;
  fopts.rename_threshold = 50;
  fopts.copy_threshold = 50;
  if (int rc = git_diff_find_similar(diff.get(), &fopts); rc < 0)
    return base::Fail(base::Wrap("diff --cached", LibError(rc)));
  std::map<std::string, std::string> added;
  for (size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (!delta->new_file.path) continue;
    if (delta->status == GIT_DELTA_ADDED) {
      added.emplace(delta->new_file.path, "");
    } else if ((delta->status == GIT_DELTA_RENAMED || delta->status == GIT_DELTA_COPIED) &&
               delta->old_file.path &&
               std::string_view(delta->old_file.path) != delta->new_file.path) {
      added[delta->new_file.path] = delta->old_file.path;
    }
  }
  return added;
}

base::Result<std::vector<BranchCommit>> BuiltinClient::RangeCommits(const std::string& dir,
                                                                    const CommitRange& range,
                                                                    const std::string& filter) {
  auto repo = TRY(Open(dir));
  auto walk = TRY(NewWalk(repo.get()));
  std::vector<BranchCommit> out;
  if (AddCommits(repo.get(), walk.get(), range.tips, false) == 0) return out;
  AddCommits(repo.get(), walk.get(), range.ends, true);
  if (range.beyond_base)
    for (const git_oid& base_oid : BaseOids(repo.get(), range.branches))
      if (int rc = git_revwalk_hide(walk.get(), &base_oid); rc < 0)
        return base::Fail(base::Wrap("walk commits", LibError(rc)));
  git_oid oid;
  int rc;
  while ((rc = git_revwalk_next(&oid, walk.get())) == 0) {
    auto c = LookupCommit(repo.get(), oid);
    if (!c) return base::Fail(base::Wrap("walk commits", c.error()));
    const char* msg = git_commit_message(c->get());
    std::string_view m = msg ? msg : "";
    if (!filter.empty() && m.find(filter) == std::string_view::npos) continue;
    const git_signature* committer = git_commit_committer(c->get());
    out.push_back({.sha = OIDHex(oid),
                   .message = TrimSpace(m),
                   .committed_at = static_cast<int64_t>(committer->when.time),
                   .utc_offset = committer->when.offset * 60,
                   .parents = git_commit_parentcount(c->get())});
  }
  if (rc != GIT_ITEROVER) return base::Fail(base::Wrap("walk commits", LibError(rc)));
  return out;
}

namespace {

// Those of `shas` (commits of the repository) that the walk with `hide`
// hiding its side does not reach from them.
template <class Hide>
base::Result<std::set<std::string>> Reached(const std::string& dir,
                                            const std::vector<std::string>& shas, Hide&& hide) {
  auto repo = TRY(Open(dir));
  auto walk = TRY(NewWalk(repo.get()));
  std::set<std::string> wanted;
  for (const auto& s : shas) {
    git_oid oid;
    if (ParseOID(s, oid) && LookupCommit(repo.get(), oid)) wanted.insert(OIDHex(oid));
  }
  if (AddCommits(repo.get(), walk.get(), {wanted.begin(), wanted.end()}, false) == 0)
    return std::set<std::string>{};
  auto hidden = TRY(hide(repo.get(), walk.get()));
  if (!hidden) return std::set<std::string>{};
  // What the walk still reaches is beyond the hidden side.
  git_oid oid;
  int rc;
  while ((rc = git_revwalk_next(&oid, walk.get())) == 0) wanted.erase(OIDHex(oid));
  if (rc != GIT_ITEROVER) return base::Fail(base::Wrap("walk commits", LibError(rc)));
  return wanted;
}

}  // namespace

base::Result<std::set<std::string>> BuiltinClient::RemoteReachable(
    const std::string& dir, const std::vector<std::string>& shas) {
  return Reached(dir, shas, [](git_repository*, git_revwalk* walk) -> base::Result<bool> {
    // A glob that matches no ref hides nothing.
    if (int rc = git_revwalk_hide_glob(walk, "refs/remotes/*"); rc < 0 && rc != GIT_ENOTFOUND)
      return base::Fail(base::Wrap("hide remote-tracking branches", LibError(rc)));
    return true;
  });
}

base::Result<std::set<std::string>> BuiltinClient::ReachableFrom(
    const std::string& dir, const std::vector<std::string>& shas,
    const std::vector<std::string>& tips) {
  return Reached(dir, shas, [&](git_repository* repo, git_revwalk* walk) -> base::Result<bool> {
    return AddCommits(repo, walk, tips, true) > 0;
  });
}

base::Result<std::set<std::string>> BuiltinClient::LocalReachableSHAs(const std::string& dir) {
  auto repo = TRY(Open(dir));
  git_branch_iterator* it = nullptr;
  if (int rc = git_branch_iterator_new(&it, repo.get(), GIT_BRANCH_LOCAL); rc < 0)
    return base::Fail(base::Wrap("list branches", LibError(rc)));
  std::unique_ptr<git_branch_iterator, GitDeleter<git_branch_iterator, git_branch_iterator_free>>
      iter(it);
  OidSet seen;
  const OidSet none;
  std::set<std::string> out;
  git_reference* ref = nullptr;
  git_branch_t type;
  std::vector<git_oid> tips;
  while (git_branch_next(&ref, &type, iter.get()) == 0) {
    RefPtr r(ref);
    git_object* obj = nullptr;
    if (git_reference_peel(&obj, r.get(), GIT_OBJECT_COMMIT) < 0) continue;
    ObjectPtr o(obj);
    tips.push_back(*git_object_id(o.get()));
  }
  // Each worktree's HEAD too, as git's side lists them: the worktrees share
  // one store.
  git_oid head;
  if (git_reference_name_to_id(&head, repo.get(), "HEAD") == 0) tips.push_back(head);
  git_strarray names{};
  if (git_worktree_list(&names, repo.get()) == 0) {
    for (size_t i = 0; i < names.count; ++i) {
      git_worktree* wt = nullptr;
      if (git_worktree_lookup(&wt, repo.get(), names.strings[i]) < 0) continue;
      git_repository* wrepo = nullptr;
      if (git_repository_open_from_worktree(&wrepo, wt) == 0) {
        if (git_reference_name_to_id(&head, wrepo, "HEAD") == 0) tips.push_back(head);
        git_repository_free(wrepo);
      }
      git_worktree_free(wt);
    }
    git_strarray_dispose(&names);
  }
  for (const git_oid& tip : tips) {
    if (!LookupCommit(repo.get(), tip)) continue;
    auto w = WalkFrom(repo.get(), tip, seen, none,
                      [&](git_commit* c) { out.insert(OIDHex(*git_commit_id(c))); });
    if (!w) return base::Fail(base::Wrap("walk branches", w.error()));
  }
  return out;
}

base::Result<std::vector<FileLines>> BuiltinClient::CommitLines(const std::string& dir,
                                                                const std::string& sha) {
  auto repo = TRY(Open(dir));
  auto c = CommitByHex(repo.get(), sha);
  if (!c) return base::Fail(base::Wrapf(c.error(), "get commit {}: {}", sha));
  auto tree = CommitTree(c->get());
  if (!tree) return base::Fail(base::Wrapf(tree.error(), "get tree of {}: {}", sha));
  TreePtr ptree;
  if (git_commit_parentcount(c->get()) > 0) {
    git_commit* p = nullptr;
    if (int rc = git_commit_parent(&p, c->get(), 0); rc < 0)
      return base::Fail(base::Wrapf(LibError(rc), "get parent of {}: {}", sha));
    CommitPtr parent(p);
    auto pt = CommitTree(parent.get());
    if (!pt) return base::Fail(base::Wrapf(pt.error(), "get parent tree of {}: {}", sha));
    ptree = std::move(*pt);
  }
  git_diff_options dopts = GIT_DIFF_OPTIONS_INIT;
  dopts.context_lines = 0;
  dopts.interhunk_lines = 0;
  git_diff* d = nullptr;
  if (int rc = git_diff_tree_to_tree(&d, repo.get(), ptree.get(), tree->get(), &dopts); rc < 0)
    return base::Fail(base::Wrapf(LibError(rc), "diff {}: {}", sha));
  DiffPtr diff(d);
  git_diff_find_options fopts = GIT_DIFF_FIND_OPTIONS_INIT;
  fopts.flags = GIT_DIFF_FIND_RENAMES;
  fopts.rename_threshold = 50;
  fopts.rename_limit = SIZE_MAX / 2;
  if (int rc = git_diff_find_similar(diff.get(), &fopts); rc < 0)
    return base::Fail(base::Wrapf(LibError(rc), "diff {}: {}", sha));
  std::vector<FileLines> out;
  size_t n = git_diff_num_deltas(diff.get());
  for (size_t i = 0; i < n; ++i) {
    git_patch* p = nullptr;
    if (int rc = git_patch_from_diff(&p, diff.get(), i); rc < 0)
      return base::Fail(base::Wrapf(LibError(rc), "patch {}: {}", sha));
    PatchPtr patch(p);
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    size_t hunks = patch ? git_patch_num_hunks(patch.get()) : 0;
    if (delta->flags & GIT_DIFF_FLAG_BINARY) continue;
    bool renamed = delta->status == GIT_DELTA_RENAMED;
    // A patch without lines that is no rename (an empty file, a mode
    // change) tells the line attribution nothing.
    if (hunks == 0 && !renamed) continue;
    FileLines rec;
    if (delta->status != GIT_DELTA_DELETED) {
      rec.path = delta->new_file.path;
      if (delta->status != GIT_DELTA_ADDED && delta->old_file.path &&
          rec.path != delta->old_file.path)
        rec.old_path = delta->old_file.path;
    } else {
      rec.path = delta->old_file.path;
    }
    for (size_t h = 0; h < hunks; ++h) {
      const git_diff_hunk* hk = nullptr;
      size_t lines = 0;
      if (git_patch_get_hunk(&hk, &lines, patch.get(), h) < 0) continue;
      Hunk hunk;
      // With no context an insertion names the old line it follows.
      hunk.old_start = hk->old_lines == 0 ? hk->old_start + 1 : hk->old_start;
      for (size_t l = 0; l < lines; ++l) {
        const git_diff_line* line = nullptr;
        if (git_patch_get_line_in_hunk(&line, patch.get(), h, l) < 0) continue;
        std::string text(line->content, line->content_len);
        if (text.ends_with('\n')) text.pop_back();
        if (line->origin == GIT_DIFF_LINE_ADDITION) {
          rec.added.push_back(text);
          hunk.added.push_back(std::move(text));
        } else if (line->origin == GIT_DIFF_LINE_DELETION) {
          rec.removed.push_back(text);
          hunk.removed.push_back(std::move(text));
        }
      }
      rec.hunks.push_back(std::move(hunk));
    }
    out.push_back(std::move(rec));
  }
  return out;
}

base::Result<std::map<std::string, std::string>> BuiltinClient::Renames(const std::string& dir,
                                                                        const std::string& from,
                                                                        const std::string& to) {
  auto repo = TRY(Open(dir));
  TreePtr trees[2];
  const std::string* revs[2] = {&from, &to};
  for (int k = 0; k < 2; ++k) {
    auto c = Resolve(repo.get(), *revs[k]);
    if (!c) return base::Fail(base::Wrapf(c.error(), "resolve {}: {}", *revs[k]));
    auto t = CommitTree(c->get());
    if (!t) return base::Fail(base::Wrapf(t.error(), "get tree of {}: {}", *revs[k]));
    trees[k] = std::move(*t);
  }
  git_diff* d = nullptr;
  if (int rc = git_diff_tree_to_tree(&d, repo.get(), trees[0].get(), trees[1].get(), nullptr);
      rc < 0)
    return base::Fail(base::Wrapf(LibError(rc), "diff {} {}: {}", from, to));
  DiffPtr diff(d);
  git_diff_find_options fopts = GIT_DIFF_FIND_OPTIONS_INIT;
  fopts.flags = GIT_DIFF_FIND_RENAMES;
  fopts.rename_threshold = 50;
  fopts.rename_limit = SIZE_MAX / 2;
  if (int rc = git_diff_find_similar(diff.get(), &fopts); rc < 0)
    return base::Fail(base::Wrapf(LibError(rc), "diff {} {}: {}", from, to));
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
    if (delta->status != GIT_DELTA_RENAMED) continue;
    if (delta->old_file.path && delta->new_file.path &&
        std::string_view(delta->old_file.path) != delta->new_file.path)
      out[delta->old_file.path] = delta->new_file.path;
  }
  return out;
}

base::Result<std::optional<std::string>> BuiltinClient::FileAt(const std::string& dir,
                                                               const std::string& rev,
                                                               const std::string& path) {
  auto repo = TRY(Open(dir));
  return BuiltinFileAt(repo.get(), rev, path);
}

base::Result<FileContents> BuiltinClient::FilesAt(const std::string& dir, const std::string& rev,
                                                  const std::vector<std::string>& paths) {
  FileContents out;
  for (const auto& p : paths) {
    auto one = FileAt(dir, rev, p);
    if (!one) return base::Fail(base::Wrapf(one.error(), "read {} at {}: {}", p, rev));
    out[p] = std::move(*one);
  }
  return out;
}

base::Result<std::vector<BlameLine>> BuiltinClient::Blame(const std::string& dir,
                                                          const std::string& rev,
                                                          const std::string& path) {
  auto repo = TRY(Open(dir));
  auto c = Resolve(repo.get(), rev);
  if (!c) return base::Fail(base::Wrapf(c.error(), "resolve {}: {}", rev));
  auto content = BuiltinFileAt(repo.get(), rev, path);
  if (!content) return base::Fail(base::Wrapf(content.error(), "blame {} at {}: {}", path, rev));
  if (!*content) return std::vector<BlameLine>{};
  git_blame_options bopts = GIT_BLAME_OPTIONS_INIT;
  bopts.newest_commit = *git_commit_id(c->get());
  git_blame* b = nullptr;
  if (int rc = git_blame_file(&b, repo.get(), path.c_str(), &bopts); rc < 0)
    return base::Fail(base::Wrapf(LibError(rc), "blame {} at {}: {}", path, rev));
  std::unique_ptr<git_blame, GitDeleter<git_blame, git_blame_free>> blame(b);
  std::vector<BlameLine> out;
  std::string_view text = **content;
  size_t lineno = 1;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const git_blame_hunk* h = git_blame_get_hunk_byline(blame.get(), lineno++);
    out.push_back({h ? OIDHex(h->final_commit_id) : std::string(), std::string(line)});
  }
  return out;
}

base::Result<std::map<std::string, std::string>> BuiltinClient::SnapshotIndex(
    const std::string& dir) {
  return SnapshotIndexOf(dir, StagedKinds::kFiles);
}

base::Result<std::map<std::string, std::string>> BuiltinClient::SnapshotIndexOf(
    const std::string& dir, StagedKinds kinds) {
  auto r = OpenRepository(dir);
  if (!r) return base::Fail(base::Wrap("open repository", r.error()));
  git_index* ix = nullptr;
  if (int rc = git_repository_index(&ix, r->get()); rc < 0)
    return base::Fail(base::Wrap("load index", LibError(rc)));
  IndexPtr index(ix);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < git_index_entrycount(index.get()); ++i) {
    const git_index_entry* e = git_index_get_byindex(index.get(), i);
    if (GIT_INDEX_ENTRY_STAGE(e) != 0 || !KeptIndexMode(e->mode, kinds)) continue;
    out[e->path] = OIDHex(e->id);
  }
  return out;
}

base::Result<std::map<std::string, std::string>> BuiltinClient::IndexBlobs(
    const std::string& dir, const std::map<std::string, std::string>& blob_ids) {
  std::map<std::string, std::string> out;
  if (blob_ids.empty()) return out;
  auto r = OpenRepository(dir);
  if (!r) return base::Fail(base::Wrap("open repository", r.error()));
  for (const auto& [path, id] : blob_ids) {
    git_oid oid{};
    ParseOID(id, oid);  // an id that does not parse names no object
    git_blob* b = nullptr;
    if (int rc = git_blob_lookup(&b, r->get(), &oid); rc < 0)
      return base::Fail(base::Wrapf(LibError(rc), "load staged blob {}: {}", path));
    BlobPtr blob(b);
    out[path] = std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                            static_cast<size_t>(git_blob_rawsize(blob.get())));
  }
  return out;
}

base::Result<std::string> BuiltinClient::IndexFile(const std::string& dir,
                                                   const std::string& path) {
  auto r = OpenRepository(dir);
  if (!r) return base::Fail(base::Wrap("open repository", r.error()));
  git_index* ix = nullptr;
  if (int rc = git_repository_index(&ix, r->get()); rc < 0)
    return base::Fail(base::Wrap("load index", LibError(rc)));
  IndexPtr index(ix);
  const git_index_entry* e = git_index_get_bypath(index.get(), path.c_str(), 0);
  if (!e || !KeptIndexMode(e->mode)) return base::Failf("staged file {} not found", path);
  git_blob* b = nullptr;
  if (int rc = git_blob_lookup(&b, r->get(), &e->id); rc < 0)
    return base::Fail(base::Wrapf(LibError(rc), "load staged blob {}: {}", path));
  BlobPtr blob(b);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                     static_cast<size_t>(git_blob_rawsize(blob.get())));
}

}  // namespace qb::trace::git
