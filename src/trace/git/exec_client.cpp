#include <algorithm>
#include <ctime>
#include <set>

#include "base/gotext.h"
#include "base/process.h"
#include "trace/git/client.h"
#include "trace/git/repo_files.h"
#include "trace/git/run.h"

namespace qb::trace::git {

namespace {

int32_t LocalOffset(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm_local {};
  localtime_r(&t, &tm_local);
  return static_cast<int32_t>(tm_local.tm_gmtoff);
}

std::optional<int64_t> ParseSeconds(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') i = 1;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

session::CodeChanges DiffStats(const std::string& dir, const std::string& range) {
  // --no-textconv: a user's text conversion filter must not change counts.
  std::string numstat = GitOutput(dir, {"diff", "--no-color", "--no-textconv", "--numstat", range});
  std::string names =
      GitOutput(dir, {"diff", "--no-color", "--no-textconv", "--name-status", range});
  return ParseDiffStats(numstat, names);
}

std::string ResolveMergeBase(const std::string& dir) {
  std::string base = DetectBaseBranch(dir);
  if (base.empty()) return "";
  return GitOutput(dir, {"merge-base", base, "HEAD"});
}

// The object format decides which empty tree stands for a root's parent.
std::string_view EmptyTree(const std::string& dir) {
  std::string fmt = GitOutput(dir, {"rev-parse", "--show-object-format"});
  return fmt == "sha256" ? kEmptyTreeSHA256 : kEmptyTreeSHA1;
}

std::string CommitParentOrEmptyTree(const std::string& dir, const std::string& sha) {
  std::string parent = GitOutput(dir, {"rev-parse", "--verify", "--quiet", sha + "^"});
  if (!parent.empty()) return parent;
  return std::string(EmptyTree(dir));
}

// Commits per git process of a batched read: bounds one child's output,
// and its time under the child limit, on a long branch.
constexpr size_t kCommitsPerBatch = 500;

// (object id, type) of every name by one `cat-file --batch-check`, in
// order ("missing" for a name that names nothing); none when git fails or
// answers anything else.
std::optional<std::vector<ObjectType>> ObjectTypes(const std::string& dir,
                                                   const std::vector<std::string>& names) {
  std::string request;
  for (const auto& n : names) request += n + "\n";
  auto ans =
      GitRawOutput(dir, {"cat-file", std::string(kObjectTypeFormat)}, {.stdin_text = request});
  if (!ans) return std::nullopt;
  return ParseObjectTypes(*ans, names);
}

// The full ids among `shas` that name commits, each once, in first-seen
// order: git names every record it gives back by the commit's full id, and
// one name it cannot show fails a whole run, so only those are batched.
// `lead` names asked before them (answered in `lead_types`) share the run.
std::vector<std::string> BatchableCommits(const std::string& dir,
                                          const std::vector<std::string>& shas,
                                          const std::vector<std::string>& lead = {},
                                          std::vector<ObjectType>* lead_types = nullptr) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const auto& sha : shas)
    if (IsFullHexSHA(sha) && seen.insert(sha).second) ids.push_back(sha);
  if (ids.empty()) return ids;
  std::vector<std::string> names = lead;
  names.insert(names.end(), ids.begin(), ids.end());
  auto types = ObjectTypes(dir, names);
  if (!types) return {};
  if (lead_types) lead_types->assign(types->begin(), types->begin() + lead.size());
  std::vector<std::string> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& [id, type] = (*types)[lead.size() + i];
    if (id == ids[i] && type == "commit") out.push_back(ids[i]);
  }
  return out;
}

// One `git log` for many commits (BatchableCommits), each diffed against
// its first parent (a root commit against the empty tree) as the
// one-commit operations diff it; `diff_args` choose the form and `settings`
// go before "log". A chunk whose run fails, or whose records are not the
// commits asked in their order, answers nothing, so its commits are read
// one at a time.
std::map<std::string, std::string> LogRecordsOfCommits(const std::string& dir,
                                                       const std::vector<std::string>& asked,
                                                       const std::vector<std::string>& settings,
                                                       const std::vector<std::string>& diff_args) {
  std::map<std::string, std::string> out;
  std::vector<std::string> args = settings;
  // --root and --diff-merges: a user's log.showRoot or log.diffMerges must
  // not change which diff a commit gets.
  for (const char* a : {"log", "--stdin", "--no-walk=unsorted", "--root",
                        "--diff-merges=first-parent", "--format=%x00%H"})
    args.emplace_back(a);
  args.insert(args.end(), diff_args.begin(), diff_args.end());
  for (size_t first = 0; first < asked.size(); first += kCommitsPerBatch) {
    size_t last = std::min(asked.size(), first + kCommitsPerBatch);
    std::string request;
    for (size_t i = first; i < last; ++i) request += asked[i] + "\n";
    auto ans = GitRawOutput(dir, args, {.stdin_text = request});
    if (!ans) continue;
    auto records = SplitCommitRecords(*ans);
    if (!records || records->size() != last - first) continue;
    bool in_order = true;
    for (size_t i = first; i < last && in_order; ++i)
      in_order = (*records)[i - first].first == asked[i];
    if (!in_order) continue;
    for (size_t i = first; i < last; ++i)
      out.emplace(asked[i], std::string((*records)[i - first].second));
  }
  return out;
}

base::Status PathAt(const std::string& dir, const std::string& rev, bool& present,
                    const std::string& path) {
  if (auto c = CheckRevision(rev); !c)
    return base::Fail(base::Wrapf(c.error(), "resolve {}: {}", rev));
  auto r = GitRawOutput(dir, {"rev-parse", "--verify", "--quiet", rev + "^{commit}"});
  if (!r) return base::Fail(base::Wrapf(r.error(), "resolve {}: {}", rev));
  present = GitRawOutput(dir, {"cat-file", "-e", rev + ":" + path}).has_value();
  return base::Ok();
}

// The staged index as git lists it, where its file is not read plainly.
base::Result<std::map<std::string, std::string>> StagedIndexOfGit(const std::string& dir,
                                                                  StagedKinds kinds) {
  auto out = GitRawOutput(dir, {"ls-files", "--stage", "-z", "--"});
  if (!out) return base::Fail(base::Wrap("list staged files", out.error()));
  return ParseStagedIndex(*out, kinds);
}

}  // namespace

std::string DetectBaseBranch(const std::string& dir) {
  std::string head = GitOutput(dir, {"symbolic-ref", "refs/remotes/origin/HEAD"});
  if (!head.empty()) return head;
  for (const char* cand : {"origin/main", "origin/master"})
    if (!GitOutput(dir, {"rev-parse", "--verify", "--quiet", cand}).empty()) return cand;
  return "";
}

std::vector<std::string> BaseRefs(const std::string& dir,
                                  const std::vector<std::string>& branches) {
  if (std::string base = DetectBaseBranch(dir); !base.empty()) return {base};
  std::vector<std::string> out;
  for (auto& ref :
       SplitLines(GitOutput(dir, {"for-each-ref", "--format=%(refname)", "refs/remotes/"})))
    if (std::string r = TrimSpace(ref); IsBaseRemoteRef(r, branches)) out.push_back(std::move(r));
  return out;
}

session::GitContext ExecClient::Context(const std::string& dir) {
  session::GitContext c;
  c.work_dir = dir;
  c.repository = GitOutput(dir, {"config", "--get", "remote.origin.url"});
  c.branch = GitOutput(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  return c;
}

session::CodeChanges ExecClient::CodeChanges(const std::string& dir) {
  std::string mb = ResolveMergeBase(dir);
  if (mb.empty() || !ValidRevision(mb)) return {};
  return DiffStats(dir, mb + "...HEAD");
}

session::CodeChanges ExecClient::CodeChangesForRange(const std::string& dir,
                                                     const std::string& first,
                                                     const std::string& last) {
  if (!ValidRevision(first) || !ValidRevision(last)) return {};
  return DiffStats(dir, first + "^.." + last);
}

session::CodeChanges ExecClient::CodeChangesForCommits(const std::string& dir,
                                                       const std::vector<std::string>& shas) {
  session::CodeChanges total;
  if (shas.empty()) return total;
  const std::vector<std::string> forms = {"--no-color", "--no-textconv"};
  auto with = [&forms](const char* form) {
    std::vector<std::string> args = forms;
    args.emplace_back(form);
    return args;
  };
  std::vector<std::string> commits = BatchableCommits(dir, shas);
  std::map<std::string, std::string> numstat, names;
  if (!commits.empty()) numstat = LogRecordsOfCommits(dir, commits, {}, with("--numstat"));
  if (!numstat.empty()) names = LogRecordsOfCommits(dir, commits, {}, with("--name-status"));
  std::map<std::string, FileAgg> agg;
  for (const auto& sha : shas) {
    if (!ValidRevision(sha)) continue;
    auto n = numstat.find(sha), s = names.find(sha);
    if (n != numstat.end() && s != names.end()) {
      // Trimmed as the one-commit run's output is.
      AddCommitStats(total, agg,
                     ParseDiffStats(TrimSpaceView(n->second), TrimSpaceView(s->second)));
      continue;
    }
    std::string parent = CommitParentOrEmptyTree(dir, sha);
    AddCommitStats(total, agg, DiffStats(dir, parent + ".." + sha));
  }
  FinalizeAggregatedFiles(total, agg);
  return total;
}

base::Result<std::set<std::string>> ExecClient::LocalReachableSHAs(const std::string& dir) {
  std::set<std::string> out;
  // The worktrees share one store: a commit only a worktree's detached HEAD
  // holds (a rebase in progress there, say) is as alive as a branch's.
  std::string heads;
  for (const auto& line : SplitLines(GitOutput(dir, {"worktree", "list", "--porcelain"})))
    if (std::string_view l = line; l.starts_with("HEAD ") && IsFullHexSHA(TrimSpace(l.substr(5))))
      heads += TrimSpace(l.substr(5)) + "\n";
  auto ans = GitRawOutput(dir, {"rev-list", "--branches=*", "--stdin"}, {.stdin_text = heads});
  if (!ans) return out;
  // A long history gives a hundred thousand names: sorted first (by their
  // leading digits, then whole), they go into the set at its end each,
  // with no search and no copy of the lines between.
  std::vector<std::pair<uint64_t, std::string_view>> ids;
  std::string_view text = *ans;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view t = TrimSpaceView(text.substr(start, nl - start));
    start = nl + 1;
    if (t.empty()) continue;
    uint64_t lead = 0;
    for (size_t i = 0; i < 8; ++i)
      lead = lead << 8 | (i < t.size() ? static_cast<unsigned char>(t[i]) : 0);
    ids.emplace_back(lead, t);
  }
  std::sort(ids.begin(), ids.end());
  for (const auto& [lead, id] : ids)
    if (out.empty() || *out.rbegin() != id) out.emplace_hint(out.end(), id);
  return out;
}

PathTest ExecClient::GeneratedMatcher(const std::string& dir) {
  return [dir](const std::string& path) {
    if (path.empty()) return false;
    std::string ans = GitOutput(dir, {"check-attr", "linguist-generated", "--", path});
    if (ans.empty()) return false;
    size_t i = ans.rfind(": ");
    std::string value = i == std::string::npos ? ans : ans.substr(i + 2);
    return value == "true" || value == "set";
  };
}

base::Result<HeadInfo> ExecClient::CommitHeadInfo(const std::string& dir) {
  // The parents come along: the post-commit hook's merge test would
  // otherwise be a git process of its own.
  auto loose = ReadHeadCommitLog(dir);
  auto r = ParseHeadRecord(loose ? *loose
                                 : GitOutput(dir, {"log", "-1", "--format=%H%n%P%n%B", "HEAD"}));
  if (!r) return base::Fail("git log HEAD: no output");
  return HeadInfo{std::move(r->sha), std::move(r->message), std::move(r->parents)};
}

base::Result<HeadAndPaths> ExecClient::CommitHeadWithPaths(const std::string& dir) {
  // The log of HEAD diffs it against its parent as `diff <sha>^..<sha>`
  // does; a root commit, which that range cannot name, and a merge, which
  // log does not diff, get no paths: for them the loose commit answers.
  if (auto loose = ReadHeadCommitLog(dir)) {
    auto r = ParseHeadRecord(*loose);
    if (r && r->parents.size() != 1)
      return HeadAndPaths{{std::move(r->sha), std::move(r->message), std::move(r->parents)}, {}};
  }
  auto ans = GitRawOutput(dir, {"log", "-1", "-z", "--name-status", "--format=%H%n%P%n%B", "HEAD"});
  auto r = ParseHeadRecord(ans ? std::string_view(*ans) : std::string_view());
  if (!r) return base::Fail("git log HEAD: no output");
  if (r->parents.size() != 1) r->paths.clear();
  return HeadAndPaths{{std::move(r->sha), std::move(r->message), std::move(r->parents)},
                      std::move(r->paths)};
}

base::Result<GitTime> ExecClient::HeadAuthorTime(const std::string& dir) {
  std::string ans = GitOutput(dir, {"log", "-1", "--format=%at", "HEAD"});
  auto secs = ParseSeconds(ans);
  if (!secs) {
    return base::Fail(base::Error::WithCause(
        fmt::format("git log HEAD author date {}: invalid integer", base::Quote(ans)),
        base::Error::New("invalid integer")));
  }
  return GitTime{*secs, LocalOffset(*secs)};
}

base::Result<std::vector<std::string>> ExecClient::StagedFiles(const std::string& dir) {
  // NUL-separated: the line form quotes a path with a newline, a tab or a
  // byte past ASCII, and the quoted text matches no ledger entry.
  auto ans = GitRawOutput(dir, {"diff", "--cached", "--name-only", "-z"});
  if (!ans || ans->empty()) return std::vector<std::string>{};
  return SplitNul(*ans);
}

base::Result<bool> ExecClient::IsMergeCommit(const std::string& dir, const std::string& sha) {
  if (auto c = CheckRevision(sha); !c)
    return base::Fail(base::Wrapf(c.error(), "rev-list {}: {}", sha));
  auto out = GitRawOutput(dir, {"rev-list", "--no-walk", "--parents", sha});
  if (!out) return base::Fail(base::Wrapf(out.error(), "rev-list {}: {}", sha));
  return SplitFields(*out).size() > 2;
}

base::Result<std::vector<std::string>> ExecClient::BranchCommitSHAs(const std::string& dir) {
  std::vector<std::string> args = {"rev-list", "--topo-order", "HEAD"};
  if (std::string base = DetectBaseBranch(dir); !base.empty()) args.push_back("^" + base);
  std::string ans = GitOutput(dir, args);
  if (ans.empty()) return std::vector<std::string>{};
  return SplitLines(ans);
}

base::Result<std::vector<BranchCommit>> ExecClient::BranchCommits(const std::string& dir,
                                                                  const std::string& filter) {
  std::vector<std::string> args = {"log", "--topo-order", BranchLogFormat()};
  if (!filter.empty()) {
    args.push_back("--fixed-strings");
    args.push_back("--grep=" + filter);
  }
  args.push_back("HEAD");
  std::vector<std::string> branch;
  if (std::string name = GitOutput(dir, {"symbolic-ref", "--short", "-q", "HEAD"}); !name.empty())
    branch.push_back(std::move(name));
  for (const auto& base : BaseRefs(dir, branch)) args.push_back("^" + base);
  auto out = GitRawOutput(dir, args);
  if (!out) return base::Fail(base::Wrap("git log", out.error()));
  auto list = TRY(ParseBranchLog(*out, 0));
  for (auto& c : list) c.utc_offset = LocalOffset(c.committed_at);
  return list;
}

base::Result<std::map<std::string, std::string>> ExecClient::StagedAdditions(
    const std::string& dir) {
  auto out = GitRawOutput(dir, {"diff", "--cached", "--no-ext-diff", "--no-textconv", "-M", "-C",
                                "--name-status", "-z", "--diff-filter=ACR"});
  if (!out) return base::Fail(base::Wrap("diff --cached", out.error()));
  std::vector<std::string_view> parts;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    parts.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  // An addition is its status and path; a rename or copy its status, the
  // old path and the new one.
  std::map<std::string, std::string> added;
  for (size_t i = 0; i < parts.size();) {
    std::string_view status = parts[i];
    bool two = !status.empty() && (status[0] == 'R' || status[0] == 'C');
    if (i + (two ? 2 : 1) >= parts.size()) break;
    if (two) {
      if (!parts[i + 2].empty()) added[std::string(parts[i + 2])] = std::string(parts[i + 1]);
      i += 3;
    } else {
      if (!parts[i + 1].empty()) added.emplace(std::string(parts[i + 1]), "");
      i += 2;
    }
  }
  return added;
}

base::Result<std::vector<BranchCommit>> ExecClient::RangeCommits(const std::string& dir,
                                                                 const CommitRange& range,
                                                                 const std::string& filter) {
  // Only names of commits the repository holds reach git: one it lacks (a
  // remote's tip never fetched) would fail the whole walk.
  std::vector<std::string> tips = BatchableCommits(dir, range.tips);
  if (tips.empty()) return std::vector<BranchCommit>{};
  std::string revs;
  for (const auto& t : tips) revs += t + "\n";
  for (const auto& e : BatchableCommits(dir, range.ends)) revs += "^" + e + "\n";
  std::vector<std::string> args = {"log", "--topo-order", BranchLogFormat()};
  if (!filter.empty()) {
    args.push_back("--fixed-strings");
    args.push_back("--grep=" + filter);
  }
  if (range.beyond_base)
    for (const auto& base : BaseRefs(dir, range.branches)) revs += "^" + base + "\n";
  args.push_back("--stdin");
  auto out = GitRawOutput(dir, args, {.stdin_text = revs});
  if (!out) return base::Fail(base::Wrap("git log", out.error()));
  auto list = TRY(ParseBranchLog(*out, 0));
  for (auto& c : list) c.utc_offset = LocalOffset(c.committed_at);
  return list;
}

namespace {

// Those of `commits` (full ids of commits) that the walk of `args` with
// `hidden` (more revisions, each on a line of its own) does not list: git
// lists what the hidden side does not reach.
base::Result<std::set<std::string>> Reached(const std::string& dir,
                                            std::vector<std::string> commits,
                                            const std::vector<std::string>& args,
                                            const std::string& hidden) {
  std::string revs;
  for (const auto& c : commits) revs += c + "\n";
  auto out = GitRawOutput(dir, args, {.stdin_text = revs + hidden});
  if (!out) return base::Fail(base::Wrap("git rev-list", out.error()));
  std::set<std::string> unreached, reached;
  for (auto& line : SplitLines(*out))
    if (std::string id = TrimSpace(line); !id.empty()) unreached.insert(std::move(id));
  for (auto& c : commits)
    if (!unreached.count(c)) reached.insert(std::move(c));
  return reached;
}

}  // namespace

base::Result<std::set<std::string>> ExecClient::RemoteReachable(
    const std::string& dir, const std::vector<std::string>& shas) {
  std::vector<std::string> commits = BatchableCommits(dir, shas);
  if (commits.empty()) return std::set<std::string>{};
  return Reached(dir, std::move(commits), {"rev-list", "--stdin", "--not", "--remotes"}, "");
}

base::Result<std::set<std::string>> ExecClient::ReachableFrom(
    const std::string& dir, const std::vector<std::string>& shas,
    const std::vector<std::string>& tips) {
  std::vector<std::string> commits = BatchableCommits(dir, shas);
  std::vector<std::string> from = BatchableCommits(dir, tips);
  if (commits.empty() || from.empty()) return std::set<std::string>{};
  std::string hidden;
  for (const auto& t : from) hidden += "^" + t + "\n";
  return Reached(dir, std::move(commits), {"rev-list", "--stdin"}, hidden);
}

std::vector<std::string> ExecClient::CommitPaths(const std::string& dir, const std::string& sha) {
  if (!ValidRevision(sha)) return {};
  // The names of the range's change set come from its name-status alone.
  std::string names =
      GitOutput(dir, {"diff", "--no-color", "--no-textconv", "--name-status", sha + "^.." + sha});
  std::vector<std::string> paths;
  for (auto& f : ParseDiffStats("", names).files) paths.push_back(std::move(f.path));
  return paths;
}

base::Result<std::vector<FileLines>> ExecClient::CommitLines(const std::string& dir,
                                                             const std::string& sha) {
  if (auto c = CheckRevision(sha); !c)
    return base::Fail(base::Wrapf(c.error(), "diff {}: {}", sha));
  auto diff = [&](const std::string& parent) {
    return GitRawOutput(dir, {"-c", "core.quotePath=false", "diff", "--no-color", "--no-ext-diff",
                              "--no-textconv", "-M", "-U0", parent, sha});
  };
  // git finds the first parent itself; only a commit without one (or a
  // name that is no commit) needs it looked up, as the empty tree's.
  auto out = diff(sha + "^");
  if (!out && !base::Is(out.error(), ErrGitTimedOut()))
    out = diff(CommitParentOrEmptyTree(dir, sha));
  if (!out) return base::Fail(base::Wrapf(out.error(), "diff {}: {}", sha));
  return ParseUnifiedDiffZero(*out);
}

std::map<std::string, std::vector<FileLines>> ExecClient::CommitLinesOf(
    const std::string& dir, const std::vector<std::string>& shas) {
  std::map<std::string, std::vector<FileLines>> out;
  std::vector<std::string> commits = BatchableCommits(dir, shas);
  if (commits.empty()) return out;
  for (auto& [sha, text] :
       LogRecordsOfCommits(dir, commits, {"-c", "core.quotePath=false"},
                           {"-p", "--no-color", "--no-ext-diff", "--no-textconv", "-M", "-U0"}))
    out.emplace(sha, ParseUnifiedDiffZero(text));
  return out;
}

std::map<std::string, std::map<std::string, std::string>> ExecClient::RenamesSince(
    const std::string& dir, const std::vector<std::string>& froms, const std::string& to) {
  std::map<std::string, std::map<std::string, std::string>> out;
  if (!ValidRevision(to)) return out;
  // diff-tree takes commits on its request lines and silently diffs a line
  // whose other side is no commit against nothing: anything else is left to
  // the one-item operation, which compares trees as well.
  std::vector<ObjectType> head;
  std::vector<std::string> commits = BatchableCommits(dir, froms, {to}, &head);
  if (commits.empty() || head.empty() || head[0].second != "commit") return out;
  const std::string& to_sha = head[0].first;
  for (size_t first = 0; first < commits.size(); first += kCommitsPerBatch) {
    size_t last = std::min(commits.size(), first + kCommitsPerBatch);
    // Each line names `to` with one stand-in parent, so git diffs that
    // parent against `to`, in the direction the one-item operation does.
    std::string pairs;
    for (size_t i = first; i < last; ++i) pairs += to_sha + " " + commits[i] + "\n";
    auto ans = GitRawOutput(dir,
                            {"diff-tree", "--stdin", "--always", "-r", "--no-ext-diff",
                             "--no-textconv", "-M", "--name-status", "-z", "--diff-filter=R"},
                            {.stdin_text = pairs});
    if (!ans) continue;
    auto records = ParseRenameRecordsZ(*ans, to_sha, last - first);
    if (!records) continue;
    for (size_t i = first; i < last; ++i) out.emplace(commits[i], std::move((*records)[i - first]));
  }
  return out;
}

std::map<std::string, bool> ExecClient::GeneratedAmong(const std::string& dir,
                                                       const std::vector<std::string>& paths) {
  std::map<std::string, bool> out;
  std::vector<std::string> asked;
  std::set<std::string> seen;
  std::string request;
  for (const auto& p : paths) {
    // The one-path test answers an empty path without git.
    if (p.empty()) {
      out[p] = false;
      continue;
    }
    if (!seen.insert(p).second) continue;
    asked.push_back(p);
    request += p;
    request += '\0';
  }
  if (asked.empty()) return out;
  auto ans = GitRawOutput(dir, {"check-attr", "-z", "--stdin", "linguist-generated"},
                          {.stdin_text = request});
  if (!ans) return out;
  auto values = ParseCheckAttrZ(*ans, "linguist-generated", asked.size());
  if (!values) return out;
  for (size_t i = 0; i < asked.size(); ++i)
    out[asked[i]] = (*values)[i] == "true" || (*values)[i] == "set";
  return out;
}

base::Result<std::map<std::string, std::string>> ExecClient::Renames(const std::string& dir,
                                                                     const std::string& from,
                                                                     const std::string& to) {
  if (auto c = CheckRevision(from); !c)
    return base::Fail(base::Wrapf(c.error(), "diff {} {}: {}", from, to));
  if (auto c = CheckRevision(to); !c)
    return base::Fail(base::Wrapf(c.error(), "diff {} {}: {}", from, to));
  auto out = GitRawOutput(dir, {"diff", "--no-ext-diff", "--no-textconv", "-M", "--name-status",
                                "-z", "--diff-filter=R", from, to});
  if (!out) return base::Fail(base::Wrapf(out.error(), "diff {} {}: {}", from, to));
  return ParseRenamesZ(*out);
}

base::Result<std::optional<std::string>> ExecClient::FileAt(const std::string& dir,
                                                            const std::string& rev,
                                                            const std::string& path) {
  bool present = false;
  TRY(PathAt(dir, rev, present, path));
  if (!present) return std::optional<std::string>{};
  auto out = GitRawOutput(dir, {"cat-file", "blob", rev + ":" + path});
  if (!out) return base::Fail(base::Wrapf(out.error(), "read {} at {}: {}", path, rev));
  return std::optional<std::string>(std::move(*out));
}

base::Result<FileContents> ExecClient::FilesAt(const std::string& dir, const std::string& rev,
                                               const std::vector<std::string>& paths) {
  FileContents files;
  if (paths.empty()) return files;
  if (auto c = CheckRevision(rev); !c)
    return base::Fail(base::Wrapf(c.error(), "resolve {}: {}", rev));
  auto ok = GitRawOutput(dir, {"rev-parse", "--verify", "--quiet", rev + "^{commit}"});
  if (!ok) return base::Fail(base::Wrapf(ok.error(), "resolve {}: {}", rev));
  std::string request;
  std::vector<std::string> batched;
  for (const auto& p : paths) {
    // A line feed would end the batch request early and let the rest of the
    // name be read as another request.
    if (p.find('\n') != std::string::npos) {
      auto one = FileAt(dir, rev, p);
      if (!one) return base::Fail(base::Wrapf(one.error(), "read {} at {}: {}", p, rev));
      files[p] = std::move(*one);
      continue;
    }
    request += rev + ":" + p + "\n";
    batched.push_back(p);
  }
  if (batched.empty()) return files;
  auto out = GitRawOutput(dir, {"cat-file", "--batch"}, {.stdin_text = request});
  if (!out) return base::Fail(base::Wrapf(out.error(), "read base blobs at {}: {}", rev));
  auto parsed = TRY(ParseBaseBlobs(*out, rev, batched));
  for (auto& [p, c] : parsed) files[p] = std::move(c);
  return files;
}

base::Result<std::vector<BlameLine>> ExecClient::Blame(const std::string& dir,
                                                       const std::string& rev,
                                                       const std::string& path) {
  bool present = false;
  TRY(PathAt(dir, rev, present, path));
  if (!present) return std::vector<BlameLine>{};
  auto out = GitRawOutput(dir, {"blame", "--porcelain", "--ignore-revs-file=", rev, "--", path});
  if (!out) return base::Fail(base::Wrapf(out.error(), "blame {} at {}: {}", path, rev));
  return ParseBlamePorcelain(*out);
}

std::map<std::string, std::vector<BlameLine>> ExecClient::BlamesAt(
    const std::string& dir, const std::string& rev, const std::vector<std::string>& paths) {
  std::map<std::string, std::vector<BlameLine>> out;
  if (!ValidRevision(rev)) return out;
  std::vector<std::string> asked;
  std::set<std::string> seen;
  for (const auto& p : paths)
    if (p.find('\n') == std::string::npos && seen.insert(p).second) asked.push_back(p);
  if (asked.empty()) return out;
  // One look-up of the revision and of every path in it stands for each
  // blame's own two: the revision must name a commit, and a path that is
  // not there has no lines.
  std::vector<std::string> names = {rev + "^{commit}"};
  for (const auto& p : asked) names.push_back(rev + ":" + p);
  auto found = ObjectTypes(dir, names);
  if (!found || (*found)[0].second != "commit") return out;
  for (size_t i = 0; i < asked.size(); ++i) {
    const auto& [id, type] = (*found)[i + 1];
    if (type == "missing" || type == "ambiguous") {
      out.emplace(asked[i], std::vector<BlameLine>{});
      continue;
    }
    auto ans =
        GitRawOutput(dir, {"blame", "--porcelain", "--ignore-revs-file=", rev, "--", asked[i]});
    if (ans) out.emplace(asked[i], ParseBlamePorcelain(*ans));
  }
  return out;
}

base::Result<std::map<std::string, std::string>> ExecClient::SnapshotIndex(const std::string& dir) {
  return SnapshotIndexOf(dir, StagedKinds::kFiles);
}

base::Result<std::map<std::string, std::string>> ExecClient::SnapshotIndexOf(const std::string& dir,
                                                                             StagedKinds kinds) {
  // Every shell call takes this snapshot of every checkout it may touch;
  // the index file of a plain repository answers it without a git process.
  if (auto snap = ReadStagedIndex(dir, kinds)) return std::move(*snap);
  return StagedIndexOfGit(dir, kinds);
}

base::Result<StagedListing> ExecClient::SnapshotIndexListing(const std::string& dir,
                                                             StagedKinds kinds) {
  if (auto listing = ReadStagedIndexListing(dir, kinds)) return std::move(*listing);
  return StagedListingOf(TRY(StagedIndexOfGit(dir, kinds)));
}

base::Result<std::map<std::string, std::string>> ExecClient::IndexBlobs(
    const std::string& dir, const std::map<std::string, std::string>& blob_ids) {
  if (blob_ids.empty()) return std::map<std::string, std::string>{};
  std::string request;
  std::vector<std::pair<std::string, std::string>> order;
  order.reserve(blob_ids.size());
  for (const auto& [path, id] : blob_ids) {
    // Only an object name may reach the batch; anything else could ask for
    // other objects than the index names.
    if (id.find_first_not_of("0123456789abcdef") != std::string::npos || id.empty())
      return base::Failf("invalid staged blob header for {}: {}", path, base::Quote(id));
    request += id + "\n";
    order.emplace_back(path, id);
  }
  // --no-replace-objects: the blobs themselves, whatever replacement refs say.
  auto out =
      GitRawOutput(dir, {"--no-replace-objects", "cat-file", "--batch"}, {.stdin_text = request});
  if (!out) return base::Fail(base::Wrap("read staged blobs", out.error()));
  return ParseStagedBlobs(*out, order);
}

base::Result<std::string> ExecClient::IndexFile(const std::string& dir, const std::string& path) {
  auto snap = SnapshotIndex(dir);
  if (!snap) return base::Fail(base::Wrap("snapshot staged index", snap.error()));
  auto it = snap->find(path);
  if (it == snap->end()) return base::Failf("staged file {} not found", path);
  auto blobs = TRY(IndexBlobs(dir, {{path, it->second}}));
  return blobs[path];
}

std::unique_ptr<Client> NewGitClient() {
  if (!base::LookPath("git").empty()) return std::make_unique<ExecClient>();
  return std::make_unique<BuiltinClient>();
}

}  // namespace qb::trace::git
