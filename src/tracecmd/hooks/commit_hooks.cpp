#include "tracecmd/hooks/commit_hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>

#include "base/files.h"
#include "base/scope.h"
#include "frame/repository_config.h"
#include "trace/attribution/commit.h"
#include "trace/state/records.h"
#include "tracecmd/hooks/shell_attribution.h"
#include "tracecmd/hooks/worktree_file.h"

namespace qb::tracecmd::hooks {

namespace fs = std::filesystem;
using trace::state::AILineAttribution;
using trace::state::Store;

bool IsAmendOfHead(trace::git::Client& client, const fs::path& root, base::TimePoint now) {
  const char* env = std::getenv("GIT_AUTHOR_DATE");
  if (!env || env[0] != '@') return false;
  std::string_view text(env + 1);
  text = text.substr(0, text.find(' '));
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  // git exports the author date to commit-msg for every commit, and a new
  // commit is dated now: one made within HEAD's author second would pass
  // for an amend. An amend keeps HEAD's (older) date; a quick amend that
  // fails this test keeps its sessions through post-rewrite instead. Tested
  // first, it spares a new commit the git process that reads HEAD's date.
  auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds > now_seconds - kAmendAge.count()) return false;
  auto head = client.HeadAuthorTime(root.string());
  return head && head->seconds == seconds;
}

std::vector<std::string> MatchSessionsToFiles(const std::vector<AILineAttribution>& ledgers,
                                              const std::vector<std::string>& files) {
  struct Owner {
    const std::string* session_id = nullptr;
    base::TimePoint at;
  };
  std::vector<std::string> wanted = files;
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  std::vector<Owner> owners(wanted.size());
  // Both sides are sorted: one merge per ledger instead of a lookup per
  // pending file (a commit-msg may see hundreds of ledgers of thousands).
  for (const AILineAttribution& ledger : ledgers) {
    auto it = ledger.pending.begin();
    size_t i = 0;
    while (it != ledger.pending.end() && i < wanted.size()) {
      int cmp = it->first.compare(wanted[i]);
      if (cmp < 0) {
        ++it;
        continue;
      }
      if (cmp > 0) {
        ++i;
        continue;
      }
      Owner& o = owners[i];
      const base::TimePoint at = it->second.at;
      if (!o.session_id || at > o.at || (at == o.at && ledger.session_id < *o.session_id))
        o = {&ledger.session_id, at};
      ++it;
      ++i;
    }
  }
  std::set<std::string> ids;
  for (const Owner& o : owners)
    if (o.session_id) ids.insert(*o.session_id);
  return {ids.begin(), ids.end()};
}

std::vector<std::string> MergeSessionIDs(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return {all.begin(), all.end()};
}

std::optional<std::string> WithTrailer(std::string_view message,
                                       const std::vector<std::string>& ids,
                                       const base::Logger& log) {
  // With `commit -v` git cuts everything from its scissors line on, so the
  // trailer must go above it; the diff below it is no part of the message.
  size_t cut = message.size();
  if (message.starts_with(kScissorsLine)) {
    cut = 0;
  } else if (size_t at = message.find("\n" + std::string(kScissorsLine));
             at != std::string_view::npos) {
    cut = at + 1;
  }
  std::string_view head = message.substr(0, cut), tail = message.substr(cut);
  if (head.find(trace::state::kTrailerKey) != std::string_view::npos) return std::nullopt;
  std::string trailer = trace::state::FormatSessionsTrailer(ids, log);
  if (trailer.empty()) return std::nullopt;
  while (!head.empty() && head.back() == '\n') head.remove_suffix(1);
  std::string out(head);
  out += "\n\n";
  out += trailer;
  out += "\n";
  out += tail;
  return out;
}

base::Status AppendTrailer(const fs::path& message_file, const std::vector<std::string>& ids,
                           const base::Logger& log) {
  auto text = base::ReadFile(message_file);
  if (!text) return base::Fail(base::Wrap("read commit message", text.error()));
  auto updated = WithTrailer(*text, ids, log);
  if (!updated) return base::Ok();
  // Rewritten in place: git reads the file back by its name, and its mode
  // stays as git made it.
  int fd = ::open(message_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + message_file.string(), errno));
  base::ScopeExit close_fd([&] { ::close(fd); });
  std::string_view rest = *updated;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write " + message_file.string(), errno));
    }
    rest.remove_prefix(size_t(n));
  }
  return base::Ok();
}

namespace {

std::string Joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

std::vector<std::string> CommitFiles(trace::git::Client& client, const fs::path& root,
                                     const std::string& sha) {
  return client.CommitPaths(root.string(), sha);
}

// Matching needs no ledger's entries but those of the commit's files.
std::vector<std::string> DeriveSessionIDsForCommit(const Store& store,
                                                   const std::vector<std::string>& files) {
  if (files.empty()) return {};
  auto ledgers = store.LoadAllAILineAttributions(files);
  if (!ledgers || ledgers->empty()) return {};
  return MatchSessionsToFiles(*ledgers, files);
}

base::Status SettleCommitFiles(trace::git::Client& client, const Store& store, const fs::path& root,
                               const std::string& sha, const std::vector<std::string>& files,
                               const std::vector<std::string>& session_ids);

base::Status CommitMsg(const fs::path& message_file, const base::Logger& log) {
  auto repo = TRY(frame::FindGitDirAndRoot());
  log.Debug("commit-msg hook invoked", {{"git_dir", repo.git_dir.string()}});
  if (frame::IsMergeInProgress(repo.git_dir)) {
    log.Debug("merge in progress, skipping trailer");
    return base::Ok();
  }
  Store store = trace::state::NewRepoStore(repo.git_dir, repo.root);
  auto client = trace::git::NewGitClient();
  std::vector<std::string> ids;
  if (IsAmendOfHead(*client, repo.root, std::chrono::system_clock::now())) {
    auto head = client->CommitHeadInfo(repo.root.string());
    if (!head) return base::Fail(base::Wrap("get HEAD commit", head.error()));
    ids = trace::state::ParseSessionIDsFromTrailer(head->message);
    log.Debug("amending HEAD, keeping its trace sessions", {{"session_ids", Joined(ids)}});
  }
  auto staged = client->StagedFiles(repo.root.string());
  if (!staged) return base::Fail(base::Wrap("get staged files", staged.error()));
  if (auto s = CheckpointActiveShellAttribution(store, repo.root, *staged, log); !s)
    log.Debug("commit-msg: checkpoint active shell attribution failed", {{"error", s.error()}});
  // Only the staged files' entries can own anything. With none staged no
  // ledger is replayed, but one that cannot be listed still stops the hook.
  if (staged->empty()) {
    auto edits = store.HasAILineEdits();
    if (!edits) return base::Fail(base::Wrap("load AI line attributions", edits.error()));
  } else {
    auto ledgers = store.LoadAllAILineAttributions(*staged);
    if (!ledgers) return base::Fail(base::Wrap("load AI line attributions", ledgers.error()));
    if (!ledgers->empty()) ids = MergeSessionIDs(ids, MatchSessionsToFiles(*ledgers, *staged));
  }
  if (ids.empty()) return base::Ok();
  log.Debug("appending trace sessions trailer", {{"session_ids", Joined(ids)}});
  return AppendTrailer(message_file, ids, log);
}

base::Status PostCommit(const base::Logger& log) {
  auto repo = TRY(frame::FindGitDirAndRoot());
  log.Debug("post-commit hook invoked", {{"git_dir", repo.git_dir.string()}});
  Store store = trace::state::NewRepoStore(repo.git_dir, repo.root);
  auto client = trace::git::NewGitClient();
  // The commit's files matter only when some ledger edits a file (or the
  // folder cannot be listed, and the ledgers may still be read): then they
  // come with HEAD from one git process, else HEAD alone.
  auto edits = store.HasAILineEdits();
  bool ledgers = !edits || *edits;
  std::vector<std::string> files;
  auto head = [&]() -> base::Result<trace::git::HeadInfo> {
    if (!ledgers) return client->CommitHeadInfo(repo.root.string());
    auto with_paths = TRY(client->CommitHeadWithPaths(repo.root.string()));
    files = std::move(with_paths.paths);
    return std::move(with_paths.info);
  }();
  if (!head) return base::Fail(base::Wrap("get commit info", head.error()));
  if (auto s = AdvanceActiveShellHead(store, repo.root, head->sha); !s)
    log.Debug("post-commit: advance active shell HEAD failed", {{"error", s.error()}});
  if (head->parents.size() > 1) {
    log.Debug("merge commit, skipping record", {{"sha", head->sha}});
    return base::Ok();
  }
  std::vector<std::string> ids = trace::state::ParseSessionIDsFromTrailer(head->message);
  if (ids.empty() && edits && *edits) ids = DeriveSessionIDsForCommit(store, files);
  log.Debug("recording commit", {{"sha", head->sha}, {"session_ids", Joined(ids)}});
  trace::state::CommitRecord record{.sha = head->sha,
                                    .message = head->message,
                                    .session_ids = ids,
                                    .timestamp = trace::state::NowTimestamp()};
  if (auto s = store.SaveCommitRecord(record); !s)
    return base::Fail(base::Wrap("save commit record", s.error()));
  // Without a ledger that edits, no session has anything pending to settle.
  if (!ids.empty() && ledgers)
    TRY(SettleCommitFiles(*client, store, repo.root, head->sha, files, ids));
  log.Info("commit record saved", {{"sha", head->sha}});
  return base::Ok();
}

base::Status PostRewrite(std::istream& in, const base::Logger& log) {
  auto repo = TRY(frame::FindGitDirAndRoot());
  log.Debug("post-rewrite hook invoked", {{"git_dir", repo.git_dir.string()}});
  Store store = trace::state::NewRepoStore(repo.git_dir, repo.root);
  auto records = store.LoadAllCommitRecords();
  if (!records) return base::Fail(base::Wrap("load commit records", records.error()));
  std::map<std::string, trace::state::CommitRecord> by_sha;
  for (auto& r : *records) by_sha[r.sha] = std::move(r);
  auto rewrites = ReadRewriteList(in);
  if (!rewrites) return base::Fail(base::Wrap("read rewritten commits", rewrites.error()));
  std::map<std::string, std::vector<std::string>> carried;
  for (const Rewrite& rw : *rewrites) {
    auto it = by_sha.find(rw.old_sha);
    if (it == by_sha.end() || it->second.session_ids.empty()) continue;
    auto& list = carried[rw.new_sha];
    list.insert(list.end(), it->second.session_ids.begin(), it->second.session_ids.end());
  }
  for (const auto& [sha, ids] : carried) {
    auto it = by_sha.find(sha);
    if (it == by_sha.end()) {
      log.Debug("no record for rewritten commit, skipping", {{"sha", sha}});
      continue;
    }
    std::vector<std::string> merged = MergeSessionIDs(it->second.session_ids, ids);
    if (merged.size() == it->second.session_ids.size()) continue;
    log.Debug("carrying sessions over to rewritten commit",
              {{"sha", sha}, {"session_ids", Joined(merged)}});
    it->second.session_ids = merged;
    if (auto s = store.SaveCommitRecord(it->second); !s)
      return base::Fail(base::Wrap("save commit record " + sha, s.error()));
  }
  return base::Ok();
}

}  // namespace

base::Result<std::vector<Rewrite>> ReadRewriteList(std::istream& in) {
  constexpr size_t kMaxLine = 64 * 1024;
  if (&in == &std::cin && ::isatty(0)) return std::vector<Rewrite>();
  std::vector<Rewrite> out;
  std::string line;
  auto finish = [&] {
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t start = 0;
      while (start < rest.size() && std::isspace(static_cast<unsigned char>(rest[start]))) ++start;
      rest.remove_prefix(start);
      if (rest.empty()) break;
      size_t end = 0;
      while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
      fields.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    if (fields.size() >= 2) out.push_back({std::string(fields[0]), std::string(fields[1])});
    line.clear();
  };
  std::streambuf* buf = in.rdbuf();
  if (!buf) return out;
  for (;;) {
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    if (c == '\n') {
      finish();
      continue;
    }
    if (line.size() >= kMaxLine) return base::Fail("line longer than 64 KiB");
    line += char(c);
  }
  if (!line.empty()) finish();
  return out;
}

base::Status SettleCommittedLines(trace::git::Client& client, const Store& store,
                                  const fs::path& root, const std::string& sha,
                                  const std::vector<std::string>& session_ids) {
  return SettleCommitFiles(client, store, root, sha, CommitFiles(client, root, sha), session_ids);
}

namespace {

// A committed file as the settling compares it: its work-tree content, and
// whether the commit holds the same bytes.
struct CommittedFile {
  std::string worktree;
  bool clean = false;
};

// Reads the files of `paths` that `known` lacks: the committed contents in
// one git process, each file by itself only when that fails.
void ReadCommittedFiles(trace::git::Client& client, const fs::path& root, const std::string& sha,
                        const std::vector<std::string>& paths,
                        std::map<std::string, CommittedFile>& known) {
  std::vector<std::string> wanted;
  for (const std::string& p : paths)
    if (!known.contains(p)) wanted.push_back(p);
  if (wanted.empty()) return;
  auto at = client.FilesAt(root.string(), sha, wanted);
  for (const std::string& p : wanted) {
    auto read = ReadWorktreeFile(root / p);
    CommittedFile f{.worktree = read && *read ? std::move(**read) : ""};
    if (at) {
      auto it = at->find(p);
      f.clean = it != at->end() && it->second && *it->second == f.worktree;
    } else {
      auto one = client.FileAt(root.string(), sha, p);
      f.clean = one && *one && **one == f.worktree;
    }
    known.emplace(p, std::move(f));
  }
}

base::Status SettleCommitFiles(trace::git::Client& client, const Store& store, const fs::path& root,
                               const std::string& sha, const std::vector<std::string>& files,
                               const std::vector<std::string>& session_ids) {
  if (files.empty()) return base::Ok();
  std::map<std::string, trace::git::FileLines> lines;
  if (auto all = client.CommitLines(root.string(), sha))
    for (auto& f : *all) lines[f.path] = std::move(f);
  std::map<std::string, CommittedFile> committed;
  for (const std::string& sid : session_ids) {
    // Each session's ledger is replayed after the one before has been
    // marked: a session named twice sees its own first marks.
    AILineAttribution ledger = store.LoadOpenWork(sid, files);
    std::vector<std::string> pending;
    for (const std::string& path : files)
      if (ledger.pending.contains(path)) pending.push_back(path);
    ReadCommittedFiles(client, root, sha, pending, committed);
    std::vector<trace::attribution::SettleFile> inputs;
    for (const std::string& path : pending) {
      const CommittedFile& file = committed.at(path);
      auto open = ledger.open.find(path);
      auto fl = lines.find(path);
      inputs.push_back({.open = open == ledger.open.end() ? nullptr : &open->second,
                        .worktree = file.worktree,
                        .clean = file.clean,
                        .file_lines = fl == lines.end() ? nullptr : &fl->second});
    }
    std::vector<trace::state::LineSet> answers = trace::attribution::SettleFiles(inputs);
    std::map<std::string, trace::state::LineSet> settled;
    for (size_t i = 0; i < pending.size(); ++i) settled[pending[i]] = std::move(answers[i]);
    if (auto s = store.MarkCommitted(sid, sha, settled, ledger.pending); !s)
      return base::Fail(base::Wrap("mark attribution committed for session " + sid, s.error()));
  }
  return base::Ok();
}

}  // namespace

base::Status HandleCommitMsgHook(const base::Context&, const fs::path& message_file,
                                 const base::Logger& log) {
  if (auto s = CommitMsg(message_file, log); !s)
    log.Debug("commit-msg hook failed", {{"error", s.error()}});
  return base::Ok();
}

base::Status HandlePostCommitHook(const base::Context&, const base::Logger& log) {
  if (auto s = PostCommit(log); !s) log.Debug("post-commit hook failed", {{"error", s.error()}});
  return base::Ok();
}

base::Status HandlePostRewriteHook(const base::Logger& log, std::istream& in) {
  if (auto s = PostRewrite(in, log); !s)
    log.Debug("post-rewrite hook failed", {{"error", s.error()}});
  return base::Ok();
}

}  // namespace qb::tracecmd::hooks
