// A linked worktree's store as an earlier build kept it, in the worktree's
// own git folder, moved into the common one.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "trace/state/fsio.h"
#include "trace/state/layout.h"
#include "trace/state/store.h"

namespace qb::trace::state {

namespace fs = std::filesystem;

namespace {

// Entries that stay with the checkout.
bool CheckoutOwn(std::string_view name) {
  return name == "snapshots" || name == "worktree-hashes.json" || name == ".gitignore";
}

// Renames `from` to `to` unless `to` exists: true when moved; false with
// `exists` when the target was there; false otherwise (gone meanwhile, or
// a failure, which leaves `from` as it was).
bool MoveNoReplace(const fs::path& from, const fs::path& to, bool& exists) {
  exists = false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  exists = errno == EEXIST || errno == ENOTEMPTY;
  return false;
}

// Takes `from` under a temporary name of its folder, so that of two hooks
// moving the store at once only one merges it; empty when another took it.
fs::path Claim(const fs::path& from) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path claim = from.parent_path() / fmt::format(".{}-{:016x}", from.filename().string(), rng());
  if (::rename(from.c_str(), claim.c_str()) != 0) return {};
  return claim;
}

std::vector<std::string> Union(std::vector<std::string> a, const std::vector<std::string>& b) {
  for (const auto& x : b)
    if (std::find(a.begin(), a.end(), x) == a.end()) a.push_back(x);
  return a;
}

base::Status MergeCommitRecord(const fs::path& from, const fs::path& to) {
  CommitRecord mine = TRY(ParseCommitRecord(TRY(ReadNoFollow(from))));
  CommitRecord there = TRY(ParseCommitRecord(TRY(ReadNoFollow(to))));
  there.session_ids = Union(there.session_ids, mine.session_ids);
  std::sort(there.session_ids.begin(), there.session_ids.end());
  there.tracked = there.tracked || mine.tracked;
  for (auto& [sid, files] : mine.joined) there.joined.try_emplace(sid, std::move(files));
  return WriteAtomic(to, EncodeCommitRecord(there));
}

base::Status MergeSessionRecord(const fs::path& from, const fs::path& to) {
  SessionRecord mine = TRY(ParseSessionRecord(TRY(ReadNoFollow(from))));
  SessionRecord there = TRY(ParseSessionRecord(TRY(ReadNoFollow(to))));
  for (auto [field, value] : {std::pair{&there.provider, &mine.provider},
                              {&there.agent_version, &mine.agent_version},
                              {&there.model, &mine.model},
                              {&there.cwd, &mine.cwd},
                              {&there.transcript_path, &mine.transcript_path},
                              {&there.codex_storage_root, &mine.codex_storage_root},
                              {&there.copilot_storage_root, &mine.copilot_storage_root}})
    if (field->empty()) *field = *value;
  there.checkouts = Union(there.checkouts, mine.checkouts);
  std::sort(there.checkouts.begin(), there.checkouts.end());
  there.active = there.active || mine.active;
  if (there.started_at.empty() || (!mine.started_at.empty() && mine.started_at < there.started_at))
    there.started_at = mine.started_at;
  return WriteAtomic(to, EncodeSessionRecord(there));
}

// Appends one ledger to another. A commit's entry names the pending edit it
// took by its number among the ledger's entries, so the appended ones are
// renumbered past the target's.
base::Status AppendLedger(const fs::path& from, const fs::path& to) {
  std::string mine = TRY(ReadNoFollow(from));
  std::string there = TRY(ReadNoFollow(to));
  int64_t offset = 0;
  for (size_t pos = 0; pos < there.size();) {
    size_t nl = there.find('\n', pos);
    std::string_view line(there.data() + pos, (nl == std::string::npos ? there.size() : nl) - pos);
    pos = nl == std::string::npos ? there.size() : nl + 1;
    if (DecodeLedgerEntry(line)) ++offset;
  }
  std::string text = !there.empty() && there.back() != '\n' ? "\n" : "";
  for (size_t pos = 0; pos < mine.size();) {
    size_t nl = mine.find('\n', pos);
    std::string_view line(mine.data() + pos, (nl == std::string::npos ? mine.size() : nl) - pos);
    pos = nl == std::string::npos ? mine.size() : nl + 1;
    auto e = DecodeLedgerEntry(line);
    if (!e) continue;
    if (e->consumed_seq == 0) {
      text.append(line);
      text += '\n';
      continue;
    }
    e->consumed_seq += offset;
    text += EncodeLedgerEntry(*e);
  }
  if (text.empty() || text == "\n") return base::Ok();
  return AppendWhole(to, text);
}

base::Status AppendFile(const fs::path& from, const fs::path& to) {
  std::string mine = TRY(ReadNoFollow(from));
  if (mine.empty()) return base::Ok();
  return AppendWhole(to, mine);
}

using Merge = base::Status (*)(const fs::path& from, const fs::path& to);

// Moves one entry; where the target has it, `merge` (if any) joins the two
// and the entry goes, or without `merge` the entry goes when `drop` and
// stays otherwise.
void MoveEntry(const fs::path& from, const fs::path& to, Merge merge, bool drop,
               const base::Logger& log) {
  bool exists = false;
  if (MoveNoReplace(from, to, exists) || !exists) return;
  if (!merge) {
    if (drop) (void)RemoveIfExists(from);
    return;
  }
  fs::path claim = Claim(from);
  if (claim.empty()) return;
  if (auto st = merge(claim, to); !st) {
    log.Debug("could not merge a worktree's trace entry into the shared store",
              {{"path", from.string()}, {"error", st.error()}});
    // Put back for a later try.
    (void)::rename(claim.c_str(), from.c_str());
    return;
  }
  (void)RemoveIfExists(claim);
}

void MoveFolder(const fs::path& from, const fs::path& to, Merge merge, bool drop,
                const base::Logger& log) {
  bool exists = false;
  if (MoveNoReplace(from, to, exists) || !exists) return;
  auto entries = layout::List(from);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (IsAtomicTemporary(e.name)) continue;
    if (e.type == EntryType::kDir) {
      bool there = false;
      if (MoveNoReplace(from / e.name, to / e.name, there) || !there) continue;
      // Copies the target already has: its own are kept. The folder is
      // the store's own, and remove_all follows no link.
      std::error_code ec;
      if (drop) fs::remove_all(from / e.name, ec);
      continue;
    }
    if (e.type == EntryType::kFile) MoveEntry(from / e.name, to / e.name, merge, drop, log);
  }
  ::rmdir(from.c_str());
}

}  // namespace

void MoveCheckoutStore(const fs::path& from, const Store& store, const base::Logger& log) {
  if (TypeOf(from) != EntryType::kDir) return;
  auto entries = layout::List(from);
  if (!entries) return;
  bool any = false;
  for (const auto& e : *entries) any = any || (!CheckoutOwn(e.name) && !IsAtomicTemporary(e.name));
  if (!any) return;
  const fs::path to = store.TraceDir();
  if (auto made = store.EnsureDir(""); !made) {
    log.Debug("could not create the shared trace directory", {{"error", made.error()}});
    return;
  }
  log.Debug("moving a worktree's trace store into the shared one",
            {{"from", from.string()}, {"to", to.string()}});
  for (const auto& e : *entries) {
    if (CheckoutOwn(e.name) || IsAtomicTemporary(e.name)) continue;
    const fs::path src = from / e.name, dst = to / e.name;
    if (e.type == EntryType::kDir) {
      if (e.name == "commits")
        MoveFolder(src, dst, MergeCommitRecord, true, log);
      else if (e.name == "sessions")
        MoveFolder(src, dst, MergeSessionRecord, true, log);
      else if (e.name == "ai-lines")
        MoveFolder(src, dst, AppendLedger, true, log);
      else if (e.name == "local-sessions")
        // Evidence stored locally is the user's: never dropped.
        MoveFolder(src, dst, nullptr, false, log);
      else if (e.name == "raw" || e.name == "skills" || e.name == "spec-redactions")
        MoveFolder(src, dst, nullptr, true, log);
      continue;
    }
    if (e.type != EntryType::kFile) continue;
    if (e.name == "log.txt")
      MoveEntry(src, dst, AppendFile, true, log);
    else
      MoveEntry(src, dst, nullptr, true, log);
  }
}

}  // namespace qb::trace::state
